#include "tolva_qemu/vm/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "tolva_qemu/base/fd.h"

namespace tolva_qemu::vm {
namespace {

using namespace std::chrono_literals;

// Each question has a netlink socket of its own, so one number tells its answer from anything
// else that might arrive.
constexpr uint32_t kSequence = 1;
// An answer about one socket is a few hundred bytes at most.
constexpr size_t kAnswerRoom = 8192;

Error invalid_answer(const char* what) {
  return Error::io(IoKind::InvalidData, std::string("unexpected socket diagnostics answer: ") + what);
}

// Both waits of the question (sending it, receiving the answer) end at the deadline, where the
// kernel's time limit gives EAGAIN.
Status set_time_left(int fd, Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - MonotonicClock::now());
  if (left <= 0us) return fail(errno_error(EAGAIN));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) return fail(last_os_error());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return fail(last_os_error());
  return {};
}

Result<UniqueFd> open_diag_socket(Deadline deadline) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return fail(last_os_error());
  if (auto s = set_time_left(fd.get(), deadline); !s) return fail(std::move(s.error()));
  return fd;
}

Status send_question(int fd, const void* request, size_t size) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd, request, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >= 0) return {};
    if (errno != EINTR) return fail(last_os_error());
  }
}

// The messages of one datagram: the payload of our answer, an error the kernel answered with, or
// nothing yet (other messages only). Read with memcpy, since the buffer promises no alignment
// beyond the header's.
std::optional<Result<std::string>> answer_in(const char* data, size_t size) {
  size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= size) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset) {
      return Result<std::string>(fail(invalid_answer("torn message")));
    }
    const char* payload = data + offset + NLMSG_HDRLEN;
    const size_t payload_size = header.nlmsg_len - NLMSG_HDRLEN;
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (header.nlmsg_seq != kSequence) continue;
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e;
      if (payload_size < sizeof e) return Result<std::string>(fail(invalid_answer("short error")));
      std::memcpy(&e, payload, sizeof e);
      if (e.error == 0) continue;  // an acknowledgement, not an answer
      return Result<std::string>(fail(errno_error(-e.error)));
    }
    // The end of a listing with nothing in it: no such socket.
    if (header.nlmsg_type == NLMSG_DONE) return Result<std::string>(fail(errno_error(ENOENT)));
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) return Result<std::string>(std::string(payload, payload_size));
  }
  return std::nullopt;
}

// One question and its answer: the payload of the kernel's SOCK_DIAG_BY_FAMILY message, or the
// error it answered with (ENOENT for a socket it does not know, and for a family it has no
// handler for).
Result<std::string> ask(const void* request, size_t size, Deadline deadline) {
  auto fd = open_diag_socket(deadline);
  if (!fd) return fail(std::move(fd.error()));
  if (auto s = send_question(fd->get(), request, size); !s) return fail(std::move(s.error()));
  alignas(nlmsghdr) char buffer[kAnswerRoom];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd->get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno != EINTR) return fail(last_os_error());  // EAGAIN: the deadline passed
      if (auto s = set_time_left(fd->get(), deadline); !s) return fail(std::move(s.error()));
      continue;
    }
    // Only the kernel answers; a datagram another process managed to send is not an answer.
    if (from.nl_pid != 0) continue;
    if (auto answer = answer_in(buffer, static_cast<size_t>(n))) return std::move(*answer);
  }
}

template <class Body>
struct Request {
  nlmsghdr header;
  Body body;
};

template <class Body>
Request<Body> request_for(const Body& body) {
  Request<Body> r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.header.nlmsg_seq = kSequence;
  r.body = body;
  return r;
}

// The peer attribute of a Unix socket's answer; 0 when the socket has no peer.
uint32_t unix_peer_attribute(const std::string& answer) {
  size_t at = NLMSG_ALIGN(sizeof(unix_diag_msg));
  while (at + sizeof(nlattr) <= answer.size()) {
    nlattr a;
    std::memcpy(&a, answer.data() + at, sizeof a);
    if (a.nla_len < sizeof a || a.nla_len > answer.size() - at) break;
    if (a.nla_type == UNIX_DIAG_PEER && a.nla_len >= NLA_HDRLEN + sizeof(uint32_t)) {
      uint32_t peer = 0;
      std::memcpy(&peer, answer.data() + at + NLA_HDRLEN, sizeof peer);
      return peer;
    }
    at += NLA_ALIGN(a.nla_len);
  }
  return 0;
}

void put_end(int family, const TcpEnd& end, __be16& port, __be32 (&address)[4]) {
  port = htons(end.port);
  if (family == AF_INET) {
    std::memcpy(&address[0], end.address.s6_addr + 12, 4);
  } else {
    std::memcpy(address, end.address.s6_addr, sizeof end.address.s6_addr);
  }
}

TcpEnd end_of(int family, __be16 port, const __be32 (&address)[4]) {
  TcpEnd end;
  end.port = ntohs(port);
  if (family == AF_INET) {
    end.address.s6_addr[10] = 0xff;
    end.address.s6_addr[11] = 0xff;
    std::memcpy(end.address.s6_addr + 12, &address[0], 4);
  } else {
    std::memcpy(end.address.s6_addr, address, sizeof end.address.s6_addr);
  }
  return end;
}

// The exact lookup of one socket by its own end and its peer.
Result<uint64_t> tcp_socket(int family, const TcpEnd& own, const TcpEnd& peer, Deadline deadline) {
  inet_diag_req_v2 body{};
  body.sdiag_family = static_cast<uint8_t>(family);
  body.sdiag_protocol = IPPROTO_TCP;
  body.idiag_states = std::numeric_limits<uint32_t>::max();
  put_end(family, own, body.id.idiag_sport, body.id.idiag_src);
  put_end(family, peer, body.id.idiag_dport, body.id.idiag_dst);
  body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const auto request = request_for(body);
  auto answer = ask(&request, sizeof request, deadline);
  if (!answer) return fail(std::move(answer.error()));
  inet_diag_msg msg;
  if (answer->size() < sizeof msg) return fail(invalid_answer("short TCP socket"));
  std::memcpy(&msg, answer->data(), sizeof msg);
  // With no connection of that pair the kernel's lookup answers with the port's listener, which
  // is nobody's end of this connection.
  if (msg.idiag_state == TCP_LISTEN) return 0;
  if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) return 0;
  if (!(end_of(msg.idiag_family, msg.id.idiag_sport, msg.id.idiag_src) == own) ||
      !(end_of(msg.idiag_family, msg.id.idiag_dport, msg.id.idiag_dst) == peer)) {
    return 0;
  }
  return msg.idiag_inode;
}

}  // namespace

bool TcpEnd::operator==(const TcpEnd& o) const {
  return port == o.port && std::memcmp(&address, &o.address, sizeof address) == 0;
}

bool sock_diag_refused(const Error& error) {
  switch (error.os_code()) {
    case EPROTONOSUPPORT:  // no NETLINK_SOCK_DIAG in this kernel
    case EAFNOSUPPORT:     // no netlink at all
    case ENOENT:           // no handler for the family (the diagnostics module cannot be loaded)
    case EOPNOTSUPP:
    case EACCES:           // a security policy
    case EPERM:
      return true;
    default:
      return false;
  }
}

Result<uint64_t> diag_unix_peer(uint64_t own_inode, Deadline deadline) {
  // The kernel numbers socket inodes in 32 bits, and asks in 32 bits.
  if (own_inode == 0 || own_inode > std::numeric_limits<uint32_t>::max()) return fail(errno_error(EINVAL));
  unix_diag_req body{};
  body.sdiag_family = AF_UNIX;
  body.udiag_states = std::numeric_limits<uint32_t>::max();
  body.udiag_ino = static_cast<uint32_t>(own_inode);
  body.udiag_show = UDIAG_SHOW_PEER;
  body.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  body.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const auto request = request_for(body);
  // Our own socket exists while we hold it: ENOENT can only mean that the kernel has no handler
  // for Unix sockets, a refusal.
  auto answer = ask(&request, sizeof request, deadline);
  if (!answer) return fail(std::move(answer.error()));
  unix_diag_msg msg;
  if (answer->size() < sizeof msg) return fail(invalid_answer("short Unix socket"));
  std::memcpy(&msg, answer->data(), sizeof msg);
  if (msg.udiag_ino != own_inode) return fail(invalid_answer("another Unix socket"));
  return unix_peer_attribute(*answer);
}

Result<uint64_t> diag_tcp_peer(int family, const TcpEnd& our_end, const TcpEnd& their_end, Deadline deadline) {
  auto theirs = tcp_socket(family, their_end, our_end, deadline);
  if (theirs || theirs.error().os_code() != ENOENT) return theirs;
  auto ours = tcp_socket(family, our_end, their_end, deadline);
  if (!ours) return fail(std::move(ours.error()));  // ENOENT again: the kernel cannot answer
  return 0;
}

}  // namespace tolva_qemu::vm
