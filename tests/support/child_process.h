#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sanitizer_environment.h"

// Runs a program as a host would: standard output and standard error on
// pipes, a chosen environment, and the exit status collected at the end.
class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::string> set_env;  // added or replaced
    std::vector<std::string> unset_env;
    std::string stdout_path;           // when set, standard output goes to this file instead of a pipe
    bool stdout_unread = false;        // a pipe whose reading end is closed before the child starts
    bool stdout_full = false;          // a pipe filled with line feeds: the child's first write blocks until read
    bool stdout_nonblocking = false;   // O_NONBLOCK left on the pipe, as by a careless event loop
    bool stdout_fillable = false;      // keeps a non-blocking writing end for fill_stdout()
    std::vector<int> closed_fds;       // standard descriptors closed before the program starts
    std::vector<int> blocked_signals;  // blocked in the mask the program inherits
    std::vector<int>
        ignored_signals;  // ignored (SIG_IGN) when the program starts; SIGINT, SIGTERM, SIGHUP else default
    int stderr_fd = -1;   // when set, standard error is this descriptor of the caller's, not collected
    std::function<void()> before_exec;  // runs in the child just before the program starts
    // Whose sanitizer settings the child gets on top (sanitizer_environment.h); another
    // platform's only to test them.
    SanitizerPlatform sanitizer_platform = kThisSanitizerPlatform;
  };

  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;

  // The next line of standard output (without its line feed), or nothing on
  // end of file or when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line until the end of standard output.
  std::vector<std::string> read_all_lines(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void close_stdout();
  // Fills the pipe with line feeds, so that the child's next write blocks
  // until the host reads; then gives up its own writing end. Needs
  // stdout_fillable (standard output is then a FIFO).
  void fill_stdout();
  void send_signal(int signal);

  struct Exit {
    bool exited = false;         // false: killed by a signal
    int code = -1;               // exit status, or the signal number
    struct rusage usage {};      // the child's CPU time and peak memory
    double cpu_seconds() const;  // user and system time together
  };
  // Waits for the end (killing the child after `timeout`); collects standard error.
  Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::string& stderr_text() const { return stderr_; }
  pid_t pid() const { return pid_; }

 private:
  // One read of standard error; its end (or a failure) closes it.
  void read_stderr_once();
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int stdout_writer_ = -1;
  std::string pending_;
  std::string stderr_;
  bool reaped_ = false;
};
