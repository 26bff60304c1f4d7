#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace presence {

// Makes standard error unable to hold up this process, whoever writes to it
// (our diagnostics, a library's log, a decoder's warnings, the sanitizers).
//
// A relay process, forked here, copies a private pipe to the standard error
// inherited from the host, waiting as long as the host makes it wait; fd 2
// becomes the pipe's writing end, non-blocking and ours alone. A host that
// never reads, or reads late, then costs at most the diagnostics that do not
// fit in the pipe: never a late status line, a missed stop or a hung exit. The
// host's own file description is never changed (a non-blocking flag set on it
// would reach the host and its other children).
//
// The relay writes each line of up to kLongestWholeLine bytes in one write,
// on every system, so that a host reading standard output and standard error
// from one pipe gets no line cut by another (a pipe takes a write whole up to
// its PIPE_BUF, 4096 bytes on Linux and 512 on macOS, and beyond that
// whenever it has room). A longer line goes in pieces of the pipe's unit. A
// host's standard error that is full, non-blocking or interrupted is waited
// on; the relay stops only when it is gone for good (closed, say). It drains
// what is left when this process ends, then exits; if the host still does not
// take it within kRelayDrainMilliseconds of that end, it gives up. It ignores the
// interrupting signals a terminal or host sends to the whole process group, so
// that it outlives the detector's clean-up, and holds no descriptor but its
// pipe and the host's standard error. It is this process's child: one that
// ends early (the host closed its end) waits as a zombie, one process entry,
// until this process ends and whoever inherits it reaps it.
//
// Call at the very start of main, once close_inherited_descriptors() has run
// and before the process starts a thread or anything writes to fd 2. Returns
// the relay's process ID; -1 when fd 2 is closed (the program opens it on
// /dev/null later, which never blocks), or when no pipe or process could be
// made (standard error then stays as the host gave it: dropping every
// diagnostic would hide the very failure that needed one).
// `pipe_unit`: what the host's pipe takes whole whatever its room (the
// system's PIPE_BUF; the tests give other systems' values).
constexpr size_t kLongestWholeLine = 4096;
constexpr int kRelayDrainMilliseconds = 2000;
pid_t relay_standard_error(size_t pipe_unit = PIPE_BUF);

// Lets the relay pass on what is left before this process ends, so that a
// host reading standard error after the exit status (a wrapper that then
// writes its own lines, say) has every diagnostic first and in order: closes
// this process's ends of the relay's pipe (fd 1 points there too) and waits
// for the relay to end, at most kRelayFinishMilliseconds, so that a host that
// never reads standard error cannot hold up the exit. Nothing written to fd 1
// or 2 afterwards is kept. A relay of -1 is none: nothing to do.
constexpr int kRelayFinishMilliseconds = 100;
void finish_standard_error_relay(pid_t relay);

// Runs `call` with fd 2 pointed at a private pipe and returns what was
// written there meanwhile (by a library that writes to fd 2 directly, past
// every log setting), so that the caller decides what of it to say. The pipe
// is non-blocking: what does not fit in it is dropped, and the call never
// waits on it. Fd 2 is put back however `call` ends; when no pipe can be
// made, `call` runs with fd 2 as it is, and nothing is returned.
std::string capture_standard_error(const std::function<void()>& call);

// The relay for the life of main: started when made, finished when it goes
// out of scope, on every return from main.
class StandardErrorRelay {
 public:
  StandardErrorRelay() : pid_(relay_standard_error()) {}
  ~StandardErrorRelay() { finish_standard_error_relay(pid_); }
  StandardErrorRelay(const StandardErrorRelay&) = delete;
  StandardErrorRelay& operator=(const StandardErrorRelay&) = delete;
  StandardErrorRelay(StandardErrorRelay&&) = delete;
  StandardErrorRelay& operator=(StandardErrorRelay&&) = delete;

 private:
  pid_t pid_;
};

}  // namespace presence
