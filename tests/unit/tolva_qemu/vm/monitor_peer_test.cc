/*
 * Checks how the process at the far end of a connected Unix or TCP socket is identified on Linux.
 * The parser tests feed literal table lines. The ServerSide tests open real connections and
 * compare the inode found by each lookup with the one read from the accepted descriptor. The
 * HeldBy and ServedBy tests start real QEMU children, take the accepted inode from
 * find_server_side, and then ask which processes hold it. Each step's output is the next one's
 * input: descriptor, then inodes, then pids.
 */
#include "tolva_qemu/vm/monitor_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "peer_fixture.h"
#include "support/test_support.h"
#include "testing/qemu.h"

namespace tolva_qemu::vm {
namespace {

using namespace std::chrono_literals;
using peer_test::inode_of;
using peer_test::upid;

// A bad literal is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The test then runs on with whatever address is in a.
in6_addr v6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

// The deadline is an absolute point in time fixed at the call, so each lookup calls this afresh
// instead of sharing one value that earlier steps would use up.
Deadline soon() { return MonotonicClock::now() + 5s; }

// Addresses from both tables are expected in one form, IPv4 as ::ffff:a.b.c.d, so that the two
// ends of a connection can be compared whichever table listed them. The header, a truncated line
// and a malformed field must give nothing, not a partly filled result.
TEST(ParseTcpTableLine, SocketsOfEveryState) {
  const in6_addr lo4 = v6("::ffff:127.0.0.1");
  const in6_addr any4 = v6("::ffff:0.0.0.0");
  struct Case {
    const char* what;
    std::string line;
    // Says which table the line is from, and so how wide an address must be: the 8-digit form is
    // refused when this is true.
    bool v6;
    std::optional<TcpTableLine> expected;
  };
  const Case cases[] = {
      {"header", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       false, std::nullopt},
      {"loopback listener",
       "   1: 0100007F:B8FF 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 53451 1 "
       "0000000054fcc778 100 0 0 10 0",
       false, TcpTableLine{{lo4, 0xB8FF}, {any4, 0}, 0x0A, 53451}},
      {"wildcard listener",
       "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5176 1 "
       "00000000b110ac8f 100 0 0 10 0",
       false, TcpTableLine{{any4, 2024}, {any4, 0}, 0x0A, 5176}},
      {"established connection",
       "   2: 0100007F:B8FF 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 53999 1 "
       "0000000054fcc778 20 4 30 10 -1",
       false, TcpTableLine{{lo4, 0xB8FF}, {lo4, 0x9C40}, 0x01, 53999}},
      {"TIME_WAIT, held by nobody",
       "   3: 0100007F:9C40 0100007F:B8FF 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
       "0000000000000000",
       false, TcpTableLine{{lo4, 0x9C40}, {lo4, 0xB8FF}, 0x06, 0}},
      {"IPv6 loopback listener",
       "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000  1000        0 777 1 0000000000000000 100 0 0 10 0",
       true, TcpTableLine{{v6("::1"), 8080}, {in6addr_any, 0}, 0x0A, 777}},
      {"IPv4 connection on a dual-stack socket",
       "   1: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:9C40 01 00000000:00000000 "
       "00:00000000 00000000     0        0 778 1 0000000000000000 100 0 0 10 0",
       true, TcpTableLine{{lo4, 8080}, {lo4, 0x9C40}, 0x01, 778}},
      {"IPv4 address in the IPv6 table", "   1: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 9", true, std::nullopt},
      {"port out of range", "   1: 0100007F:1FFFF 00000000:0000 0A 0:0 0:0 0 0 0 9", false, std::nullopt},
      {"inode not a number", "   1: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 9a", false, std::nullopt},
      {"cut short", "   1: 0100007F:1F90 00000000:0000 0A", false, std::nullopt},
      {"empty", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_tcp_table_line(c.line, c.v6);
    // Stops the test on a mismatch, so that past the next line both optionals are known to hold a
    // value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_TRUE(got->local == c.expected->local);
    EXPECT_TRUE(got->remote == c.expected->remote);
    EXPECT_EQ(got->state, c.expected->state);
    EXPECT_EQ(got->inode, c.expected->inode);
  }
}

// Only the name may be missing, as an unbound socket has none; the fields before it are required.
// The name is the rest of the line, so spaces inside it survive, double ones too, and the leading
// @ of an abstract name is kept.
TEST(ParseUnixTableLine, TheNameAsItStands) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<UnixTableLine> expected;
  };
  // Flags are hex, so 00010000 is expected as 0x10000; it tells a listener from a connection under
  // the same name. The inode is decimal, and it is 0 for a connection nobody has accepted yet,
  // which still parses. A slot without its colon makes the whole line invalid.
  const Case cases[] = {
      {"header", "Num       RefCount Protocol Flags    Type St Inode Path", std::nullopt},
      {"listener", "00000000748c686e: 00000002 00000000 00010000 0001 01 21495 /tmp/exp.sock",
       UnixTableLine{0x10000, 1, 1, 21495, "/tmp/exp.sock"}},
      {"accepted connection", "00000000ca5cf531: 00000003 00000000 00000000 0001 03 37889 /tmp/exp.sock",
       UnixTableLine{0, 1, 3, 37889, "/tmp/exp.sock"}},
      {"unbound client", "0000000000000000: 00000003 00000000 00000000 0001 03 37888",
       UnixTableLine{0, 1, 3, 37888, ""}},
      {"a name with spaces", "0000000000000000: 00000003 00000000 00000000 0001 03 5 /tmp/a b  c",
       UnixTableLine{0, 1, 3, 5, "/tmp/a b  c"}},
      {"abstract name", "0000000000000000: 00000002 00000000 00010000 0001 01 6 @/tmp/x", UnixTableLine{0x10000, 1, 1, 6, "@/tmp/x"}},
      {"not yet accepted", "0000000000000000: 00000002 00000000 00000000 0001 03 0 /tmp/exp.sock",
       UnixTableLine{0, 1, 3, 0, "/tmp/exp.sock"}},
      {"inode not a number", "0000000000000000: 00000003 00000000 00000000 0001 03 5x /p", std::nullopt},
      {"no colon after the slot", "0000000000000000 00000003 00000000 00000000 0001 03 5 /p", std::nullopt},
      {"cut short", "0000000000000000: 00000003 00000000 00000000 0001", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_unix_table_line(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->flags, c.expected->flags);
    EXPECT_EQ(got->type, c.expected->type);
    EXPECT_EQ(got->state, c.expected->state);
    EXPECT_EQ(got->inode, c.expected->inode);
    EXPECT_EQ(got->path, c.expected->path);
  }
}

// Both sources name the socket accept() gave for this very connection, for Unix and every TCP
// family pairing.
TEST(ServerSide, TheAcceptedSocketFromTheKernelAndFromProcNet) {
  tolva_test::TempDir dir;
  const std::string path = dir.file("l");
  UniqueFd unix_listener = tolva_test::listen_unix(path);
  struct Case {
    const char* what;
    std::string listen_on;  // empty: the Unix listener
    const char* connect_to;
  };
  // The last two pairings mix address families. An IPv4 client of a dual-stack server is itself in
  // the IPv4 table while the accepted socket is in the IPv6 one, and the mapped client is the
  // reverse, so a lookup confined to the client's own table would miss the server.
  const Case cases[] = {
      {"Unix", "", ""},
      {"IPv4", "127.0.0.1", "127.0.0.1"},
      {"IPv6", "::1", "::1"},
      {"IPv4 client, dual-stack server", "::", "127.0.0.1"},
      {"IPv4-mapped client, IPv4 server", "127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that each case has its own listener, which stays open until that
    // case's lookups are done.
    UniqueFd tcp_listener;
    peer_test::Connection conn;
    if (c.listen_on.empty()) {
      conn = peer_test::connect_unix(unix_listener.get(), path);
    } else {
      tcp_listener = peer_test::listen_tcp(c.listen_on, 0);
      conn = peer_test::connect_tcp(tcp_listener.get(), c.connect_to);
    }
    // The inode is read from the accepted descriptor itself, a yardstick that depends on neither
    // of the lookups under test.
    const std::vector<uint64_t> accepted = {inode_of(conn.server.get())};
    auto asked = server_side_by_sock_diag(conn.client.get(), soon());
    ASSERT_TRUE(asked) << asked.error().chain();
    EXPECT_EQ(*asked, accepted);
    auto read = server_side_by_proc_net(conn.client.get());
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_EQ(*read, accepted);
    auto found = find_server_side(conn.client.get(), soon());
    ASSERT_TRUE(found) << found.error().chain();
    EXPECT_EQ(found->inodes, accepted);
    // An empty field means the kernel answered the socket diagnostics query itself, so this test
    // needs a system that permits such queries.
    EXPECT_FALSE(found->sock_diag_refused);
  }
}

// /proc/net/unix names no peers: every connected socket under the listener's name stands in, so
// that ours is among them; one not accepted yet, or closed, is held by nobody and left out.
TEST(ServerSide, ProcNetNamesEveryConnectionOfTheUnixListener) {
  tolva_test::TempDir dir;
  const std::string path = dir.file("l");
  UniqueFd listener = tolva_test::listen_unix(path);
  auto first = peer_test::connect_unix(listener.get(), path);
  auto second = peer_test::connect_unix(listener.get(), path);
  // This client connects but is never accepted. On a Unix stream socket connect() returns once the
  // connection is queued, so the table gains an entry with the listener's name and inode 0, which
  // the result must not contain.
  UniqueFd waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above, so the copied path stays terminated as long as it is shorter
  // than sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto read = server_side_by_proc_net(first.client.get());
  ASSERT_TRUE(read) << read.error().chain();
  // The order of the kernel's table is not the order of connecting, so both sides are sorted
  // before they are compared.
  std::sort(read->begin(), read->end());
  std::vector<uint64_t> expected = {inode_of(first.server.get()), inode_of(second.server.get())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*read, expected);

  // The kernel names ours alone.
  auto asked = server_side_by_sock_diag(first.client.get(), soon());
  ASSERT_TRUE(asked) << asked.error().chain();
  EXPECT_EQ(*asked, std::vector<uint64_t>{inode_of(first.server.get())});

  // Our server's end closed: nothing of ours is left to find.
  first.server.reset();
  asked = server_side_by_sock_diag(first.client.get(), soon());
  ASSERT_TRUE(asked) << asked.error().chain();
  // A closed peer gives one inode of 0, not an empty list and not an error. The HeldBy test shows
  // that inode 0 counts as held by no process, so this answer can match nobody.
  EXPECT_EQ(*asked, std::vector<uint64_t>{0});
  read = server_side_by_proc_net(first.client.get());
  ASSERT_TRUE(read) << read.error().chain();
  // The table still offers the second connection's socket, which is not ours. A result from this
  // source is therefore a set of candidates that may lack the real peer.
  EXPECT_EQ(*read, std::vector<uint64_t>{inode_of(second.server.get())});
}

// A descriptor that cannot have a peer must fail with the errno that says why, ENOTSOCK for a pipe
// and ENOTCONN for an unconnected socket. Both lookups must report the same code, so callers need
// not know which source was used.
TEST(ServerSide, NotAConnectedSocket) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  UniqueFd alone(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::pair<int, int> cases[] = {{read_end.get(), ENOTSOCK}, {alone.get(), ENOTCONN}};
  for (auto [fd, code] : cases) {
    SCOPED_TRACE(code);
    auto found = find_server_side(fd, soon());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().os_code(), code);
    auto read = server_side_by_proc_net(fd);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().os_code(), code);
  }
}

// Where the kernel refuses socket diagnostics, /proc/net answers the same question, and the
// refusal comes back with the answer.
TEST(ServerSide, ProcNetOnlyWhenTheKernelRefuses) {
  tolva_test::TempDir dir;
  const std::string path = dir.file("l");
  UniqueFd unix_listener = tolva_test::listen_unix(path);
  // One listener on :: takes both the IPv4 and the IPv6 client below, so the fallback is tried
  // with the client in either TCP table.
  UniqueFd tcp_listener = peer_test::listen_tcp("::", 0);
  std::vector<peer_test::Connection> conns;
  conns.push_back(peer_test::connect_unix(unix_listener.get(), path));
  conns.push_back(peer_test::connect_tcp(tcp_listener.get(), "127.0.0.1"));
  conns.push_back(peer_test::connect_tcp(tcp_listener.get(), "::1"));
  for (const auto& conn : conns) {
    // Two ways a kernel can refuse: the protocol is not available, or access to it is denied.
    // Either must lead to the fallback, and the same code must come back in sock_diag_refused.
    for (int refusal : {EPROTONOSUPPORT, EACCES}) {
      SCOPED_TRACE(refusal);
      auto found = tolva_test::without_sock_diag(refusal, [&] { return find_server_side(conn.client.get(), soon()); });
      ASSERT_TRUE(found) << found.error().chain();
      // An exact match is possible even for Unix, where the table names no peers, because this
      // listener has just one connection.
      EXPECT_EQ(found->inodes, std::vector<uint64_t>{inode_of(conn.server.get())});
      ASSERT_TRUE(found->sock_diag_refused);
      EXPECT_EQ(found->sock_diag_refused->os_code(), refusal);
    }
  }
  // A deadline already gone is a failure there too, not an answer.
  auto late = tolva_test::without_sock_diag(
      EPROTONOSUPPORT, [&] { return find_server_side(conns[0].client.get(), MonotonicClock::now() - 1ms); });
  // The connection is still open and the loop above resolved it under the same refusal, so only
  // the deadline, 1 ms in the past, can make this call fail.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().os_code(), EAGAIN);
}

// Connects to the QEMU's monitor and reads the first byte of its greeting (QEMU has accepted by
// then): our end in `fd`, the accepted socket's inode in `accepted`.
void greeted_by(const tolva_test::QemuChild& qemu, UniqueFd& fd, uint64_t& accepted) {
  // Results go out through references because the ASSERT macros need a function returning void.
  // They only leave this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the
  // test as well.
  if (qemu.endpoint.is_path()) {
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, qemu.endpoint.path().data(), qemu.endpoint.path().size());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  } else {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = qemu.endpoint.tcp().v4;
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // Bounds the wait for the greeting to five seconds, so that a QEMU that never answers fails the
  // test instead of hanging it.
  timeval limit{5, 0};
  ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  char c;
  // This read must come before the lookup: until QEMU accepts, the connection's server side has
  // inode 0, and there would be no socket to look for among its descriptors.
  ASSERT_EQ(::recv(fd.get(), &c, 1, 0), 1);
  auto side = find_server_side(fd.get(), soon());
  ASSERT_TRUE(side) << side.error().chain();
  ASSERT_EQ(side->inodes.size(), 1u);
  accepted = side->inodes[0];
}

// held_by is true only if there is at least one inode and each inode is held by some candidate.
// The test runs once over a Unix monitor and once over TCP.
TEST(HeldBy, OnlyTheProcessesHoldingTheAcceptedSocket) {
  tolva_test::TempDir dir;
  std::vector<tolva_test::QemuChild> qemus;
  qemus.push_back(tolva_test::start_qemu_unix(dir.file("node.monitor")));
  qemus.push_back(tolva_test::start_qemu_tcp());
  // A live process that holds neither end of the connection, to show that being a candidate is not
  // enough.
  tolva_test::Child other = tolva_test::Child::spawn({"/bin/sleep", "300"});
  const uint32_t self = upid(::getpid()), o = upid(other.pid());
  for (auto& qemu : qemus) {
    SCOPED_TRACE(qemu.endpoint.is_path() ? "unix" : "tcp");
    const uint32_t q = upid(qemu.child.pid());
    UniqueFd fd;
    uint64_t accepted = 0;
    ASSERT_NO_FATAL_FAILURE(greeted_by(qemu, fd, accepted));

    struct Case {
      const char* what;
      std::vector<uint64_t> inodes;
      std::vector<uint32_t> candidates;
      bool held;
    };
    // The two-inode cases use both ends of one connection: QEMU holds the accepted socket and this
    // test process holds fd. With {q} alone the second inode has no holder, so the answer is
    // false; with {q, self} each has one, though neither process holds both. An empty inode list
    // gives false, so a lookup that found nothing cannot pass as a match.
    const Case cases[] = {
        {"QEMU among the candidates", {accepted}, {o, q}, true},
        {"QEMU not among them", {accepted}, {o, self}, false},
        {"no candidates", {accepted}, {}, false},
        {"pid 0 is nobody", {accepted}, {0}, false},
        {"no socket at all", {}, {q}, false},
        {"a socket nobody holds", {0}, {q, o, self}, false},
        {"every socket must be held", {accepted, inode_of(fd.get())}, {q}, false},
        {"each by one of them", {accepted, inode_of(fd.get())}, {q, self}, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(held_by(c.inodes, c.candidates), c.held);
    }
    // The accepted socket is among QEMU's descriptors and nobody else's here.
    EXPECT_TRUE(process_holds_socket(q, accepted));
    EXPECT_FALSE(process_holds_socket(o, accepted));
    EXPECT_FALSE(process_holds_socket(self, accepted));
    EXPECT_FALSE(process_holds_socket(0, accepted));
  }
}

// A holder the caller does not vouch for may still be asked when it is a QEMU of the cluster by
// the kill scan's rule: found through the pid the caller expects, or else by a search of the
// whole table; never one whose command line does not name the cluster's directory as a path.
TEST(ServedBy, TheVouchedOrAQemuOfTheClusterHoldingTheAcceptedSocket) {
  tolva_test::TempDir dir;
  const std::string scope_dir = dir.file("state/clusters/a");
  std::filesystem::create_directories(scope_dir);
  const helpers::QemuScope scope = helpers::qemu_scope(scope_dir);
  // The monitor's path lies in the cluster's directory and so appears on the command line, which
  // is what puts this QEMU in scope. The directory has to exist before QEMU creates its socket
  // there.
  auto in_scope = tolva_test::start_qemu_unix(scope_dir + "/node-0.monitor");
  // Outside: a QEMU whose command line names a copy of the tree, and a sibling cluster's.
  std::filesystem::create_directories(dir.file("copy") + scope_dir);
  // The temporary directory's path is absolute, so this argument holds the whole scope directory
  // in its middle, after the copy directory. A plain substring search would wrongly take this QEMU
  // for one of the cluster's.
  auto copied = tolva_test::start_qemu_tcp({"-pidfile", dir.file("copy") + scope_dir + "/node-1.pid"});
  std::filesystem::create_directories(scope_dir + "-old");
  // Here the argument begins with the scope directory's exact characters but goes on with -old, so
  // the match has to end at a path separator.
  auto sibling = tolva_test::start_qemu_tcp({"-pidfile", scope_dir + "-old/node-2.pid"});
  tolva_test::Child other = tolva_test::Child::spawn({"/bin/sleep", "300"});
  const uint32_t q = upid(in_scope.child.pid()), c = upid(copied.child.pid()), s = upid(sibling.child.pid()),
                 o = upid(other.pid());
  UniqueFd to_q, to_c, to_s;
  uint64_t by_q = 0, by_c = 0, by_s = 0;
  ASSERT_NO_FATAL_FAILURE(greeted_by(in_scope, to_q, by_q));
  ASSERT_NO_FATAL_FAILURE(greeted_by(copied, to_c, by_c));
  ASSERT_NO_FATAL_FAILURE(greeted_by(sibling, to_s, by_s));

  // In found, an empty list and no value differ: the empty list means the vouched processes hold
  // all the sockets by themselves, while pids name the cluster's QEMUs that were needed besides
  // them.
  struct Case {
    const char* what;
    std::vector<uint64_t> inodes;
    QuitPeers peers;
    std::optional<std::vector<uint32_t>> found;  // nothing: not served by a peer
  };
  const std::vector<uint32_t> none;
  const uint64_t q_tick = helpers::read_process(q, {}).value_or(helpers::ProcessEntry{}).start_ticks;
  // Cases below use q_tick - 1. The value is unsigned, so from 0 it would wrap to the largest
  // number and the limit would exclude nothing.
  ASSERT_GT(q_tick, 0u);
  // Vouched processes need no scope and ignore started_by. Others count only with a scope, when
  // their command line names its directory and they started no later than started_by: a limit of
  // q_tick admits the QEMU, q_tick - 1 does not. If the expected pid does not fit, as with the
  // sleep process, the search still finds q. With {by_q, by_c} and c vouched, c covers the second
  // socket and only q is reported.
  const std::vector<Case> cases = {
      {"vouched", {by_q}, {.vouched = {o, q}}, none},
      {"vouched and expected", {by_q}, {.vouched = {o, q}, .expected = q, .scope = scope}, none},
      {"vouched, whatever its command line", {by_c}, {.vouched = {c}, .scope = scope}, none},
      {"expected, a QEMU of the cluster", {by_q}, {.vouched = {o}, .expected = q, .scope = scope},
       std::vector{q}},
      {"another expected: found by the search", {by_q}, {.vouched = {o}, .expected = o, .scope = scope},
       std::vector{q}},
      {"nobody vouched or expected: found by the search", {by_q}, {.scope = scope}, std::vector{q}},
      {"without a scope only the vouched", {by_q}, {.vouched = {o}, .expected = q}, std::nullopt},
      {"expected, but a copy of the tree", {by_c}, {.vouched = {o}, .expected = c, .scope = scope}, std::nullopt},
      {"a sibling cluster's", {by_s}, {.vouched = {o}, .expected = s, .scope = scope}, std::nullopt},
      {"a scope that is only the start of the directory's name", {by_q},
       {.vouched = {o}, .expected = q, .scope = helpers::qemu_scope(dir.file("state/clusters/") + "x")}, std::nullopt},
      {"every socket must be held", {by_q, by_c}, {.vouched = {o}, .expected = q, .scope = scope}, std::nullopt},
      {"each by one of them", {by_q, by_c}, {.vouched = {c}, .expected = q, .scope = scope}, std::vector{q}},
      {"a socket nobody holds", {by_q, 0}, {.vouched = {q}, .scope = scope}, std::nullopt},
      // A QEMU of the cluster that started after the moment a search would have been made.
      {"expected, started by then", {by_q}, {.vouched = {o}, .expected = q, .scope = scope, .started_by = q_tick},
       std::vector{q}},
      {"expected, started later", {by_q}, {.vouched = {o}, .expected = q, .scope = scope, .started_by = q_tick - 1},
       std::nullopt},
      {"searched for, started later", {by_q}, {.vouched = {o}, .scope = scope, .started_by = q_tick - 1}, std::nullopt},
      {"vouched, whenever it started", {by_q}, {.vouched = {q}, .scope = scope, .started_by = 0}, none},
      {"no socket at all", {}, {.vouched = {q}, .expected = q, .scope = scope}, std::nullopt},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto served = served_by(cs.inodes, cs.peers);
    // Compared before the contents, so that an empty list, which is a success, is not confused
    // with having no answer.
    ASSERT_EQ(served.has_value(), cs.found.has_value());
    if (served) {
      EXPECT_EQ(helpers::pids_of(*served), *cs.found);
    }
  }
}

}  // namespace
}  // namespace tolva_qemu::vm
