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

void install_diagnostics(const char* setting) {
  if (setting == nullptr) return;
  const auto level = log::parse_level(setting);
  if (!level) return;
  // Decided once: a journal that goes away later loses events, it does not move them to stderr.
  std::shared_ptr<log::Subscriber> subscriber =
      journal_present() ? log::journal_subscriber(*level, std::string(kSyslogIdentifier))
                        : log::stream_subscriber(*level, STDERR_FILENO);
  if (subscriber) log::set_subscriber(std::move(subscriber));
}

}  // namespace tolva_vault_guardian
