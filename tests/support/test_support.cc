#include "support/test_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tolva_qemu/base/fd.h"
#include "tolva_qemu/helpers/boot_time.h"
#include "tolva_qemu/helpers/process_table.h"

extern char** environ;

namespace tolva_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolva-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again, whatever a test changed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogCapture::Sink : public tolva_qemu::log::Subscriber {
 public:
  explicit Sink(tolva_qemu::log::Level min) : min_(min) {}
  bool enabled(tolva_qemu::log::Level level, std::string_view) const override { return level >= min_; }
  void on_event(const tolva_qemu::log::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<tolva_qemu::log::Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  tolva_qemu::log::Level min_;
  mutable std::mutex mu_;
  std::vector<tolva_qemu::log::Event> events_;
};

LogCapture::LogCapture(tolva_qemu::log::Level min_level) : sink_(std::make_shared<Sink>(min_level)) {
  tolva_qemu::log::set_subscriber(sink_);
}

LogCapture::~LogCapture() { tolva_qemu::log::set_subscriber(nullptr); }

std::vector<tolva_qemu::log::Event> LogCapture::events() const { return sink_->events(); }

std::vector<std::string> LogCapture::messages(const std::string& target) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.target == target) out.push_back(*e.field("message"));
  }
  return out;
}

Child Child::spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  pid_t pid;
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("posix_spawn failed for " + argv[0]);
  }
  c.pid_ = pid;
  c.reaped_ = false;
  return c;
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.reaped_ = true; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    o.reaped_ = true;
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

int Child::wait() {
  int status = 0;
  if (!reaped_) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status;
}

void Child::kill_and_reap() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

namespace {

std::atomic<int64_t> g_wall_clock_step{0};

std::optional<uint64_t> stepped_boot_time() {
  auto real = tolva_qemu::helpers::system_boot_time();
  if (!real) return real;
  return static_cast<uint64_t>(static_cast<int64_t>(*real) + g_wall_clock_step.load());
}

// The host's pid namespace has a fixed inode number (the kernel's PROC_PID_INIT_INO).
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;

bool in_private_pid_namespace() {
  struct stat st{};
  return ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino != kInitialPidNamespace;
}

}  // namespace

SteppedWallClock::SteppedWallClock(int64_t seconds) {
  g_wall_clock_step.store(seconds);
  tolva_qemu::helpers::set_boot_time_source(&stepped_boot_time);
}

SteppedWallClock::~SteppedWallClock() {
  tolva_qemu::helpers::set_boot_time_source(nullptr);
  g_wall_clock_step.store(0);
}

Child spawn_on_pid(pid_t pid, const std::vector<std::string>& argv) {
  if (!in_private_pid_namespace()) throw std::runtime_error("spawn_on_pid needs a private pid namespace");
  for (int attempt = 0; attempt < 100; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << (pid - 1);
      if (!last.flush()) throw std::runtime_error("cannot write ns_last_pid");
    }
    Child child = Child::spawn(argv);
    if (child.pid() == pid) return child;
    child.kill_and_reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  throw std::runtime_error("pid " + std::to_string(pid) + " never became free");
}

uint64_t process_start_time(pid_t pid) {
  auto e = tolva_qemu::helpers::read_process(static_cast<uint32_t>(pid), {});
  if (!e) throw std::runtime_error("no such process");
  return e->start_time;
}

bool wait_until_gone(pid_t pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = tolva_qemu::helpers::read_process(static_cast<uint32_t>(pid), {});
    if (!e || e->zombie) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {
void ignore_interruption(int) {}
}  // namespace

Interruptions::Interruptions(int times, std::chrono::milliseconds every, std::function<void()> after) {
  struct sigaction action {};
  action.sa_handler = ignore_interruption;  // no SA_RESTART: the wait sees EINTR
  if (::sigaction(SIGUSR1, &action, &previous_) != 0) throw std::runtime_error("cannot catch SIGUSR1");
  thread_ = std::thread([waiter = ::pthread_self(), times, every, after = std::move(after)] {
    for (int i = 0; i < times; ++i) {
      std::this_thread::sleep_for(every);
      ::pthread_kill(waiter, SIGUSR1);
    }
    if (after) after();
  });
}

Interruptions::~Interruptions() {
  thread_.join();
  ::sigaction(SIGUSR1, &previous_, nullptr);
}

uint64_t read_calls_so_far() {
  tolva_qemu::UniqueFd fd(::open("/proc/self/io", O_RDONLY | O_CLOEXEC));
  char buf[1024];
  const ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/io");
  buf[n] = '\0';
  const char* at = std::strstr(buf, "syscr: ");
  if (!at) throw std::runtime_error("no syscr in /proc/self/io");
  return std::strtoull(at + 7, nullptr, 10);
}

}  // namespace tolva_test
