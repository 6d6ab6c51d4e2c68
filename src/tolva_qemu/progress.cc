/*
 * Turns a progress event into one log line. The text comes from visiting the event's variant and
 * the level from a separate lookup, and the sink joins them under the root log target. No state is
 * kept between events.
 */
#include "tolva_qemu/progress.h"

#include <fmt/format.h>

namespace tolva_qemu {
namespace {

// Merges the lambdas into one callable, so std::visit selects by the alternative's type; an
// alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base list from the braced lambdas, whose types cannot be spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

log::Level to_log_level(ProgressLevel level) {
  switch (level) {
    case ProgressLevel::Info: return log::Level::Info;
    case ProgressLevel::Warn: return log::Level::Warn;
    case ProgressLevel::Error: return log::Level::Error;
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return log::Level::Info;
}

}  // namespace

std::string progress_message(const ProgressEvent& event) {
  return std::visit(
      Overloaded{
          [](const ProgressEvent::Step& e) { return fmt::format("[{}] {}", e.step, e.message); },
          [](const ProgressEvent::StepCompleted& e) { return fmt::format("[{}] completed", e.step); },
          [](const ProgressEvent::Log& e) { return e.message; },
          [](const ProgressEvent::ClusterStatus& e) { return fmt::format("Cluster state: {}", e.state); },
          [](const ProgressEvent::WorkerIp& e) { return fmt::format("Worker IP: {}", e.address); },
          [](const ProgressEvent::Bootstrap& e) {
            // The extra only ever qualifies a detail; on its own it is not shown.
            if (!e.detail) return fmt::format("[bootstrap] {}", e.message);
            // Message "start" with detail "node1" gives "[bootstrap] start node1"; extra "retry"
            // would append " (retry)".
            if (!e.extra) return fmt::format("[bootstrap] {} {}", e.message, *e.detail);
            return fmt::format("[bootstrap] {} {} ({})", e.message, *e.detail, *e.extra);
          },
      },
      event.value);
}

log::Level progress_log_level(const ProgressEvent& event) {
  // Only Log carries a level; get_if yields null for the other alternatives, which fall through to
  // Info.
  if (const auto* entry = std::get_if<ProgressEvent::Log>(&event.value)) return to_log_level(entry->level);
  return log::Level::Info;
}

void LogProgressSink::report(ProgressEvent event) {
  const log::Level level = progress_log_level(event);
  // With no subscriber listening (the guardian's normal case) the text is never even built.
  if (!log::enabled(level, log::kTargetRoot)) return;
  log::emit(level, log::kTargetRoot, progress_message(event));
}

}  // namespace tolva_qemu
