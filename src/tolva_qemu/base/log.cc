#include "tolva_qemu/base/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tolva_qemu::log {
namespace {

std::atomic<bool> g_installed{false};

std::mutex& subscriber_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Subscriber>& subscriber_slot() {
  static std::shared_ptr<Subscriber> s;
  return s;
}

std::shared_ptr<Subscriber> current() {
  if (!g_installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(subscriber_mutex());
  return subscriber_slot();
}

// Guarded by the subscriber's mutex: events are made on any thread.
Fields& context_slot() {
  static Fields c;
  return c;
}

std::string& subject_slot() {
  static std::string s;
  return s;
}

// The context fields an event carries (those it does not name itself) and its subject.
void take_context(Event& event) {
  std::lock_guard lock(subscriber_mutex());
  for (const auto& entry : context_slot()) {
    const bool named =
        std::any_of(event.fields.begin(), event.fields.end(), [&](const auto& f) { return f.first == entry.first; });
    if (!named) event.context.push_back(entry);
  }
  event.subject = subject_slot();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

const std::string* Event::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

void set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(subscriber_mutex());
  g_installed.store(subscriber != nullptr, std::memory_order_release);
  subscriber_slot() = std::move(subscriber);
}

// Called on every pass of the supervision loop: a value that did not change costs a comparison.
void set_context(std::string_view name, std::string_view value) {
  std::lock_guard lock(subscriber_mutex());
  for (auto& [k, v] : context_slot()) {
    if (k != name) continue;
    if (v != value) v = std::string(value);
    return;
  }
  context_slot().emplace_back(std::string(name), std::string(value));
}

void set_subject(std::string_view subject) {
  std::lock_guard lock(subscriber_mutex());
  if (subject_slot() != subject) subject_slot() = std::string(subject);
}

void clear_context() {
  std::lock_guard lock(subscriber_mutex());
  context_slot().clear();
  subject_slot().clear();
}

bool enabled(Level level, std::string_view target) {
  auto s = current();
  return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, Fields fields) {
  auto s = current();
  if (!s || !s->enabled(level, target)) return;
  Event e{level, std::string(target), {}};
  e.fields.reserve(fields.size() + 1);
  e.fields.emplace_back("message", std::move(message));
  for (auto& f : fields) e.fields.push_back(std::move(f));
  take_context(e);
  s->on_event(e);
}

Pending::Pending(Level level, std::string_view target, std::string_view message) : event_{level, {}, {}} {
  auto s = current();
  if (!s || !s->enabled(level, target)) return;
  subscriber_ = std::move(s);
  event_.target = std::string(target);
  event_.fields.emplace_back("message", std::string(message));
}

Pending& Pending::with(std::string_view name, const Error& error) {
  if (!subscriber_) return *this;
  event_.fields.emplace_back(std::string(name), error.chain());
  if (event_.os_error == 0) event_.os_error = error.os_code();
  return *this;
}

// The context is taken at the end, when every field the event names itself is known.
Pending::~Pending() {
  if (!subscriber_) return;
  try {
    take_context(event_);
  } catch (...) {
    // Out of memory for the context: the event goes without it.
  }
  subscriber_->on_event(event_);
}

}  // namespace tolva_qemu::log
