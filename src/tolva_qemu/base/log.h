#pragma once
// Structured logging facade: an event has a level, a target (the module path that produced it,
// such as "tolva_qemu::helpers") and named fields, "message" always first. Unless the operator
// asks for diagnostics the guardian installs no subscriber, so by default events go nowhere; the
// check for that is one atomic load, and callers test `enabled` (or build a `Pending`) before
// formatting anything costly.
//
// Beside its fields an event can carry what only the journal shows (the stream line keeps its
// layout): a fixed MESSAGE_ID for the key events, the OS error number of an error field (ERRNO),
// and the process-wide context, the fields that name the vault once they are known.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolva_qemu/base/error.h"

namespace tolva_qemu::log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kTargetRoot = "tolva_qemu";
inline constexpr std::string_view kTargetHelpers = "tolva_qemu::helpers";
inline constexpr std::string_view kTargetClusterState = "tolva_qemu::cluster_state";
inline constexpr std::string_view kTargetHostRuntime = "tolva_qemu::host_runtime";

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

using Fields = std::vector<std::pair<std::string, std::string>>;

// A journal MESSAGE_ID: 32 lowercase hexadecimal digits (a 128-bit id written as systemd's
// catalog writes them), fixed for one kind of event forever. Checked when the program is
// compiled: a malformed id does not build.
class MessageId {
 public:
  consteval MessageId(const char* text) : text_(text) {
    if (text_.size() != 32) throw "a MESSAGE_ID has 32 hexadecimal digits";
    for (char c : text_) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw "a MESSAGE_ID is lowercase hexadecimal";
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

struct Event {
  Level level;
  std::string target;
  // Named fields in the order given; the first is always "message".
  Fields fields;
  // The event's MESSAGE_ID, or empty.
  std::string_view message_id{};
  // The OS error number of the first error field that had one, else 0.
  int os_error = 0;
  // The context fields when the event was made, in the order they were first set.
  Fields context{};
  // What the event is about when it was made (set_subject), or empty.
  std::string subject{};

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

// Sets the context field `name` (a later value replaces the earlier one in place): from now on
// every event carries it, unless the event has a field of that name itself. The guardian sets
// "runtime_dir" at start and "cluster" once a record names it, so that every journal record of a
// run says which vault it is about.
void set_context(std::string_view name, std::string_view value);
// Sets what every later event is about, as systemd's unit messages begin with their unit: the
// journal's MESSAGE then reads "<subject>: <message>". The guardian sets the vault's cluster
// once a record names it. The stream line, one run's, shows the message alone.
void set_subject(std::string_view subject);
// Forgets every context field and the subject.
void clear_context();

// True when a subscriber is installed and wants events of this level and target.
bool enabled(Level level, std::string_view target);

// Emits one event with the message and further named fields, when enabled.
void emit(Level level, std::string_view target, std::string message, Fields fields = {});

// One event built field by field, so that a site reads as one line:
//
//   log::info(log::kTargetHelpers, "signal sent").with("pid", pid).with("outcome", name);
//
// Whether anyone listens is asked once, when it is made; without a listener no field is ever
// formatted. It is emitted when it goes out of scope (for a temporary, at the end of the
// statement).
class Pending {
 public:
  Pending(Level level, std::string_view target, std::string_view message);
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // Adds a field with the value as fmt formats it.
  template <class T>
  Pending& with(std::string_view name, const T& value) {
    if (subscriber_) event_.fields.emplace_back(std::string(name), fmt::format("{}", value));
    return *this;
  }
  // An error field holds the whole chain, messages joined by ": "; an error the OS gave also
  // sets the event's ERRNO (the first such error does).
  Pending& with(std::string_view name, const Error& error);
  // Replaces the message: for a line worth building only when someone listens.
  Pending& message(std::string text) {
    if (subscriber_) event_.fields.front().second = std::move(text);
    return *this;
  }
  // The event's MESSAGE_ID.
  Pending& id(MessageId message_id) {
    event_.message_id = message_id.text();
    return *this;
  }
  bool active() const { return subscriber_ != nullptr; }

 private:
  std::shared_ptr<Subscriber> subscriber_;  // null: nobody listens
  Event event_;
};

inline Pending error(std::string_view target, std::string_view message) { return {Level::Error, target, message}; }
inline Pending warn(std::string_view target, std::string_view message) { return {Level::Warn, target, message}; }
inline Pending info(std::string_view target, std::string_view message) { return {Level::Info, target, message}; }
inline Pending debug(std::string_view target, std::string_view message) { return {Level::Debug, target, message}; }
inline Pending trace(std::string_view target, std::string_view message) { return {Level::Trace, target, message}; }

}  // namespace tolva_qemu::log
