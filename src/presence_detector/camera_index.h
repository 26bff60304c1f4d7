#pragma once

#include <optional>
#include <string>

namespace presence {

// A camera index argument: base 10, an optional sign, leading zeros and ASCII
// white space around it allowed, within the range of int. Anything else gives
// nothing.
std::optional<int> parse_camera_index(const std::string& text);

}  // namespace presence
