#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends `text` as a JSON string literal, quotes included. Quote, backslash
// and control characters are escaped; valid UTF-8 passes through unchanged and
// each byte that is not part of valid UTF-8 becomes U+FFFD, so the result is
// always valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace text
