/*
 * Forks helper processes, prepares them and collects their exit. The child sets up descriptors
 * first, then signals, then its name, before the body runs; the parent gets the process ID and
 * passes it to a reaping function, or the ended child stays a zombie.
 */
#include "posix/helper.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "posix/fds.h"
#include "system.h"

namespace posix {
namespace {

// In the helper, before its body. A setup step that fails leaves the helper
// as it was for that step: there is nobody to tell.
void set_up(const HelperSetup& setup) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    const int source = setup.standard[static_cast<size_t>(fd)];
    if (source >= 0 && source != fd) (void)::dup2(source, fd);
  }
  // Comes after the duplications above, since a source may be one of the descriptors closed here.
  if (setup.close_others) close_descriptors_except(STDERR_FILENO + 1, setup.keep);
  // A second pass, because 0-2 can be sources too: with {kNull, 0, kInherit}, 1 must get the
  // parent's input before 0 turns to /dev/null.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    const int source = setup.standard[static_cast<size_t>(fd)];
    if (source == HelperSetup::kClosed) ::close(fd);
    if (source == HelperSetup::kNull && !point_at_null(fd)) ::close(fd);
  }
  for (const int signal_number : setup.default_signals) (void)::signal(signal_number, SIG_DFL);
  for (const int signal_number : setup.ignored_signals) (void)::signal(signal_number, SIG_IGN);
  if (setup.blocked_signals) {
    sigset_t mask;
    sigemptyset(&mask);
    for (const int signal_number : *setup.blocked_signals) sigaddset(&mask, signal_number);
    (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
  }
  if (setup.name) system::name_this_process(setup.name);
}

}  // namespace

pid_t start_helper(const HelperSetup& setup, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  set_up(setup);
  body();
  ::_exit(0);  // none of the parent's clean-up (atexit, static destructors) runs here
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

bool reap_within(pid_t pid, int timeout_ms) {
  // Counts naps of a millisecond, not a clock, so the wait can run longer; a timeout of 0 still
  // polls once.
  for (int waited_ms = 0;; ++waited_ms) {
    const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
    // An error other than EINTR, such as no such child, also counts as ended.
    if (ended == pid || (ended < 0 && errno != EINTR)) return true;
    if (waited_ms >= timeout_ms) return false;
    const struct timespec millisecond { 0, 1000L * 1000 };
    ::nanosleep(&millisecond, nullptr);
  }
}

}  // namespace posix
