#pragma once

namespace presence {

// Closes every descriptor above standard error, so that nothing the host let
// the process inherit (a socket, a file open for writing) stays usable.
void close_inherited_descriptors();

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

}  // namespace presence
