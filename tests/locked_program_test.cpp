// The lock as a freshly executed program meets it: lock_probe locks itself, as
// the detector does after start-up, and makes one attempt. On macOS this is
// the Seatbelt profile's only test; on Linux it repeats a few of
// process_lock_test's cases through exec. Each attempt is made unlocked
// first, so that a refusal can only be the lock's.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "child_process.h"
#include "posix/fds.h"
#include "temp_dir.h"

namespace {

constexpr int kWorks = 0;
constexpr int kRefused = -1;  // EPERM or EACCES: the sandbox's refusal

struct Probe {
  int exit_code = -1;
  std::string output;
  std::string errors;
};

// A socket listening on the loopback address, on a port the system picks.
class LoopbackListener {
 public:
  LoopbackListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int fd = socket_.get();
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }

 private:
  posix::UniqueFd socket_{socket(AF_INET, SOCK_STREAM, 0)};
  int port_ = 0;
};

// Adds to a sanitizer's options as this test was given them.
void add_option(ChildProcess::Options& options, const std::string& variable, const std::string& option) {
  const char* given = std::getenv(variable.c_str());
  options.set_env[variable] = (given && *given ? std::string(given) + ":" : "") + option;
}

// Runs the probe in a directory holding the stop signal file and one other file.
Probe run_probe(bool locked, const std::string& attempt, int port) {
  TempDir dir("presence-probe");
  std::ofstream(dir.path() + "/presence_detector.stop") << "";
  std::ofstream(dir.path() + "/other") << "x";
  ChildProcess::Options options;
  // A locked process can start no symbolizer and no leak checker.
  add_option(options, "ASAN_OPTIONS", "detect_leaks=0");
  add_option(options, "UBSAN_OPTIONS", "suppressions=" + std::string(PD_SOURCE_DIR) + "/tests/locked-run.supp");
  ChildProcess child({PD_LOCK_PROBE_BIN, locked ? "locked" : "unlocked", attempt, dir.path(), std::to_string(port)},
                     options);
  Probe probe;
  for (const std::string& line : child.read_all_lines()) probe.output += line;
  const ChildProcess::Exit exit = child.wait();
  probe.exit_code = exit.exited ? exit.code : -1;
  probe.errors = child.stderr_text();
  return probe;
}

bool matches(const std::string& output, int expected) {
  const auto result = [](int error) { return "result " + std::to_string(error); };
  if (expected == kRefused) return output == result(EPERM) || output == result(EACCES);
  return output == result(expected);
}

TEST(LockedProgram, RefusesFilesSocketsProgramsAndRemovalsAndItsRemoverRemovesTheStopFile) {
  LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const struct {
    const char* attempt;
    int expected;
  } attempts[] = {
      {"create", kRefused},       {"connect", kRefused},     {"spawn", kRefused},
      {"unlink-other", kRefused}, {"unlink-stop", kRefused},  // the locked process itself removes nothing
      {"remover", kWorks},                                    // the stop file remover, started before the lock, does
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.attempt);
    const Probe unlocked = run_probe(false, a.attempt, listener.port());
    ASSERT_EQ(unlocked.exit_code, 0) << unlocked.errors;
    EXPECT_EQ(unlocked.output, "result 0") << "the attempt fails even without the lock";
    const Probe locked = run_probe(true, a.attempt, listener.port());
    ASSERT_EQ(locked.exit_code, 0) << locked.errors;
    EXPECT_TRUE(matches(locked.output, a.expected)) << locked.output << "\n" << locked.errors;
  }
}

}  // namespace
