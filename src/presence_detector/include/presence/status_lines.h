#pragma once

#include <functional>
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

// Writes status lines to the host, each whole and flushed before the call
// returns. Throws StatusLineError when a line cannot be written. A descriptor
// that the host left non-blocking is waited on until it takes more. An
// interrupt ends a write that waits (or has yet to begin) with Interrupted,
// even when part of the line has gone.
class StatusWriter {
 public:
  // `interrupted` tells whether an interrupt has arrived; empty: the process's own flag.
  explicit StatusWriter(int fd, std::function<bool()> interrupted = {});
  void info(const std::string& text) { send(info_line(text)); }
  void error(const std::string& text) { send(error_line(text)); }
  void score(double score, bool present) { send(score_line(score, present)); }
  int fd() const { return fd_; }
  // The info line only if it can be written at once, whole, without waiting
  // (for the last line of an interrupted run); false when it was dropped.
  bool try_info(const std::string& text);

 private:
  void send(const std::string& line);
  int fd_;
  std::function<bool()> interrupted_;
  // A line was cut off by an interrupt: nothing more may follow it, or the
  // host would read the two as one garbled line.
  bool line_cut_off_ = false;
};

}  // namespace presence
