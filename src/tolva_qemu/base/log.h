#pragma once
// Structured logging facade: an event has a level, a target (the module path that produced it,
// such as "tolva_qemu::helpers") and named fields, "message" always first. The guardian installs
// no subscriber, so by default events go nowhere; the check for that is one atomic load, and
// callers test `enabled` before formatting anything costly.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva_qemu::log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kTargetRoot = "tolva_qemu";
inline constexpr std::string_view kTargetHelpers = "tolva_qemu::helpers";
inline constexpr std::string_view kTargetClusterState = "tolva_qemu::cluster_state";

struct Event {
  Level level;
  std::string target;
  // Named fields in the order given; the first is always "message".
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of a field, or nullptr when the event has none of that name.
  const std::string* field(std::string_view name) const;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;  // may be called from any thread
};

// Installs (or, with nullptr, removes) the process-wide subscriber.
void set_subscriber(std::shared_ptr<Subscriber> subscriber);

// True when a subscriber is installed and wants events of this level and target.
bool enabled(Level level, std::string_view target);

// Emits one event with the message and further named fields, when enabled.
void emit(Level level, std::string_view target, std::string message,
          std::vector<std::pair<std::string, std::string>> fields = {});

}  // namespace tolva_qemu::log
