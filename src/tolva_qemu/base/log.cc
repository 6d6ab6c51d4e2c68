#include "tolva_qemu/base/log.h"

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

}  // namespace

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

bool enabled(Level level, std::string_view target) {
  auto s = current();
  return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message,
          std::vector<std::pair<std::string, std::string>> fields) {
  auto s = current();
  if (!s || !s->enabled(level, target)) return;
  Event e{level, std::string(target), {}};
  e.fields.reserve(fields.size() + 1);
  e.fields.emplace_back("message", std::move(message));
  for (auto& f : fields) e.fields.push_back(std::move(f));
  s->on_event(e);
}

}  // namespace tolva_qemu::log
