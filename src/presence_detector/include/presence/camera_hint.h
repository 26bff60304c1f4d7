#pragma once

#include <string>

namespace presence {

// What a user can do about a camera that did not open, in one line for
// standard error. Linux: which video devices exist under `device_dir`, or
// that the one asked for cannot be opened by this user, with its group (the
// usual fix is membership of that group, 'video'), or that it is there and
// open to this user yet refused (in use, not a capture device). macOS: the
// camera permission of the application that started the detector.
std::string camera_open_hint(int camera_index, const std::string& device_dir = "/dev");

}  // namespace presence
