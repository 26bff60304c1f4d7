#pragma once

#include <chrono>
#include <string>

// Fills the pipe behind a non-blocking writing end until it takes no more,
// with `filler` bytes: pieces of 512 bytes (the smallest PIPE_BUF of the
// supported systems, so each goes in whole or not at all), then what room is
// left byte by byte.
void fill_pipe(int fd, char filler);

// A pipe that a test holds as the host would, both ends close-on-exec; or,
// as some hosts give, a socket pair (the first end read, the second written),
// with a send buffer of `socket_buffer` bytes when that is more than 0.
class TestPipe {
 public:
  enum class Kind { kPipe, kSocket };
  explicit TestPipe(Kind kind = Kind::kPipe, int socket_buffer = 0);
  ~TestPipe();
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;
  TestPipe(TestPipe&&) = delete;
  TestPipe& operator=(TestPipe&&) = delete;

  int reader() const { return ends_[0]; }
  int writer() const { return ends_[1]; }
  void close_reader();
  void close_writer();
  // The writing end passes to the programs the test starts.
  void let_children_inherit_writer();
  // Fills it with '.' until it takes no more, leaving the writing end's flags as they were.
  void fill();
  // Everything until every writing end has closed, or `timeout` passes.
  std::string read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What came after the filler, until every writing end has closed (the test's own is closed here).
  std::string text_after_filler();
  // Whether every writing end has closed within `timeout`, without reading what the pipe holds.
  bool writers_gone_within(std::chrono::milliseconds timeout);

 private:
  int ends_[2] = {-1, -1};
};
