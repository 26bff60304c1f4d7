#include "status_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json_text.h"

namespace presence {

double round_to_hundredths(double value) {
  // printf rounds from the exact binary value, ties to even, so the decimal
  // it gives is the correctly rounded one; reading it back gives its double.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::strtod(text, nullptr);
}

std::string format_score(double score) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", score);
  std::string digits = text;
  if (digits.back() == '0') digits.pop_back();  // "12.50" -> "12.5", "100.00" -> "100.0"
  return digits;
}

std::string info_line(const std::string& text) {
  std::string line = "{\"info\": ";
  append_json_string(line, text);
  return line + "}\n";
}

std::string error_line(const std::string& text) {
  std::string line = "{\"error\": ";
  append_json_string(line, text);
  return line + "}\n";
}

std::string score_line(double score, bool present) {
  return "{\"score\": " + format_score(score) + ", \"present\": " + (present ? "true" : "false") + "}\n";
}

void StatusWriter::send(const std::string& line) const {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw StatusLineError(std::string("cannot write a status line: ") + std::strerror(n < 0 ? errno : EIO));
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace presence
