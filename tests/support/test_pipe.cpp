/*
 * Gives tests a pipe or socket pair and ways to fill it, drain it and see its writers go. The two
 * descriptors in ends_ are the only state, and -1 marks an end already closed. Reading stops at
 * end of file, which comes only once every copy of the writing end is closed, so text_after_filler
 * closes the test's own copy before it reads.
 */
#include "test_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "posix/fds.h"

void fill_pipe(int fd, char filler) {
  const std::string piece(512, filler);
  for (const size_t size : {piece.size(), size_t{1}})
    while (::write(fd, piece.data(), size) > 0) {
    }
}

TestPipe::TestPipe(Kind kind, int socket_buffer) {
  if (!(kind == Kind::kPipe ? posix::make_pipe(ends_) : posix::make_socket_pair(ends_)))
    throw std::runtime_error("cannot make a pipe");
  if (kind == Kind::kSocket && socket_buffer > 0)
    (void)::setsockopt(ends_[1], SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
}

TestPipe::~TestPipe() {
  close_reader();
  close_writer();
}

void TestPipe::close_reader() {
  if (ends_[0] >= 0) ::close(ends_[0]);
  // The -1 lets the destructor follow an explicit close without closing a number that may since
  // belong to another descriptor.
  ends_[0] = -1;
}

void TestPipe::close_writer() {
  if (ends_[1] >= 0) ::close(ends_[1]);
  ends_[1] = -1;
}

void TestPipe::let_children_inherit_writer() { (void)::fcntl(ends_[1], F_SETFD, 0); }

void TestPipe::fill() {
  // O_NONBLOCK belongs to the open file description, which inherited copies share, so the old
  // flags must come back after the fill.
  const int flags = ::fcntl(ends_[1], F_GETFL);
  (void)::fcntl(ends_[1], F_SETFL, flags | O_NONBLOCK);
  fill_pipe(ends_[1], '.');
  (void)::fcntl(ends_[1], F_SETFL, flags);
}

std::string TestPipe::read_to_end(std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{ends_[0], POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop look at the deadline again while nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(ends_[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::string TestPipe::text_after_filler() {
  close_writer();
  const std::string text = read_to_end();
  // Only leading dots go: "...ab.c" gives "ab.c". Text that itself starts with a dot would lose
  // it.
  const size_t start = text.find_first_not_of('.');
  return start == std::string::npos ? "" : text.substr(start);
}

bool TestPipe::writers_gone_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The check comes before the clock, so even a zero timeout looks once.
  do {
    pollfd p{ends_[0], POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}
