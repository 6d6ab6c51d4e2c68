// tolva_test_threads MODE [ARGS...]: a process of several threads, for the rule that a process
// runs until the last of its threads has ended.
//
//   first-thread-ends [ARGS...]   starts one more thread, which waits to be killed, and then ends
//                                 its first thread through pthread_exit: the process's state
//                                 letter shows Z while the other thread runs on
//   spinning N [ARGS...]          starts N more threads that spin on the CPU, so that a SIGKILL
//                                 takes them down one after another; the first thread waits to
//                                 be killed
//   waiting N [ARGS...]           starts N more threads that wait to be killed, as the first
//                                 thread does: a daemon of several threads, whose thread ids are
//                                 not its pid
//
// ARGS are never read: they give the process a command line of the test's choosing (a QEMU's,
// say, with a cluster directory in it).
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

void* wait_forever(void*) {
  for (;;) ::pause();
}

void* spin(void*) {
  volatile unsigned long turns = 0;
  for (;;) turns = turns + 1;
}

bool start_thread(void* (*body)(void*)) {
  pthread_t thread;
  return ::pthread_create(&thread, nullptr, body, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "first-thread-ends") == 0) {
    if (!start_thread(wait_forever)) return 1;
    // The other thread is counted from its creation on: the process never has fewer than two
    // threads until a signal ends it.
    ::pthread_exit(nullptr);
  }
  for (const char* mode : {"spinning", "waiting"}) {
    if (argc < 3 || std::strcmp(argv[1], mode) != 0) continue;
    const int threads = std::atoi(argv[2]);
    for (int i = 0; i < threads; ++i) {
      if (!start_thread(std::strcmp(mode, "spinning") == 0 ? spin : wait_forever)) return 1;
    }
    wait_forever(nullptr);
  }
  std::fprintf(stderr,
               "usage: tolva_test_threads first-thread-ends [ARGS...] | spinning N [ARGS...] | waiting N [ARGS...]\n");
  return 2;
}
