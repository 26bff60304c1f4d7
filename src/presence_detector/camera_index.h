#pragma once

#include <optional>
#include <string>

namespace presence {

// The camera index argument read: base 10, an optional sign, leading zeros
// and ASCII white space around it allowed, within the range of int.
struct CameraIndexArgument {
  std::optional<int> index;  // the index, when the argument is one
  // Otherwise what is wrong with it, to follow the argument in a diagnostic:
  // "is not an integer", or "is an integer out of range (...)".
  std::string problem;
};

CameraIndexArgument parse_camera_index(const std::string& text);

}  // namespace presence
