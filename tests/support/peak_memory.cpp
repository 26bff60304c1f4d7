// Runs a program and reports its peak resident memory as the last line of
// standard error: "peak resident memory: N kB". Exits with the program's
// status (128 + the signal's number when a signal ended it).
//
// A test cannot take this figure from its own child: the high-water mark of a
// process also covers the moment between fork and exec, when it still holds
// the test's own pages. Started from this small process, the program's figure
// is its own.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "posix/errors.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: peak_memory PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ);
  if (failed != 0) {
    (void)std::fprintf(stderr, "peak_memory: cannot run %s: %s\n", argv[1], posix::error_text(failed).c_str());
    return 127;
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      (void)std::fprintf(stderr, "peak_memory: %s\n", posix::error_text(errno).c_str());
      return 127;
    }
  }
#ifdef __APPLE__
  const long kilobytes = static_cast<long>(usage.ru_maxrss / 1024);  // reported in bytes
#else
  const long kilobytes = static_cast<long>(usage.ru_maxrss);
#endif
  (void)std::fprintf(stderr, "peak resident memory: %ld kB\n", kilobytes);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
