#pragma once
// Progress events of long-running cluster operations and the sink that receives them. The
// guardian's sink turns each into one logging-facade event under the target "tolva_qemu".

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tolva_qemu/base/log.h"

namespace tolva_qemu {

enum class ProgressLevel { Info, Warn, Error };

struct ProgressEvent {
  struct Step {
    std::string step;
    std::string message;
  };
  struct StepCompleted {
    std::string step;
  };
  struct Log {
    std::string message;
    ProgressLevel level = ProgressLevel::Info;
  };
  struct ClusterStatus {
    std::string state;
  };
  struct WorkerIp {
    std::string address;
  };
  struct Bootstrap {
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> extra;
  };
  std::variant<Step, StepCompleted, Log, ClusterStatus, WorkerIp, Bootstrap> value;

  static ProgressEvent log(ProgressLevel level, std::string message) {
    return ProgressEvent{Log{std::move(message), level}};
  }
};

std::string progress_message(const ProgressEvent& event);
log::Level progress_log_level(const ProgressEvent& event);

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(ProgressEvent event) = 0;  // safe to call from any thread
};
using ProgressSinkPtr = std::shared_ptr<ProgressSink>;

class LogProgressSink final : public ProgressSink {
 public:
  void report(ProgressEvent event) override;
};

}  // namespace tolva_qemu
