/*
 * Controls which file descriptors the process holds and where its standard streams lead. Closing
 * works on whole number ranges where the system call exists, and otherwise goes through a list of
 * candidates one by one. open_closed_standard_fds has to run before take_status_channel, which
 * needs its answer: once the gaps are filled, fd 1 looks open either way.
 */
#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace presence {
namespace {

// Closes [first, last]; false when the system cannot close a range in one call.
bool close_range_of(unsigned first, unsigned last) {
#if defined(__linux__) && defined(SYS_close_range)
  return ::syscall(SYS_close_range, first, last, 0U) == 0;
#else
  (void)first;
  (void)last;
  return false;
#endif
}

}  // namespace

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
    // The entries "." and ".." fail the number test; the listing's own descriptor is left to
    // closedir.
    if (end != entry->d_name && *end == '\0' && fd >= first && fd != ::dirfd(listing))
      found.push_back(static_cast<int>(fd));
  }
  ::closedir(listing);
  return found;
}

void close_descriptors_except(int first, std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  // The gaps between kept descriptors, each closed in one call where the system can.
  bool ranges_closed = true;
  unsigned from = static_cast<unsigned>(first);
  // With first 3 and keep {5, 6, 9}, this closes 3-4 and 7-8, and the call after the loop closes
  // 10 upwards.
  for (const int fd : keep) {
    if (fd < first) continue;
    if (static_cast<unsigned>(fd) > from)
      ranges_closed = ranges_closed && close_range_of(from, static_cast<unsigned>(fd) - 1);
    from = static_cast<unsigned>(fd) + 1;
  }
  if (ranges_closed && close_range_of(from, UINT_MAX)) return;
  // One failed range call is enough to get here; the list is complete before the first close, so
  // closing cannot disturb the directory walk.
  for (const int fd : open_descriptors_from(first))
    if (!std::binary_search(keep.begin(), keep.end(), fd)) ::close(fd);
}

void close_inherited_descriptors() { close_descriptors_except(STDERR_FILENO + 1, {}); }

bool open_closed_standard_fds(bool& stdout_was_closed) {
  stdout_was_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdout_was_closed = true;
    // open returns the lowest free number, and lower slots were dealt with in earlier passes, so
    // this is normally fd itself.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return false;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  return true;
}

int take_status_channel(bool stdout_was_closed) {
  if (stdout_was_closed) return -1;
  // The copy must come before fd 1 is redirected, or it would lead to standard error too.
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return fd;
}

bool write_whole(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace presence
