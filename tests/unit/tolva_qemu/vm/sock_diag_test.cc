#include "tolva_qemu/vm/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "peer_fixture.h"
#include "support/test_support.h"

namespace tolva_qemu::vm {
namespace {

using namespace std::chrono_literals;
using peer_test::inode_of;

Deadline soon() { return MonotonicClock::now() + 5s; }

// One end of a connected TCP socket, as the kernel names it.
TcpEnd end_of(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len),
            0);
  TcpEnd end;
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    end.address.s6_addr[10] = end.address.s6_addr[11] = 0xff;
    std::memcpy(end.address.s6_addr + 12, &v4->sin_addr, 4);
    end.port = ntohs(v4->sin_port);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    end.address = v6->sin6_addr;
    end.port = ntohs(v6->sin6_port);
  }
  return end;
}

int family_of(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
  return domain;
}

Result<uint64_t> peer_of(int client) {
  return diag_tcp_peer(family_of(client), end_of(client, false), end_of(client, true), soon());
}

TEST(SockDiagRefused, OnlyAnswersThatSayTheKernelWillNotTell) {
  const std::pair<int, bool> cases[] = {
      {EPROTONOSUPPORT, true}, {EAFNOSUPPORT, true}, {ENOENT, true},  {EOPNOTSUPP, true}, {EACCES, true},
      {EPERM, true},           {EAGAIN, false},      {EMFILE, false}, {ENOBUFS, false},   {EINVAL, false},
  };
  for (auto [code, refused] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(sock_diag_refused(errno_error(code)), refused);
  }
  EXPECT_FALSE(sock_diag_refused(Error::plain("no code")));
}

TEST(DiagUnixPeer, TheSocketAtTheOtherEnd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  auto peer = diag_unix_peer(inode_of(a.get()), soon());
  ASSERT_TRUE(peer) << peer.error().chain();
  EXPECT_EQ(*peer, inode_of(b.get()));

  // A connection to a listener: the peer is the socket accept() gave, not the listener.
  tolva_test::TempDir dir;
  const std::string path = dir.file("l");
  UniqueFd listener = tolva_test::listen_unix(path);
  auto c = peer_test::connect_unix(listener.get(), path);
  peer = diag_unix_peer(inode_of(c.client.get()), soon());
  ASSERT_TRUE(peer) << peer.error().chain();
  EXPECT_EQ(*peer, inode_of(c.server.get()));
  EXPECT_NE(*peer, inode_of(listener.get()));

  // Once the server's end is closed no process can hold it.
  c.server.reset();
  peer = diag_unix_peer(inode_of(c.client.get()), soon());
  ASSERT_TRUE(peer) << peer.error().chain();
  EXPECT_EQ(*peer, 0u);

  // Not connected: no peer at all.
  UniqueFd alone(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  peer = diag_unix_peer(inode_of(alone.get()), soon());
  ASSERT_TRUE(peer) << peer.error().chain();
  EXPECT_EQ(*peer, 0u);
}

TEST(DiagUnixPeer, GivesUpAtTheDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  auto peer = diag_unix_peer(inode_of(a.get()), MonotonicClock::now() - 1ms);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().os_code(), EAGAIN);
}

// Every family pairing a connection can have: the server's accepted socket is found by the
// address pair of ours, reversed.
TEST(DiagTcpPeer, TheAcceptedSocketOfTheConnection) {
  struct Case {
    const char* what;
    const char* listen_on;
    bool v6only;
    const char* connect_to;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", false, "127.0.0.1"},
      {"IPv6", "::1", true, "::1"},
      {"IPv4 client, dual-stack server (an IPv6 socket with IPv4-mapped ends)", "::", false, "127.0.0.1"},
      {"IPv4-mapped client, IPv4 server", "127.0.0.1", false, "::ffff:127.0.0.1"},
      {"IPv4-mapped client, dual-stack server", "::", false, "::ffff:127.0.0.1"},
      {"IPv6 client, dual-stack server", "::", false, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd listener = peer_test::listen_tcp(c.listen_on, 0, {.v6only = c.v6only});
    auto conn = peer_test::connect_tcp(listener.get(), c.connect_to);
    auto peer = peer_of(conn.client.get());
    ASSERT_TRUE(peer) << peer.error().chain();
    EXPECT_EQ(*peer, inode_of(conn.server.get()));
    EXPECT_NE(*peer, inode_of(listener.get()));
  }
}

TEST(DiagTcpPeer, NeitherAListenerNorAClosedSocket) {
  UniqueFd listener = peer_test::listen_tcp("127.0.0.1", 0);
  UniqueFd other_listener = peer_test::listen_tcp("127.0.0.1", 0);
  auto conn = peer_test::connect_tcp(listener.get(), "127.0.0.1");
  // No connection of ours goes to the other listener's port: the kernel's lookup of that pair
  // falls back to the listener, which is nobody's end of a connection of ours.
  TcpEnd elsewhere = end_of(conn.client.get(), true);
  elsewhere.port = peer_test::local_port(other_listener.get());
  auto peer = diag_tcp_peer(AF_INET, end_of(conn.client.get(), false), elsewhere, soon());
  ASSERT_TRUE(peer) << peer.error().chain();
  EXPECT_EQ(*peer, 0u);

  // The server's end closed: it lingers (FIN_WAIT), held by no process.
  conn.server.reset();
  peer = peer_of(conn.client.get());
  ASSERT_TRUE(peer) << peer.error().chain();
  EXPECT_EQ(*peer, 0u);
}

TEST(DiagTcpPeer, GivesUpAtTheDeadline) {
  UniqueFd listener = peer_test::listen_tcp("127.0.0.1", 0);
  auto conn = peer_test::connect_tcp(listener.get(), "127.0.0.1");
  auto peer = diag_tcp_peer(AF_INET, end_of(conn.client.get(), false), end_of(conn.client.get(), true),
                            MonotonicClock::now() - 1ms);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().os_code(), EAGAIN);
}

// A kernel that will not answer is a refusal, told apart from an ordinary failure.
TEST(SockDiag, ARefusedSocketIsARefusal) {
  UniqueFd listener = peer_test::listen_tcp("127.0.0.1", 0);
  auto conn = peer_test::connect_tcp(listener.get(), "127.0.0.1");
  for (int refusal : {EPROTONOSUPPORT, EACCES}) {
    SCOPED_TRACE(refusal);
    auto tcp = tolva_test::without_sock_diag(refusal, [&] { return peer_of(conn.client.get()); });
    ASSERT_FALSE(tcp);
    EXPECT_EQ(tcp.error().os_code(), refusal);
    EXPECT_TRUE(sock_diag_refused(tcp.error()));
    auto unix_peer =
        tolva_test::without_sock_diag(refusal, [&] { return diag_unix_peer(inode_of(listener.get()), soon()); });
    ASSERT_FALSE(unix_peer);
    EXPECT_TRUE(sock_diag_refused(unix_peer.error()));
  }
}

}  // namespace
}  // namespace tolva_qemu::vm
