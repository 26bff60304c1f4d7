#pragma once

#include <vector>

namespace posix {

// True unless `fd` is closed (EBADF).
bool is_open(int fd);

void set_close_on_exec(int fd);

// `fd` moved above the standard descriptors (which a host may have left
// closed, so that pipe() and open() hand them out) and close-on-exec; the
// original closed. -1 on failure, with `fd` closed as well.
int move_above_standard(int fd);

// A pipe, or a socket pair, whose ends are both above the standard
// descriptors and close-on-exec (no pipe2 on older macOS; with no thread
// running that forks, nothing can start between the steps). False: nothing open.
bool make_pipe(int ends[2]);
bool make_socket_pair(int ends[2]);

// Points `fd` at /dev/null; false when /dev/null cannot be opened.
bool point_at_null(int fd);

// Closes every descriptor from `first` up, except those in `keep`: a range at
// a time where the system can (Linux's close_range), else each open one.
void close_descriptors_except(int first, std::vector<int> keep);

// The descriptors this process has open from `first` up, as /dev/fd lists
// them (the listing's own excluded); without the listing, every number below
// the limit. What is closed one at a time where no range can be.
std::vector<int> open_descriptors_from(int first);

// Owns one descriptor: closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace posix
