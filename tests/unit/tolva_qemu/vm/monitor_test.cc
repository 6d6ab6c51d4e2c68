#include "tolva_qemu/vm/monitor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "peer_fixture.h"
#include "support/test_support.h"
#include "testing/qemu.h"

namespace {

using namespace std::chrono_literals;
using tolva_qemu::IoKind;
using tolva_qemu::UniqueFd;
using tolva_qemu::vm::ControlEndpoint;
using tolva_qemu::vm::monitor_quit;
using tolva_qemu::vm::QuitNotes;
using tolva_qemu::vm::QuitRequest;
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

uint32_t upid(pid_t pid) { return static_cast<uint32_t>(pid); }

// The peers these tests serve from their own threads are this process.
const std::vector<uint32_t> kThisProcess = {upid(::getpid())};

// "quit" reaches the QEMU through `endpoint` (its own by default), and it ends by itself. The
// kernel answered who serves the connection.
void expect_quit_ends_qemu(tolva_test::QemuChild& qemu, std::optional<ControlEndpoint> endpoint = std::nullopt) {
  QuitNotes notes;
  auto quit = monitor_quit(endpoint.value_or(qemu.endpoint), std::vector{upid(qemu.child.pid())}, &notes);
  ASSERT_TRUE(quit) << quit.error().chain();
  EXPECT_FALSE(notes.sock_diag_refused);
  EXPECT_TRUE(tolva_test::quits_by_itself(qemu));
}


std::string not_served(const ControlEndpoint& endpoint) {
  return "QEMU monitor at " + endpoint_text(endpoint) + " is not served by a process of this vault";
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
  auto quit = monitor_quit(tolva_test::unix_endpoint(path), kThisProcess);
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
  auto quit = monitor_quit(tolva_test::unix_endpoint(path), kThisProcess);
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

// A peer gone by the time the greeting ends cannot be shown to be one we may stop (its accepted
// socket belongs to no process any more), so nothing is written to it. One that shut its socket
// down but still holds it gets "quit", and writing to it must come back as EPIPE (a SIGPIPE
// would have ended this test process).
TEST(MonitorQuit, PeerThatClosesAtOnceGetsNothingAndOneThatShutsDownGivesBrokenPipe) {
  for (const bool keep_holding : {false, true}) {
    SCOPED_TRACE(keep_holding ? "shut down, still held" : "closed");
    tolva_test::TempDir dir;
    std::string path = dir.file("m");
    UniqueFd listener = tolva_test::listen_unix(path);
    UniqueFd held;
    std::thread server([&] {
      UniqueFd c = accept_one(listener.get());
      if (keep_holding) {
        ::shutdown(c.get(), SHUT_RDWR);
        held = std::move(c);
      }
    });
    auto quit = monitor_quit(tolva_test::unix_endpoint(path), kThisProcess);
    server.join();
    ASSERT_FALSE(quit);
    if (keep_holding) {
      // The greeting read ended at end of stream; the write found the peer's side shut.
      EXPECT_EQ(quit.error().os_code(), EPIPE);
      EXPECT_EQ(quit.error().kind(), IoKind::BrokenPipe);
    } else {
      EXPECT_EQ(quit.error().chain(), not_served(tolva_test::unix_endpoint(path)));
    }
  }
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
    auto quit = monitor_quit(tolva_test::unix_endpoint(c.path), kThisProcess);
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
  auto quit = monitor_quit(tolva_test::tcp_endpoint(port), kThisProcess);
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().message(), "Failed to connect to QEMU monitor at 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(quit.error().os_code(), ECONNREFUSED);
}

// A real QEMU that is none of the allowed processes: no "quit" reaches it, over either kind of
// monitor, and it goes on running; asked by its own pid it then quits, so nothing but the peer
// check held it back.
TEST(MonitorQuit, AQemuOutsideTheAllowedPidsKeepsRunning) {
  tolva_test::TempDir dir;
  tolva_test::Child bystander = tolva_test::Child::spawn({"/bin/sleep", "300"});
  std::vector<tolva_test::QemuChild> qemus;
  qemus.push_back(tolva_test::start_qemu_unix(dir.file("node.monitor")));
  qemus.push_back(tolva_test::start_qemu_tcp());
  for (auto& qemu : qemus) {
    const bool unix_socket = qemu.endpoint.is_path();
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    const std::string where = unix_socket ? qemu.endpoint.path() : qemu.endpoint.tcp().to_string();
    const std::vector<std::vector<uint32_t>> not_its_own = {{}, {upid(bystander.pid())}, kThisProcess};
    for (const auto& allowed : not_its_own) {
      auto quit = monitor_quit(qemu.endpoint, allowed);
      ASSERT_FALSE(quit);
      EXPECT_EQ(quit.error().chain(), "QEMU monitor at " + where + " is not served by a process of this vault");
    }
    EXPECT_FALSE(tolva_test::wait_until_gone(qemu.child.pid(), 500)) << "the QEMU quit although not allowed";
    EXPECT_TRUE(tolva_test::endpoint_accepts(qemu.endpoint));
    expect_quit_ends_qemu(qemu);
  }
}

// The same, seen from the peer's side: a listener of this process that is not among the allowed
// pids reads not a single byte before the connection closes.
TEST(MonitorQuit, APeerOutsideTheAllowedPidsReadsNothing) {
  tolva_test::TempDir dir;
  uint16_t port = 0;
  UniqueFd tcp = tolva_test::bind_loopback(port, true);
  std::string path = dir.file("m");
  UniqueFd unix_listener = tolva_test::listen_unix(path);
  tolva_test::Child other = tolva_test::Child::spawn({"/bin/sleep", "300"});
  const std::pair<int, tolva_qemu::cluster_state::ControlEndpoint> cases[] = {
      {unix_listener.get(), tolva_test::unix_endpoint(path)}, {tcp.get(), tolva_test::tcp_endpoint(port)}};
  for (const auto& [listener, endpoint] : cases) {
    SCOPED_TRACE(endpoint.is_path() ? "unix" : "tcp");
    std::string received;
    bool closed = false;
    std::thread server([&, listener = listener] {
      UniqueFd c = accept_one(listener);
      send_text(c.get(), "QEMU monitor\r\n(qemu) ");
      char buf[64];
      while (readable_within(c.get(), 10000)) {
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        // End of stream, or (TCP) a reset because the greeting was never read.
        if (n <= 0) {
          closed = true;
          break;
        }
        received.append(buf, static_cast<size_t>(n));
      }
    });
    auto quit = monitor_quit(endpoint, std::vector{upid(other.pid())});
    server.join();
    EXPECT_FALSE(quit);
    EXPECT_TRUE(closed);
    EXPECT_EQ(received, "");
  }
}

// A listener whose backlog is full: a blocking connect would wait for room without end.
TEST(MonitorQuit, UnixConnectToAFullBacklogGivesUpAfterFiveSeconds) {
  tolva_test::TempDir dir;
  const std::string path = dir.file("full");
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Connections nobody accepts, until the kernel refuses more.
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 64; ++i) {
    UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    waiting.push_back(std::move(c));
  }
  ASSERT_FALSE(waiting.empty());
  ASSERT_LT(waiting.size(), 64u) << "the backlog never filled";

  auto start = std::chrono::steady_clock::now();
  auto attempt = std::async(std::launch::async,
                            [&] { return monitor_quit(tolva_test::unix_endpoint(path), kThisProcess); });
  if (attempt.wait_for(9s) != std::future_status::ready) {
    // Closing the listener wakes a connect still waiting for room, so the test can end.
    listener.reset();
    attempt.wait();
    FAIL() << "the connect was still waiting after 9 s";
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto quit = attempt.get();
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().message(), "Failed to connect to " + path);
  EXPECT_EQ(quit.error().os_code(), EAGAIN);
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 6500ms);
}

// A peer that sends one byte every 100 ms never lets a single read wait 5 s; the exchange as a
// whole still ends 5 s after it began, before and after "quit" alike.
TEST(MonitorQuit, ADrippingPeerIsCutOffFiveSecondsAfterTheStart) {
  struct Case {
    const char* what;
    bool prompt_first;  // the greeting ends at once; the drip follows "quit"
  };
  for (const Case c : {Case{"dripping greeting", false}, Case{"dripping answer to quit", true}}) {
    SCOPED_TRACE(c.what);
    tolva_test::TempDir dir;
    std::string path = dir.file("m");
    UniqueFd listener = tolva_test::listen_unix(path);
    std::atomic<bool> stop = false;
    std::thread server([&] {
      UniqueFd conn = accept_one(listener.get());
      if (c.prompt_first) send_text(conn.get(), "(qemu) ");
      while (!stop) {
        if (::send(conn.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    auto start = std::chrono::steady_clock::now();
    auto attempt = std::async(std::launch::async,
                            [&] { return monitor_quit(tolva_test::unix_endpoint(path), kThisProcess); });
    bool ended = attempt.wait_for(9s) == std::future_status::ready;
    auto elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    auto quit = attempt.get();
    server.join();
    ASSERT_TRUE(ended) << "still reading after 9 s";
    ASSERT_FALSE(quit);
    EXPECT_EQ(quit.error().os_code(), EAGAIN);
    EXPECT_GE(elapsed, 4900ms);
    EXPECT_LT(elapsed, 6500ms);
  }
}

// Every node's exchange at once on one thread: a monitor that never greets holds up none of the
// others, and each one ends, once, as it would have on its own.
TEST(MonitorQuits, EachExchangeEndsAsItWouldAloneAndNoneWaitsForAnother) {
  tolva_test::TempDir dir;
  auto unix_qemu = tolva_test::start_qemu_unix(dir.file("node.monitor"));
  auto tcp_qemu = tolva_test::start_qemu_tcp();
  // Nobody accepts: the connection waits in the backlog, and no greeting ever comes.
  UniqueFd silent = tolva_test::listen_unix(dir.file("silent"));
  uint16_t refused_port = 0;
  UniqueFd refusing = tolva_test::bind_loopback(refused_port, false);
  // This process greets, and it is not among the vouched.
  UniqueFd foreign_listener = tolva_test::listen_unix(dir.file("foreign"));
  std::string foreign_received;
  std::thread foreign([&] {
    UniqueFd c = accept_one(foreign_listener.get());
    send_text(c.get(), "QEMU monitor\r\n(qemu) ");
    char buf[64];
    ssize_t n = 0;
    while (readable_within(c.get(), 10000) && (n = ::recv(c.get(), buf, sizeof buf, 0)) > 0) {
      foreign_received.append(buf, static_cast<size_t>(n));
    }
  });

  const std::vector<uint32_t> qemus = {upid(unix_qemu.child.pid()), upid(tcp_qemu.child.pid())};
  // The silent one first: taken one after another, it would hold up all the others.
  const ControlEndpoint endpoints[] = {tolva_test::unix_endpoint(dir.file("silent")), unix_qemu.endpoint,
                                       tcp_qemu.endpoint, tolva_test::tcp_endpoint(refused_port),
                                       tolva_test::unix_endpoint(dir.file("foreign"))};
  struct Seen {
    int served = 0;
    int ended = 0;
    tolva_qemu::Status result;
    QuitNotes notes;
    std::chrono::steady_clock::duration after{};
  };
  std::vector<Seen> seen(std::size(endpoints));
  std::vector<QuitRequest> requests;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < std::size(endpoints); ++i) {
    requests.push_back({.endpoint = endpoints[i],
                        .peers = {.vouched = qemus},
                        .served = [&seen, i](const QuitNotes&) { ++seen[i].served; },
                        .ended = [&seen, i, start](QuitNotes notes, tolva_qemu::Status result) {
                          ++seen[i].ended;
                          seen[i].notes = std::move(notes);
                          seen[i].result = std::move(result);
                          seen[i].after = std::chrono::steady_clock::now() - start;
                        }});
  }
  tolva_qemu::vm::run_monitor_quits(requests);
  foreign.join();

  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(endpoint_text(endpoints[i]));
    EXPECT_EQ(seen[i].ended, 1);
    EXPECT_EQ(seen[i].served, i == 1 || i == 2 ? 1 : 0);
  }
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(seen[i].result) << seen[i].result.error().chain();
    // Answered long before the silent monitor's 5 s ran out.
    EXPECT_LT(seen[i].after, 2s);
  }
  EXPECT_TRUE(tolva_test::quits_by_itself(unix_qemu));
  EXPECT_TRUE(tolva_test::quits_by_itself(tcp_qemu));
  ASSERT_FALSE(seen[0].result);
  EXPECT_EQ(seen[0].result.error().os_code(), EAGAIN);
  EXPECT_EQ(seen[0].result.error().messages().size(), 1u);
  EXPECT_GE(seen[0].after, 4900ms);
  ASSERT_FALSE(seen[3].result);
  EXPECT_EQ(seen[3].result.error().message(), fmt::format("Failed to connect to QEMU monitor at 127.0.0.1:{}", refused_port));
  EXPECT_EQ(seen[3].result.error().os_code(), ECONNREFUSED);
  ASSERT_FALSE(seen[4].result);
  EXPECT_EQ(seen[4].result.error().chain(), not_served(endpoints[4]));
  EXPECT_TRUE(seen[4].notes.not_the_vaults);
  EXPECT_EQ(foreign_received, "");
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

// A foreign process holding a copy of the vault QEMU's listening socket (a forked child, a
// process handed the descriptor; here taken with pidfd_getfd) accepts the connection while the
// vault's QEMU is stopped. It gets no "quit", whether the kernel or /proc/net names the
// accepted socket, and the vault's QEMU still gets its own afterwards.
TEST(MonitorQuit, AProcessHoldingACopyOfTheListenerGetsNoQuit) {
  tolva_test::TempDir dir;
  std::vector<tolva_test::QemuChild> vaults;
  vaults.push_back(tolva_test::start_qemu_unix(dir.file("node.monitor")));
  vaults.push_back(tolva_test::start_qemu_tcp());
  for (auto& vault : vaults) {
    const bool unix_socket = vault.endpoint.is_path();
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    {
      peer_test::Stopped stopped(vault.child.pid());
      UniqueFd copy = peer_test::copy_listener(vault.child.pid(), unix_socket ? AF_UNIX : AF_INET);
      auto holder = peer_test::start_qemu_on_listener(copy.get(), vault.endpoint);
      copy.reset();
      for (int refusal : {0, EPROTONOSUPPORT}) {
        SCOPED_TRACE(refusal ? "looked up in /proc/net" : "asked of the kernel");
        auto attempt = [&] { return monitor_quit(vault.endpoint, std::vector{upid(vault.child.pid())}); };
        auto quit = refusal ? tolva_test::without_sock_diag(refusal, attempt) : attempt();
        ASSERT_FALSE(quit);
        EXPECT_EQ(quit.error().chain(), not_served(vault.endpoint));
      }
      EXPECT_FALSE(tolva_test::wait_until_gone(holder.child.pid(), 500)) << "the copy's holder quit";
      // Killed, not asked: a QEMU that quits removes the socket file of its listener, which is
      // the vault's.
      holder.child.kill_and_reap();
    }
    EXPECT_FALSE(tolva_test::child_ended(vault.child.pid()));
    expect_quit_ends_qemu(vault);
  }
}

// Where the vault's QEMU listens and how the document names it. 0.0.0.0 and :: in the document
// are the loopback they reach; whichever of the vault's listeners takes the connection, its
// QEMU gets "quit".
TEST(MonitorQuit, TheVaultsOwnQemuGetsQuitOnEveryKindOfListener) {
  struct Case {
    const char* what;
    const char* listen;  // QEMU's listening address
    const char* options;
    const char* named;  // the document's host
  };
  const Case cases[] = {
      {"IPv4 loopback", "127.0.0.1", "", "127.0.0.1"},
      {"IPv6 loopback", "::1", "", "[::1]"},
      {"IPv4-mapped name of an IPv4 listener", "127.0.0.1", "", "[::ffff:127.0.0.1]"},
      {"IPv4 wildcard, named by its loopback", "0.0.0.0", "", "127.0.0.1"},
      {"IPv4 wildcard, named 0.0.0.0", "0.0.0.0", "", "0.0.0.0"},
      {"0.0.0.0 reaching an IPv4 loopback listener", "127.0.0.1", "", "0.0.0.0"},
      {":: reaching an IPv6 loopback listener", "::1", "", "[::]"},
      {"dual-stack wildcard over IPv4", "::", "", "127.0.0.1"},
      {"dual-stack wildcard over IPv6", "::", "", "[::1]"},
      {"dual-stack wildcard, named ::", "::", "", "[::]"},
      {"dual-stack wildcard, named 0.0.0.0", "::", "", "0.0.0.0"},
      {"IPv6-only wildcard, named ::", "::", ",ipv6=on", "[::]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = peer_test::free_port();
    auto vault = peer_test::start_qemu_tcp_monitor(c.listen, port, c.options);
    expect_quit_ends_qemu(vault, peer_test::tcp_at(fmt::format("{}:{}", c.named, port)));
  }
}

// The vault's QEMU and another user's share a port, one for each family. Whichever the
// document's address reaches decides: the other user's QEMU never gets "quit" (0.0.0.0 reaches
// the IPv4 loopback, not the vault's IPv6-only wildcard), and its IPv6-only wildcard does not
// keep "quit" from the vault's IPv4 wildcard.
TEST(MonitorQuit, AnotherUsersListenerOnTheOtherFamilyOfThePort) {
  struct Listener {
    const char* host;
    const char* options;
  };
  struct Case {
    const char* what;
    Listener vault, foreign;
    const char* named;
    bool vault_quits;
  };
  const Listener v6only{"::", ",ipv6=on"}, any4{"0.0.0.0", ""}, lo4{"127.0.0.1", ""};
  const Case cases[] = {
      {"0.0.0.0 beside an IPv6-only vault reaches the other's IPv4 loopback", v6only, lo4, "0.0.0.0", false},
      {"127.0.0.1 beside an IPv6-only vault reaches the other's IPv4 loopback", v6only, lo4, "127.0.0.1", false},
      {"an IPv6-only wildcard beside the vault's IPv4 wildcard, named 127.0.0.1", any4, v6only, "127.0.0.1", true},
      {"an IPv6-only wildcard beside the vault's IPv4 wildcard, named 0.0.0.0", any4, v6only, "0.0.0.0", true},
      {"::1 beside the vault's IPv4 wildcard reaches the other's IPv6-only wildcard", any4, v6only, "[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = peer_test::free_port();
    auto start = [port](const Listener& l, std::optional<uid_t> uid) {
      return peer_test::start_qemu_tcp_monitor(l.host, port, l.options, uid);
    };
    auto vault = start(c.vault, std::nullopt);
    auto foreign = start(c.foreign, peer_test::kNobody);
    const ControlEndpoint named = peer_test::tcp_at(fmt::format("{}:{}", c.named, port));
    if (c.vault_quits) {
      expect_quit_ends_qemu(vault, named);
    } else {
      auto quit = monitor_quit(named, std::vector{upid(vault.child.pid())});
      ASSERT_FALSE(quit);
      EXPECT_EQ(quit.error().chain(), not_served(named));
      EXPECT_FALSE(tolva_test::child_ended(vault.child.pid()));
    }
    EXPECT_FALSE(tolva_test::wait_until_gone(foreign.child.pid(), 300)) << "the other user's QEMU quit";
  }
}

// Stand-ins, since QEMU sets no SO_REUSEPORT: the vault's listener (this process) and a foreign
// one (a process of its own) share the port, and the foreign one closes its listener the moment
// it has accepted, so that a look at who listens would find only the vault's by then (the more
// so on a busy host, where reading the socket tables takes a while: the foreign process holds a
// few thousand other sockets). Whatever the foreign one accepts gets no "quit"; what reaches
// the vault's does.
TEST(MonitorQuit, AForeignListenerSharingThePortGetsNoQuitThoughItClosesOnAccepting) {
  constexpr int kAttempts = 40;
  constexpr size_t kCrowd = 3000;
  const uint16_t port = peer_test::free_port();
  int go[2], report[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  UniqueFd go_read(go[0]), go_write(go[1]), report_read(report[0]), report_write(report[1]);
  // One round per byte on `go`: listen, say so, accept (or hear the round is over), close the
  // listener at once, greet, read a line, wait for the round's end, report 'n' (nothing
  // accepted), 'a' (accepted, no "quit") or 'q'.
  peer_test::Forked foreign([&] {
    go_write.reset();
    report_read.reset();
    rlimit files{kCrowd + 64, kCrowd + 64};
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<UniqueFd> crowd;
    while (crowd.size() < kCrowd) crowd.push_back(peer_test::listen_tcp("127.0.0.1", 0));
    char byte;
    while (::read(go_read.get(), &byte, 1) == 1) {
      UniqueFd listener = peer_test::listen_tcp("127.0.0.1", port, {.reuseport = true});
      ::fcntl(listener.get(), F_SETFL, O_NONBLOCK);
      (void)!::write(report_write.get(), "r", 1);
      UniqueFd conn;
      bool over = false;
      while (!conn && !over) {
        conn = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        over = !conn && readable_within(go_read.get(), 0) && ::read(go_read.get(), &byte, 1) == 1;
      }
      listener.reset();
      char result = 'n';
      if (conn) {
        send_text(conn.get(), "QEMU monitor\r\n(qemu) ");
        result = read_line(conn.get()) == "quit\n" ? 'q' : 'a';
        conn.reset();
        (void)!::read(go_read.get(), &byte, 1);
      }
      (void)!::write(report_write.get(), &result, 1);
    }
  });
  go_read.reset();
  report_write.reset();

  UniqueFd vault = peer_test::listen_tcp("127.0.0.1", port, {.reuseport = true});
  std::atomic<int> vault_quits = 0;
  std::atomic<bool> stop = false;
  std::thread vault_server([&] {
    while (!stop) {
      if (!readable_within(vault.get(), 50)) continue;
      UniqueFd c(::accept4(vault.get(), nullptr, nullptr, SOCK_CLOEXEC));
      send_text(c.get(), "QEMU monitor\r\n(qemu) ");
      if (read_line(c.get()) == "quit\n") ++vault_quits;
    }
  });
  int foreign_accepted = 0, foreign_quits = 0;
  for (int i = 0; i < kAttempts; ++i) {
    char byte = 'g';
    ASSERT_EQ(::write(go_write.get(), &byte, 1), 1);
    ASSERT_TRUE(readable_within(report_read.get(), 5000));
    ASSERT_EQ(::read(report_read.get(), &byte, 1), 1);
    (void)monitor_quit(peer_test::tcp_at(fmt::format("127.0.0.1:{}", port)), kThisProcess);
    ASSERT_EQ(::write(go_write.get(), "d", 1), 1);
    ASSERT_TRUE(readable_within(report_read.get(), 10000));
    ASSERT_EQ(::read(report_read.get(), &byte, 1), 1);
    if (byte != 'n') ++foreign_accepted;
    if (byte == 'q') ++foreign_quits;
  }
  stop = true;
  vault_server.join();
  EXPECT_EQ(foreign_quits, 0) << "of " << foreign_accepted << " connections the foreign listener accepted";
  EXPECT_GT(foreign_accepted, 0) << "the port was never shared";
  EXPECT_EQ(vault_quits, kAttempts - foreign_accepted);
}

// Where the kernel refuses socket diagnostics, /proc/net names the accepted socket: the vault's
// QEMUs still get "quit", and the refusal is noted for the caller to report.
TEST(MonitorQuit, WhereTheKernelRefusesSocketDiagnosticsProcNetServesAndTheRefusalIsNoted) {
  tolva_test::TempDir dir;
  std::vector<tolva_test::QemuChild> qemus;
  qemus.push_back(tolva_test::start_qemu_unix(dir.file("node.monitor")));
  qemus.push_back(tolva_test::start_qemu_tcp());
  const uint16_t port = peer_test::free_port();
  qemus.push_back(peer_test::start_qemu_tcp_monitor("::", port, ""));
  for (auto& qemu : qemus) {
    SCOPED_TRACE(endpoint_text(qemu.endpoint));
    QuitNotes notes;
    auto quit = tolva_test::without_sock_diag(
        EACCES, [&] { return monitor_quit(qemu.endpoint, std::vector{upid(qemu.child.pid())}, &notes); });
    ASSERT_TRUE(quit) << quit.error().chain();
    ASSERT_TRUE(notes.sock_diag_refused);
    EXPECT_EQ(notes.sock_diag_refused->os_code(), EACCES);
    EXPECT_TRUE(tolva_test::quits_by_itself(qemu));
  }
}

}  // namespace
