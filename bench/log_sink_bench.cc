// What a stuck reader of the diagnostics costs the program: a burst of events the size of a
// 64-node retirement's (140 by default) sent to a journal stand-in nobody reads (a datagram
// socket bound and never read, as journald stopped with SIGSTOP), and written to a standard
// error that is a pipe nobody reads, full from the start or with room for the short lines only.
//
//   log_sink_bench [EVENTS] [RUNS]
//
// Prints, per case, the time each run took and how many events got through.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/files.h"
#include "tolva_qemu/base/log.h"
#include "tolva_qemu/base/log_output.h"

namespace {

namespace log = tolva_qemu::log;
using Clock = std::chrono::steady_clock;

// The events of a retirement are mostly signals sent; every fourth a longer report.
log::Event retirement_event(int i) {
  if (i % 4 == 3) {
    std::string pids;
    for (int p = 0; p < 64; ++p) pids += (p ? ", " : "") + std::to_string(40000 + p);
    return log::Event{log::Level::Info, "tolva_qemu", {{"message", "Killing 64 QEMU PID(s): [" + pids + "]"}}};
  }
  return log::Event{log::Level::Info,
                    "tolva_qemu::helpers",
                    {{"message", "signal sent"},
                     {"pid", std::to_string(40000 + i)},
                     {"kind", "Qemu"},
                     {"signal", "SIGKILL"},
                     {"outcome", "Killed"}}};
}

double burst_ms(log::Subscriber& subscriber, int events) {
  const auto start = Clock::now();
  for (int i = 0; i < events; ++i) subscriber.on_event(retirement_event(i));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Datagrams queued at an unread socket.
int drain_datagrams(int fd) {
  int count = 0;
  std::vector<char> buffer(1 << 20);
  while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) ++count;
  return count;
}

// Lines in an unread pipe, beyond `filler` bytes written before.
int drain_lines(int fd, size_t filler) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(std::min(filler, text.size())),
                                     text.end(), '\n'));
}

struct Outcome {
  double ms;
  int delivered;
};

Outcome stopped_journal(int events) {
  tolva_test::TempDir dir("tolva-log-bench");
  const std::string path = dir.file("socket");
  const int reader = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (reader < 0 || ::bind(reader, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind the journal stand-in");
  }
  auto subscriber = log::journal_subscriber(log::Level::Info, "tolva-vault-guardian", path);
  const double ms = burst_ms(*subscriber, events);
  const int delivered = drain_datagrams(reader);
  ::close(reader);
  return {ms, delivered};
}

// A pipe of `size` bytes holding `filled` bytes that nobody reads.
Outcome stuck_pipe(int events, int size, size_t filled) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETPIPE_SZ, size) < 0) throw std::runtime_error("pipe");
  const std::string filler(filled, 'x');
  if (::write(fds[1], filler.data(), filler.size()) != static_cast<ssize_t>(filled)) throw std::runtime_error("fill");
  auto subscriber = log::stream_subscriber(log::Level::Info, fds[1]);
  const double ms = burst_ms(*subscriber, events);
  subscriber.reset();
  const int delivered = drain_lines(fds[0], filled);
  ::close(fds[0]);
  ::close(fds[1]);
  return {ms, delivered};
}

void report(const char* name, int events, int runs, const std::function<Outcome()>& run) {
  std::vector<double> times;
  std::printf("%-44s", name);
  int delivered = 0;
  for (int i = 0; i < runs; ++i) {
    const Outcome o = run();
    times.push_back(o.ms);
    delivered = o.delivered;
    std::printf(" %8.1f", o.ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("  | median %8.1f ms, %d of %d events delivered\n", times[times.size() / 2], delivered, events);
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 140;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (events <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: log_sink_bench [EVENTS] [RUNS]\n");
    return 2;
  }
  std::printf("%d events per burst, ms per run:\n", events);
  report("journal stand-in nobody reads", events, runs, [&] { return stopped_journal(events); });
  report("stderr: 64 KiB pipe, full, nobody reads", events, runs, [&] { return stuck_pipe(events, 65536, 65536); });
  report("stderr: 4 KiB pipe, room for short lines", events, runs, [&] { return stuck_pipe(events, 4096, 1000); });
  return 0;
}
