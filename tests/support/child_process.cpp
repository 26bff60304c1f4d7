/*
 * Starts a program with its standard output and standard error on pipes and lets a test read its
 * lines, signal it and collect how it ended. The constructor settles the environment, arguments
 * and descriptors before the child starts, then keeps only the reading ends, plus a spare writer
 * if asked. Output lines pass through a buffer that survives between reads, while standard error
 * is gathered during the wait. That wait does not read standard output, so a child that writes
 * more than the pipe holds needs its lines read first, or it blocks until the timeout kills it.
 */
#include "child_process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "posix/fds.h"
#include "posix/helper.h"
#include "posix/io.h"
#include "test_pipe.h"

extern char** environ;

namespace {

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

// Never negative, because poll takes a negative timeout as "wait for ever".
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void make_cloexec_pipe(int fds[2]) {
  if (!posix::make_pipe(fds)) throw std::runtime_error("pipe failed");
}

// A pipe made as a FIFO, so that the host can also hold a writing end that is
// non-blocking on its own (a separate open file description), while the
// child's end stays blocking.
void make_fifo_pipe(int fds[2], int& nonblocking_writer) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/child-stdout-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  const std::string path = std::string(dir) + "/stdout";
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  fds[0] = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a reader first, so no open below waits
  fds[1] = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  nonblocking_writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // The open descriptors keep the FIFO alive without its name. Removing it before the check below
  // means a failed open leaves nothing behind in /tmp.
  unlink(path.c_str());
  rmdir(dir);
  if (fds[0] < 0 || fds[1] < 0 || nonblocking_writer < 0) throw std::runtime_error("cannot open the FIFO");
  // Non-blocking mode served only to open the reader without a writer; later reads should wait for
  // data.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  int out[2], err[2];
  if (options.stdout_fillable)
    make_fifo_pipe(out, stdout_writer_);
  else
    make_cloexec_pipe(out);
  make_cloexec_pipe(err);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    // Inherited variables that set_env replaces are left out here, so that no name appears twice
    // in the child's environment.
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool drop = options.set_env.count(key) > 0;
    for (const auto& name : options.unset_env) drop = drop || name == key;
    if (!drop) env_strings.push_back(entry);
  }
  for (const auto& [key, value] : options.set_env) env_strings.push_back(std::string(key).append("=").append(value));
  env_strings = with_sanitizer_settings(std::move(env_strings), options.sanitizer_platform);
  std::vector<char*> env_ptrs, arg_ptrs;
  // These pointers lead into env_strings, which must not grow or change from here until execve has
  // used them.
  for (auto& s : env_strings) env_ptrs.push_back(s.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& s : args) arg_ptrs.push_back(s.data());
  arg_ptrs.push_back(nullptr);

  // Non-blocking mode lets the filling stop at a full pipe instead of hanging. The flags belong to
  // the open file description the child will share, so they are restored before it starts and its
  // own writes block.
  if (options.stdout_full) {
    const int flags = fcntl(out[1], F_GETFL);
    fcntl(out[1], F_SETFL, flags | O_NONBLOCK);
    fill_pipe(out[1], '\n');
    fcntl(out[1], F_SETFL, flags);
  }
  if (options.stdout_nonblocking) fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
  // With no reader left, the child's first write raises SIGPIPE, or fails with EPIPE if it ignores
  // that signal. The -1 makes read_line report the end at once.
  if (options.stdout_unread) {
    close(out[0]);
    out[0] = -1;
  }
  // Opened without O_CREAT, so the file must already exist. The output then goes there and the
  // pipe carries no lines.
  const posix::UniqueFd stdout_file(
      options.stdout_path.empty() ? -1 : open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!options.stdout_path.empty() && stdout_file.get() < 0) throw std::runtime_error("cannot open stdout_path");
  posix::HelperSetup setup;
  setup.standard = {posix::HelperSetup::kInherit, stdout_file.get() >= 0 ? stdout_file.get() : out[1],
                    options.stderr_fd >= 0 ? options.stderr_fd : err[1]};
  // Applied after the redirections above, so closing a descriptor wins over them.
  for (const int fd : options.closed_fds) setup.standard.at(static_cast<size_t>(fd)) = posix::HelperSetup::kClosed;
  // Ignored signals stay ignored across exec, so without this the child could inherit the test
  // runner's settings.
  setup.default_signals = {SIGPIPE, SIGINT, SIGTERM, SIGHUP};
  setup.ignored_signals = options.ignored_signals;
  setup.blocked_signals = options.blocked_signals;
  // The path is used as given, with no search through PATH. If execve fails, _exit ends the child
  // with 127, without running the parent's exit handlers or flushing its copied stdio buffers.
  pid_ = posix::start_helper(setup, [&] {
    if (options.before_exec) options.before_exec();
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  });
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // While the parent held these writing ends, its reads would never meet the end of file.
  close(out[1]);
  close(err[1]);
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
}

// A child that was never waited for is killed and reaped here, so a test that fails early leaves
// no process behind.
ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stderr_fd_ >= 0) close(stderr_fd_);
  if (stdout_writer_ >= 0) close(stdout_writer_);
}

// Returns nothing both on timeout and at the end of output. After reading "a\nb\nc" it returns
// "a", the next call returns "b" from the buffer, and "c" comes only once the pipe ends; on a
// timeout it stays buffered.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    struct pollfd p {
      stdout_fd_, POLLIN, 0
    };
    // Even with no time left, poll reports data that is already there, so waiting lines are still
    // delivered after the deadline.
    const int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      close(stdout_fd_);
      stdout_fd_ = -1;
      if (!pending_.empty()) {
        std::string rest;
        rest.swap(pending_);
        return rest;  // a last line without its line feed
      }
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// The timeout covers all lines together, not each one; when it runs out, the lines read so far are
// returned.
std::vector<std::string> ChildProcess::read_all_lines(std::chrono::milliseconds timeout) {
  const auto deadline = deadline_after(timeout);
  std::vector<std::string> lines;
  while (auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)))) lines.push_back(*line);
  return lines;
}

void ChildProcess::close_stdout() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

// Works once per child. The spare writer must be closed afterwards, because while it is open the
// reader sees no end of file even after the child has ended.
void ChildProcess::fill_stdout() {
  if (stdout_writer_ < 0) throw std::logic_error("fill_stdout needs stdout_fillable");
  fill_pipe(stdout_writer_, '\n');
  close(stdout_writer_);
  stdout_writer_ = -1;
}

void ChildProcess::send_signal(int signal) { kill(pid_, signal); }

double ChildProcess::Exit::cpu_seconds() const {
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Closes the descriptor at the end of the stream or on an error; the -1 is what ends the draining
// loop in wait.
void ChildProcess::read_stderr_once() {
  char buffer[4096];
  const ssize_t n = posix::read_some(stderr_fd_, buffer, sizeof buffer);
  if (n > 0) {
    stderr_.append(buffer, static_cast<size_t>(n));
    return;
  }
  close(stderr_fd_);
  stderr_fd_ = -1;
}

// Past the timeout the child is killed, which shows in the result as exited false and code 9,
// SIGKILL. Uses wait4 because it also reports the child's resource usage.
ChildProcess::Exit ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = deadline_after(timeout);
  int status = 0;
  struct rusage usage {};
  for (;;) {
    // Drain standard error so the child never blocks on it.
    if (stderr_fd_ >= 0) {
      struct pollfd p {
        stderr_fd_, POLLIN, 0
      };
      // The 10 ms limit also paces the loop, as the sleep does once standard error has closed.
      if (poll(&p, 1, 10) > 0) read_stderr_once();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) break;
    if (remaining_ms(deadline) == 0) {
      kill(pid_, SIGKILL);
      wait4(pid_, &status, 0, &usage);
      break;
    }
  }
  // The pid may be reused from now on, so the destructor must not signal it. The loop below then
  // collects what the child left in the pipe.
  reaped_ = true;
  while (stderr_fd_ >= 0) read_stderr_once();
  Exit exit;
  exit.usage = usage;
  if (WIFEXITED(status)) {
    exit.exited = true;
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.code = WTERMSIG(status);
  }
  return exit;
}
