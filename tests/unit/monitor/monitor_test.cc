#include "tolva_qemu/vm/monitor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/qemu_child.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using tolva_qemu::IoKind;
using tolva_qemu::UniqueFd;
using tolva_qemu::vm::monitor_quit;
using tolva_qemu::vm::read_monitor_reply;

// Accepts one connection within 10 s (so a failing test never hangs on it).
UniqueFd accept_one(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return UniqueFd();
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Reads up to and including the first line feed, giving up after 5 s of silence.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (readable_within(fd, 5000) && ::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void send_text(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

void expect_quit_ends_qemu(tolva_test::QemuChild& qemu) {
  auto quit = monitor_quit(qemu.endpoint);
  ASSERT_TRUE(quit) << quit.error().chain();
  ASSERT_TRUE(tolva_test::wait_until_gone(qemu.child.pid(), 10000));
  int status = qemu.child.wait();
  // It quit by itself: an ordinary exit with status 0, not a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(MonitorQuit, RealQemuQuitsOverUnixSocket) {
  tolva_test::TempDir dir;
  auto qemu = tolva_test::start_qemu_unix(dir.file("node.monitor"));
  expect_quit_ends_qemu(qemu);
}

TEST(MonitorQuit, RealQemuQuitsOverTcp) {
  auto qemu = tolva_test::start_qemu_tcp();
  expect_quit_ends_qemu(qemu);
}

TEST(MonitorQuit, SendsQuitOnlyAfterAPromptSplitOverTwoWrites) {
  tolva_test::TempDir dir;
  std::string path = dir.file("m");
  UniqueFd listener = tolva_test::listen_unix(path);
  std::atomic<bool> spoke_early = false;
  std::string command;
  std::thread server([&] {
    UniqueFd c = accept_one(listener.get());
    send_text(c.get(), "QEMU 7.2.22 monitor - type 'help' for more information\r\n(qe");
    spoke_early = readable_within(c.get(), 300);
    send_text(c.get(), "mu) ");
    command = read_line(c.get());
    send_text(c.get(), "quit\r\n");
  });
  auto quit = monitor_quit(tolva_test::unix_endpoint(path));
  server.join();
  EXPECT_TRUE(quit) << quit.error().chain();
  EXPECT_FALSE(spoke_early);
  EXPECT_EQ(command, "quit\n");
}

TEST(MonitorQuit, PeerThatNeverPromptsFailsAfterFiveSecondsOfSilence) {
  tolva_test::TempDir dir;
  std::string path = dir.file("m");
  UniqueFd listener = tolva_test::listen_unix(path);
  std::thread server([&] {
    UniqueFd c = accept_one(listener.get());
    send_text(c.get(), "QEMU monitor without a prompt\r\n");
    // Hold the connection until the client gives up and closes its end.
    char buf[64];
    while (readable_within(c.get(), 10000) && ::recv(c.get(), buf, sizeof buf, 0) > 0) {
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto quit = monitor_quit(tolva_test::unix_endpoint(path));
  auto elapsed = std::chrono::steady_clock::now() - start;
  server.join();
  ASSERT_FALSE(quit);
  // The bare OS error of the receive time limit.
  EXPECT_EQ(quit.error().os_code(), EAGAIN);
  EXPECT_EQ(quit.error().kind(), IoKind::WouldBlock);
  EXPECT_EQ(quit.error().messages().size(), 1u);
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 8s);
}

TEST(MonitorQuit, PeerThatClosesAtOnceGivesBrokenPipeRatherThanSigpipe) {
  tolva_test::TempDir dir;
  std::string path = dir.file("m");
  UniqueFd listener = tolva_test::listen_unix(path);
  std::thread server([&] { accept_one(listener.get()); });
  auto quit = monitor_quit(tolva_test::unix_endpoint(path));
  server.join();
  // The greeting read ends at end of stream; writing "quit" to the vanished peer must come back
  // as EPIPE (a SIGPIPE would have ended this test process).
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().os_code(), EPIPE);
  EXPECT_EQ(quit.error().kind(), IoKind::BrokenPipe);
}

TEST(MonitorQuit, UnixPathsThatCannotBeConnected) {
  tolva_test::TempDir dir;
  auto path_of_length = [&](size_t n) {
    std::string p = dir.path() + "/";
    return p + std::string(n - p.size(), 's');
  };
  struct Case {
    const char* what;
    std::string path;
    std::string listen_at;  // a listener the client must not reach; empty for none
    bool unterminated = false;
    int cause;
  };
  const Case cases[] = {
      // 107 bytes is still a usable name: the attempt reaches the file system and finds nothing.
      {"107 bytes", path_of_length(107), "", false, ENOENT},
      // 108 bytes would fill sun_path without a terminator; a listener bound under exactly that
      // name must not be reached.
      {"108 bytes", path_of_length(108), path_of_length(108), true, ENAMETOOLONG},
      {"NUL byte", dir.file("m") + std::string("\0x", 2), dir.file("m"), false, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd listener;
    if (!c.listen_at.empty()) listener = tolva_test::listen_unix(c.listen_at, c.unterminated);
    auto quit = monitor_quit(tolva_test::unix_endpoint(c.path));
    ASSERT_FALSE(quit);
    EXPECT_EQ(quit.error().message(), "Failed to connect to " + c.path);
    ASSERT_EQ(quit.error().messages().size(), 2u);
    EXPECT_EQ(quit.error().os_code(), c.cause);
    if (listener) {
      EXPECT_FALSE(readable_within(listener.get(), 0)) << "a connection reached the listener";
    }
  }
}

TEST(MonitorQuit, RefusedTcpConnectionNamesTheAddress) {
  uint16_t port = 0;
  // Bound but not listening: connections are refused, and nobody else can take the port.
  UniqueFd holder = tolva_test::bind_loopback(port, false);
  auto quit = monitor_quit(tolva_test::tcp_endpoint(port));
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().message(), "Failed to connect to QEMU monitor at 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(quit.error().os_code(), ECONNREFUSED);
}

TEST(ReadMonitorReply, EndsAtPromptOrEndOfStreamWithinTheSizeLimit) {
  const std::string prompt = "(qemu) ";
  struct Case {
    const char* what;
    std::string sent;
    bool close_after;
    bool ok;
    std::string reply;  // when ok
  };
  const Case cases[] = {
      {"prompt with text after it", "banner\r\n(qemu) tail", false, true, "banner\r\n(qemu) tail"},
      {"exactly the limit, no prompt, then end", std::string(65536, 'x'), true, true, std::string(65536, 'x')},
      {"limit reached with the prompt", std::string(65529, 'x') + prompt, false, true,
       std::string(65529, 'x') + prompt},
      {"one byte over the limit", std::string(65537, 'x'), true, false, ""},
      {"over the limit although it ends in a prompt", std::string(65530, 'x') + prompt, false, false, ""},
      {"invalid UTF-8 replaced", "\xff\xfe(qemu) ", false, true, "\xEF\xBF\xBD\xEF\xBF\xBD(qemu) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd reader(sv[0]);
    UniqueFd writer(sv[1]);
    std::thread peer([&] {
      send_text(writer.get(), c.sent);
      if (c.close_after) writer.reset();
    });
    auto reply = read_monitor_reply(reader.get());
    peer.join();
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error().chain();
      EXPECT_EQ(*reply, c.reply);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), "QEMU monitor reply exceeded 65536 bytes");
    }
  }
}

}  // namespace
