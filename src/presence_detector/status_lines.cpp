#include "status_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "interrupt.h"
#include "json_text.h"
#include "posix/errors.h"
#include "posix/io.h"

namespace presence {

double round_to_hundredths(double value) {
  // printf rounds from the exact binary value, ties to even, so the decimal
  // it gives is the correctly rounded one; reading it back gives its double.
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.2f", value);
  // A double too wide for the buffer (|value| >= 1e61) is a whole number: nothing to round.
  if (length < 0 || length >= static_cast<int>(sizeof text)) return value;
  return std::strtod(text, nullptr);
}

std::string format_score(double score) {
  char text[320];  // the widest double, -1.8e308, takes 313 characters with two decimals
  const int length = std::snprintf(text, sizeof text, "%.2f", score);
  if (length < 0 || length >= static_cast<int>(sizeof text)) throw std::runtime_error("cannot format a score");
  std::string digits = text;
  if (digits.back() == '0') digits.pop_back();  // "12.50" -> "12.5", "100.00" -> "100.0"
  return digits;
}

std::string info_line(const std::string& text) {
  std::string line = "{\"info\": ";
  text::append_json_string(line, text);
  return line + "}\n";
}

std::string error_line(const std::string& text) {
  std::string line = "{\"error\": ";
  text::append_json_string(line, text);
  return line + "}\n";
}

std::string score_line(double score, bool present) {
  return "{\"score\": " + format_score(score) + ", \"present\": " + (present ? "true" : "false") + "}\n";
}

StatusWriter::StatusWriter(int fd, std::function<bool()> interrupted)
    : fd_(fd), interrupted_(interrupted ? std::move(interrupted) : std::function<bool()>(interrupt_requested)) {}

void StatusWriter::send(const std::string& line) {
  if (line_cut_off_) throw StatusLineError("cannot write a status line: an earlier one was cut off");
  // Asked before every write, not only after EINTR: an interrupt that came
  // just before a write began would not end it.
  const posix::WriteResult result =
      posix::write_whole(fd_, line.data(), line.size(), posix::WhenFull::kWait, [this] { return !interrupted_(); });
  if (result.whole()) return;
  if (result.end == posix::WriteResult::End::kStopped) {
    line_cut_off_ = result.written > 0;
    throw Interrupted();
  }
  throw StatusLineError(posix::failure("cannot write a status line", result.error));
}

bool StatusWriter::try_info(const std::string& text) {
  if (line_cut_off_) return false;
  const std::string line = info_line(text);
  struct pollfd p {
    fd_, POLLOUT, 0
  };
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  // A line this short goes into a pipe whole or not at all.
  return posix::write_some(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

}  // namespace presence
