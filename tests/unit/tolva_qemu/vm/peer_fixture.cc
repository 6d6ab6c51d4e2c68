/*
 * Sets up the peers that monitor tests connect to: listening sockets, connected socket pairs, QEMU
 * processes and forked children. Text addresses become socket addresses in one helper, which both
 * the listening and the connecting side use, so a host string means the same to each. A listener
 * can also be copied out of a running process and handed to a second QEMU, which then accepts on
 * the very same socket. Setup failures are thrown as std::runtime_error, while Stopped and Forked
 * undo their effect on a process when they go out of scope.
 */
#include "peer_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace peer_test {
namespace {

using namespace std::chrono_literals;

class LoopbackUp : public ::testing::Environment {
 public:
  void SetUp() override { tolva_test::bring_loopback_up(); }
};
// Registered during static initialization, before the tests are run. GoogleTest owns the object
// from here on, so nothing in this code may delete it.
[[maybe_unused]] const auto* const kLoopback = ::testing::AddGlobalTestEnvironment(new LoopbackUp);

// Reads errno, so call it straight after the failing system call, before another call can
// overwrite the value.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

sockaddr_storage socket_address(const std::string& host, uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad address " + host);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad address " + host);
    length = sizeof *a;
  }
  return storage;
}

// Returns the state letter from /proc/<pid>/stat, or '?' when the file cannot be read. The process
// name stands in parentheses and may itself contain ')', so the last one counts: in "12 (a) b) T
// 1" the letter two places after it is 'T'.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

TcpAddress tcp_address(const std::string& text) {
  auto a = TcpAddress::parse(text);
  if (!a) throw std::runtime_error("not a TCP address: " + text);
  return *a;
}

ControlEndpoint tcp_at(const std::string& text) { return {tcp_address(text)}; }

// Port 0 lets the kernel choose one, which local_port then reads back. SO_REUSEPORT has to be set
// before bind, and on every socket that is to share the port.
UniqueFd listen_tcp(const std::string& host, uint16_t port, ListenOptions options) {
  socklen_t length = 0;
  sockaddr_storage address = socket_address(host, port, length);
  UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  int on = 1;
  if (options.reuseport && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) fail("SO_REUSEPORT");
  int v6only = options.v6only ? 1 : 0;
  // Set explicitly in both directions, so the system-wide default for IPv6 sockets does not decide
  // whether "::" also takes IPv4.
  if (address.ss_family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) < 0) {
    fail("IPV6_V6ONLY");
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) < 0) fail("bind " + host);
  if (::listen(fd.get(), 16) < 0) fail("listen");
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) fail("getsockname");
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// The temporary listener stays open until its port has been read and closes as the expression
// ends. The port is therefore not reserved when the caller gets it.
uint16_t free_port() { return local_port(listen_tcp("::", 0).get()); }

// Connecting before accepting works in a single thread because the kernel completes the connection
// into the listener's backlog. The poll keeps the accept from blocking for ever if the address led
// to some other listener.
Connection connect_to(int listener, const sockaddr* address, socklen_t length) {
  Connection c;
  c.client = UniqueFd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!c.client || ::connect(c.client.get(), address, length) < 0) fail("connect");
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("nothing to accept");
  c.server = UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!c.server) fail("accept");
  return c;
}

Connection connect_tcp(int listener, const std::string& connect_host) {
  socklen_t length = 0;
  sockaddr_storage address = socket_address(connect_host, local_port(listener), length);
  return connect_to(listener, reinterpret_cast<sockaddr*>(&address), length);
}

Connection connect_unix(int listener, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most 107 of the 108 bytes, leaving the zeroed last byte as terminator.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return connect_to(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

uint64_t inode_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) fail("fstat");
  return st.st_ino;
}

// Descriptor numbers mean something only inside their own process, so each one is duplicated here
// with pidfd_getfd and then examined. The result shares the open socket with the process: either
// side can accept its connections, and closing the copy leaves the original listening.
UniqueFd copy_listener(pid_t pid, int family) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) fail("pidfd_open");
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) fail("opendir " + dir);
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_name[0] == '.') continue;
    const int number = std::atoi(entry->d_name);
    UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), number, 0)));
    if (!copy) continue;
    int listening = 0, domain = 0;
    socklen_t len = sizeof listening;
    // getsockopt fails on files and pipes, which skips them; connected sockets report 0.
    if (::getsockopt(copy.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) < 0 || !listening) continue;
    len = sizeof domain;
    if (::getsockopt(copy.get(), SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == family) return copy;
  }
  throw std::runtime_error("no listening socket of that family in process " + std::to_string(pid));
}

// kill returns before the process has necessarily stopped, so this waits up to 5 s for state 'T'.
// Otherwise the process might still accept a connection meant for someone else.
Stopped::Stopped(pid_t pid) : pid_(pid) {
  if (::kill(pid_, SIGSTOP) < 0) fail("SIGSTOP");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (process_state(pid_) != 'T') {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never seen stopped");
    std::this_thread::sleep_for(1ms);
  }
}

Stopped::~Stopped() { ::kill(pid_, SIGCONT); }

tolva_test::QemuChild start_qemu_tcp_monitor(const std::string& host, uint16_t port, const std::string& options,
                                             std::optional<uid_t> uid) {
  // -monitor's own syntax takes no IPv6 address; a chardev does.
  const std::string chardev = "socket,id=mon,host=" + host + ",port=" + std::to_string(port) +
                              ",server=on,wait=off" + options;
  // Seen ready where the listener takes connections: its own loopback, or (an IPv4-only or an
  // IPv6-only wildcard) the loopback of its family.
  const bool v6 = host.find(':') != std::string::npos;
  const bool any = host == "::" || host == "0.0.0.0";
  // IPv6 hosts need brackets to set them off from the port: "::" with port 5000 is probed at
  // "[::1]:5000".
  const std::string ready = any ? (v6 ? "[::1]" : "127.0.0.1") : (v6 ? "[" + host + "]" : host);
  return tolva_test::start_qemu_on(tcp_at(ready + ":" + std::to_string(port)),
                                   tolva_test::QemuOptions{.monitor = {"-chardev", chardev, "-mon", "chardev=mon"},
                                                           .uid = uid});
}

// The listener becomes the new QEMU's stdin, hence fd=0, and is already bound and listening. QEMU
// is given no address, so `endpoint` has to name the one the listener is bound to.
tolva_test::QemuChild start_qemu_on_listener(int listener, const ControlEndpoint& endpoint) {
  return tolva_test::start_qemu_on(
      endpoint, tolva_test::QemuOptions{
                    .monitor = {"-chardev", "socket,id=handed,fd=0,server=on,wait=off", "-mon", "chardev=handed"},
                    .stdin_fd = listener});
}

// The child leaves through _exit, so it never returns into the test runner or runs the parent's
// exit handlers; an exception from `body` becomes status 3. Close-on-exec does not act on fork, so
// `body` must itself close inherited pipe ends whose end-of-file matters.
Forked::Forked(const std::function<void()>& body) {
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
}

Forked::~Forked() {
  // Our own child, not reaped yet: its pid cannot have gone to anyone else.
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace peer_test
