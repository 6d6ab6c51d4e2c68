#include "diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tolva_qemu/base/log_output.h"

namespace tolva_vault_guardian {
namespace log = tolva_qemu::log;

namespace {

bool journal_present() {
  struct stat st{};
  return ::stat(std::string(log::kJournalSocket).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

void note_cluster(std::string_view cluster) {
  log::set_context(kContextCluster, cluster);
  log::set_subject(cluster);
}

void install_diagnostics(const char* setting) {
  if (setting == nullptr) return;
  const auto level = log::parse_level(setting);
  if (!level) return;
  // Standard error is taken now either way: as the stream itself, or as where the journal's
  // events go once journald turns out to be gone.
  std::shared_ptr<log::Subscriber> to_stderr = log::stream_subscriber(*level, STDERR_FILENO);
  std::shared_ptr<log::Subscriber> subscriber;
  if (journal_present()) {
    subscriber = log::journal_subscriber(*level, std::string(kSyslogIdentifier),
                                         tolva_qemu::Path(log::kJournalSocket), to_stderr);
  }
  if (!subscriber) subscriber = std::move(to_stderr);
  if (subscriber) log::set_subscriber(std::move(subscriber));
}

}  // namespace tolva_vault_guardian
