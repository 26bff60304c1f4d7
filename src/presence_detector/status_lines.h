#pragma once

#include <stdexcept>
#include <string>

namespace presence {

// A status line could not be written (the host closed its end, the device is full...).
class StatusLineError : public std::runtime_error {
 public:
  explicit StatusLineError(const std::string& message) : std::runtime_error(message) {}
};

// Rounds to the nearest hundredth from the double's exact value, exact halves
// to the even hundredth.
double round_to_hundredths(double value);

// A score already rounded to hundredths, in its shortest form that reads back
// the same, always with a decimal point and never an exponent: 100.0, 66.67, 12.5, 0.0.
std::string format_score(double score);

std::string info_line(const std::string& text);
std::string error_line(const std::string& text);
std::string score_line(double score, bool present);

// Writes status lines to the host, each whole in one write and so flushed
// before the call returns. Throws StatusLineError when a line cannot be written.
class StatusWriter {
 public:
  explicit StatusWriter(int fd) : fd_(fd) {}
  void info(const std::string& text) const { send(info_line(text)); }
  void error(const std::string& text) const { send(error_line(text)); }
  void score(double score, bool present) const { send(score_line(score, present)); }
  int fd() const { return fd_; }

 private:
  void send(const std::string& line) const;
  int fd_;
};

}  // namespace presence
