/*
 * Keeps descriptors clear of numbers 0 to 2 and closes those a new program should not inherit. New
 * pairs pass through one helper that moves both ends up or leaves neither open. Bulk closing tries
 * ranges first and falls back on the /dev/fd listing, or on counting up to a limit where that
 * cannot be opened.
 */
#include "posix/fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "system.h"

namespace posix {
namespace {

// A failed move has already closed its own end, so closing what remains leaves nothing open.
bool both_above_standard(int ends[2]) {
  ends[0] = move_above_standard(ends[0]);
  ends[1] = move_above_standard(ends[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  for (int i = 0; i < 2; ++i)
    if (ends[i] >= 0) ::close(ends[i]);
  return false;
}

}  // namespace

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

void set_close_on_exec(int fd) { (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

int move_above_standard(int fd) {
  if (fd < 0) return -1;
  if (fd > STDERR_FILENO) {
    set_close_on_exec(fd);
    return fd;
  }
  // Takes the lowest free number from 3 up, with close-on-exec set in the same call.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

bool make_pipe(int ends[2]) { return ::pipe(ends) == 0 && both_above_standard(ends); }

bool make_socket_pair(int ends[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0 && both_above_standard(ends);
}

bool point_at_null(int fd) {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  // open takes the lowest free number, which can be `fd` itself if that was closed; closing
  // null_fd would then undo the work.
  if (null_fd == fd) {
    (void)::fcntl(fd, F_SETFD, 0);  // it stands in for a descriptor a program inherits
    return true;
  }
  const bool pointed = ::dup2(null_fd, fd) == fd;
  ::close(null_fd);
  return pointed;
}

std::vector<int> open_descriptors_from(int first) {
  std::vector<int> found;
  DIR* listing = ::opendir("/dev/fd");
  if (!listing) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd)
      found.push_back(static_cast<int>(fd));
    return found;
  }
  while (const struct dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd >= first && fd != ::dirfd(listing))
      found.push_back(static_cast<int>(fd));
  }
  ::closedir(listing);
  return found;
}

void close_descriptors_except(int first, std::vector<int> keep) {
  // Sorted for the walk over the gaps and for the binary search at the end.
  std::sort(keep.begin(), keep.end());
  // The gaps between kept descriptors, each closed in one call where the system can.
  bool ranges_closed = true;
  unsigned from = static_cast<unsigned>(first);
  // With first 3 and keep {5, 8}, this closes 3-4 and 6-7, and the call after the loop closes 9
  // up.
  for (const int fd : keep) {
    if (fd < first) continue;
    if (static_cast<unsigned>(fd) > from)
      ranges_closed = ranges_closed && system::close_range(from, static_cast<unsigned>(fd) - 1);
    from = static_cast<unsigned>(fd) + 1;
  }
  if (ranges_closed && system::close_range(from, UINT_MAX)) return;
  for (const int fd : open_descriptors_from(first))
    if (!std::binary_search(keep.begin(), keep.end(), fd)) ::close(fd);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace posix
