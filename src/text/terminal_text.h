#pragma once

#include <string>

namespace text {

// Text from outside (an argument, a path) as it may be shown on a terminal:
// every byte outside printable ASCII (control characters and escape sequences
// above all) as \xHH, and the backslash doubled, so that nothing it holds can
// pass for an escape or move the cursor.
std::string printable(const std::string& text);

}  // namespace text
