#include "tolva_qemu/vm/monitor_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "testing/qemu.h"

namespace tolva_qemu::vm {
namespace {

using cluster_state::TcpAddress;

uint32_t upid(pid_t pid) { return static_cast<uint32_t>(pid); }

in6_addr v6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

TcpAddress address(const char* text) {
  auto a = TcpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(TcpAddress{});
}

bool same(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ParseTcpTableLine, ListeningSocketsOnly) {
  struct Case {
    const char* what;
    std::string line;
    bool v6;
    std::optional<ListeningSocket> expected;
  };
  const Case cases[] = {
      {"header", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       false, std::nullopt},
      {"loopback listener",
       "   1: 0100007F:B8FF 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 53451 1 "
       "0000000054fcc778 100 0 0 10 0",
       false, ListeningSocket{v6("::ffff:127.0.0.1"), 0xB8FF, 53451}},
      {"wildcard listener",
       "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5176 1 "
       "00000000b110ac8f 100 0 0 10 0",
       false, ListeningSocket{v6("::ffff:0.0.0.0"), 2024, 5176}},
      {"established connection",
       "   2: 0100007F:B8FF 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 53999 1 "
       "0000000054fcc778 20 4 30 10 -1",
       false, std::nullopt},
      {"IPv6 loopback listener",
       "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000  1000        0 777 1 0000000000000000 100 0 0 10 0",
       true, ListeningSocket{v6("::1"), 8080, 777}},
      {"IPv6 wildcard listener",
       "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000     0        0 778 1 0000000000000000 100 0 0 10 0",
       true, ListeningSocket{in6addr_any, 8080, 778}},
      {"IPv4 address in the IPv6 table", "   1: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 9", true, std::nullopt},
      {"port out of range", "   1: 0100007F:1FFFF 00000000:0000 0A 0:0 0:0 0 0 0 9", false, std::nullopt},
      {"inode not a number", "   1: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 9a", false, std::nullopt},
      {"cut short", "   1: 0100007F:1F90 00000000:0000 0A", false, std::nullopt},
      {"empty", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_tcp_table_line(c.line, c.v6);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_TRUE(same(got->address, c.expected->address));
    EXPECT_EQ(got->port, c.expected->port);
    EXPECT_EQ(got->inode, c.expected->inode);
  }
}

TEST(ReachableListeners, TheBoundAddressBeforeAWildcardAndEveryoneSharingIt) {
  const in6_addr lo4 = v6("::ffff:127.0.0.1");
  const in6_addr any4 = v6("::ffff:0.0.0.0");
  const in6_addr lo6 = v6("::1");
  struct Case {
    const char* what;
    std::vector<ListeningSocket> listeners;
    const char* address;
    std::vector<uint64_t> expected;
  };
  const Case cases[] = {
      {"the bound address", {{lo4, 4444, 1}, {lo4, 5555, 2}}, "127.0.0.1:4444", {1}},
      {"nothing on the port", {{lo4, 5555, 2}}, "127.0.0.1:4444", {}},
      {"another address on the port", {{v6("::ffff:10.0.0.1"), 4444, 3}}, "127.0.0.1:4444", {}},
      {"IPv4 wildcard", {{any4, 4444, 4}}, "127.0.0.1:4444", {4}},
      {"IPv6 wildcard takes IPv4 too", {{in6addr_any, 4444, 5}}, "127.0.0.1:4444", {5}},
      {"bound address wins over wildcards", {{any4, 4444, 4}, {lo4, 4444, 1}, {in6addr_any, 4444, 5}},
       "127.0.0.1:4444", {1}},
      {"both wildcards count", {{any4, 4444, 4}, {in6addr_any, 4444, 5}}, "127.0.0.1:4444", {4, 5}},
      {"a shared port counts every holder", {{lo4, 4444, 1}, {lo4, 4444, 6}}, "127.0.0.1:4444", {1, 6}},
      {"IPv6 bound address", {{lo6, 4444, 7}, {in6addr_any, 4444, 5}}, "[::1]:4444", {7}},
      {"IPv4 wildcard takes no IPv6", {{any4, 4444, 4}}, "[::1]:4444", {}},
      {"IPv6 wildcard for IPv6", {{any4, 4444, 4}, {in6addr_any, 4444, 5}}, "[::1]:4444", {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reachable_listeners(c.listeners, address(c.address)), c.expected);
  }
}

TEST(UnixPeerPid, TheProcessThatListens) {
  tolva_test::TempDir dir;
  auto qemu = tolva_test::start_qemu_unix(dir.file("node.monitor"));
  std::string own = dir.file("own");
  UniqueFd listener = tolva_test::listen_unix(own);
  struct Case {
    std::string path;
    uint32_t pid;
  };
  for (const auto& c : {Case{qemu.endpoint.path(), upid(qemu.child.pid())}, Case{own, upid(::getpid())}}) {
    SCOPED_TRACE(c.path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, c.path.data(), c.path.size());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto pid = unix_peer_pid(fd.get());
    ASSERT_TRUE(pid) << pid.error().chain();
    EXPECT_EQ(*pid, c.pid);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  auto not_a_socket = unix_peer_pid(read_end.get());
  ASSERT_FALSE(not_a_socket);
  EXPECT_EQ(not_a_socket.error().os_code(), ENOTSOCK);
}

TEST(TcpListenerHeldBy, OnlyTheProcessesHoldingTheListeningSocket) {
  auto qemu = tolva_test::start_qemu_tcp();
  const TcpAddress qemu_at = qemu.endpoint.tcp();
  uint16_t own_port = 0, bound_port = 0;
  UniqueFd own = tolva_test::bind_loopback(own_port, true);
  UniqueFd bound = tolva_test::bind_loopback(bound_port, false);  // bound, not listening
  tolva_test::Child other = tolva_test::Child::spawn({"/bin/sleep", "300"});
  const uint32_t q = upid(qemu.child.pid()), self = upid(::getpid()), o = upid(other.pid());

  struct Case {
    const char* what;
    TcpAddress at;
    std::vector<uint32_t> candidates;
    bool held;
  };
  const Case cases[] = {
      {"QEMU among the candidates", qemu_at, {o, q}, true},
      {"QEMU not among them", qemu_at, {o, self}, false},
      {"no candidates", qemu_at, {}, false},
      {"pid 0 is nobody", qemu_at, {0}, false},
      {"this process's own listener", tolva_test::loopback_address(own_port), {self}, true},
      {"a listener held by someone else", tolva_test::loopback_address(own_port), {q, o}, false},
      {"no listener on the port", tolva_test::loopback_address(bound_port), {self, q, o}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tcp_listener_held_by(c.at, c.candidates), c.held);
  }

  // The listener's inode is among QEMU's descriptors and nobody else's here.
  const auto inodes = reachable_listeners(read_tcp_listeners(), qemu_at);
  ASSERT_EQ(inodes.size(), 1u);
  EXPECT_TRUE(process_holds_socket(q, inodes[0]));
  EXPECT_FALSE(process_holds_socket(o, inodes[0]));
  EXPECT_FALSE(process_holds_socket(0, inodes[0]));
}

}  // namespace
}  // namespace tolva_qemu::vm
