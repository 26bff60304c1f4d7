/*
 * Escapes text byte by byte, so a two-byte UTF-8 character comes out as two \x escapes.
 */
#include "terminal_text.h"

namespace text {

std::string printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char ch : text) {
    // Unsigned, so that c >> 4 cannot be a negative index.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      shown += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      shown += ch;
    } else {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0xF];
    }
  }
  return shown;
}

}  // namespace text
