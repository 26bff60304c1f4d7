#pragma once

#include <cstddef>
#include <vector>

namespace presence {

// Closes every descriptor above standard error, so that nothing the host let
// the process inherit (a socket, a file open for writing) stays usable.
void close_inherited_descriptors();

// Closes every descriptor from `first` up, except those in `keep`: a range at
// a time where the system can (Linux's close_range), else each open one.
void close_descriptors_except(int first, std::vector<int> keep);

// The descriptors this process has open from `first` up, as /dev/fd lists
// them (the listing's own excluded); without the listing, every number below
// the limit. What is closed one at a time where no range can be.
std::vector<int> open_descriptors_from(int first);

// Any of fds 0-2 that the host left closed is opened on /dev/null, so that
// no file opened later (the camera, a video) takes its number and receives
// what is meant for standard output or standard error. Returns false when
// /dev/null cannot be opened.
bool open_closed_standard_fds(bool& stdout_was_closed);

// Status lines get a private copy of standard output, and fd 1 itself is
// pointed at standard error, so that nothing a library prints can reach the
// host. A standard output that the host closed gives no channel (-1): the
// first status line fails.
int take_status_channel(bool stdout_was_closed);

// Writes all `size` bytes, going on after a signal; false as soon as the
// descriptor takes no more (closed at the other end, full, or non-blocking
// and without room): what is left is dropped.
bool write_whole(int fd, const void* data, size_t size);

}  // namespace presence
