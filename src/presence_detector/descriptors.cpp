/*
 * Sorts out the process's descriptors: the flag set by open_closed_standard_fds tells
 * take_status_channel whether fd 1 came from the host.
 */
#include "descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include "posix/fds.h"

namespace presence {

void close_inherited_descriptors() { posix::close_descriptors_except(STDERR_FILENO + 1, {}); }

bool open_closed_standard_fds(bool& stdout_was_closed) {
  stdout_was_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (posix::is_open(fd)) continue;
    if (fd == STDOUT_FILENO) stdout_was_closed = true;
    if (!posix::point_at_null(fd)) return false;
  }
  return true;
}

int take_status_channel(bool stdout_was_closed) {
  if (stdout_was_closed) return -1;
  // The copy lands at 3 or above, so close_inherited_descriptors must run earlier or it closes the
  // channel.
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return fd;
}

}  // namespace presence
