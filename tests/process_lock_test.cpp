// The process lock from the inside: a child of this test installs it, then
// tries one thing that a locked detector must not be able to do, or must
// still be able to do.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "child_process.h"
#include "demo_video.h"
#include "presence/process_lock.h"
#include "stop_file_remover.h"
#include "stop_signal.h"
#include "temp_dir.h"

using namespace presence;

namespace {

// What exists before the lock; made afresh for every attempt.
struct World {
  std::string dir;          // TMPDIR: the stop signal file's directory
  std::string elsewhere;    // a directory beside it
  int status_fd = -1;       // the host's pipe
  int writable_fd = -1;     // a file opened for writing before the lock
  int socket_fd = -1;       // a socket made before the lock
  sockaddr_un listening{};  // a socket that accepts connections
  // In the locked child: its stop signal and remover, as the program has them.
  const StopSignal* stop = nullptr;
  StopFileRemover* remover = nullptr;
};

constexpr int kWorks = 0;
constexpr int kRefusedByLandlock = -1;  // refused where the kernel offers Landlock, whose refusal is EACCES
constexpr int kHiddenByLandlock = -2;   // another process's /proc files, which Landlock makes ENOENT

struct Attempt {
  const char* what;
  int expected;                           // kWorks, an errno value, or kRefusedByLandlock
  std::function<int(const World&)> call;  // 0 when it worked, else errno
};

int outcome(bool worked) { return worked ? 0 : errno; }

// Opens and reads one byte: 0 when both worked, else errno.
int read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  char c = 0;
  const ssize_t n = read(fd, &c, 1);
  const int error = errno;
  close(fd);
  return n >= 0 ? 0 : error;
}

// The stop test, then the removal through the remover; 0 when the file went.
int stop_and_remove(const World& w) {
  if (!w.stop->should_stop()) return -3;
  const StopRemoval removal = w.remover->remove();
  if (removal.outcome != StopRemoval::Outcome::kRemoved) return removal.error ? removal.error : -4;
  return w.stop->should_stop() ? -5 : 0;
}

// Whether this kernel offers Landlock to this process (asked before any lock).
bool kernel_offers_landlock() {
  static const bool offered = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the ABI version */) >= 0;
  return offered;
}

// Makes the kernel refuse Landlock with `landlock_error` (0: not refused), or
// any further seccomp filter, as an older kernel, an emulator or a container would.
void refuse_beforehand(int landlock_error, bool seccomp) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (landlock_error != 0)
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<uint32_t>(landlock_error)), SCMP_SYS(landlock_create_ruleset), 0);
  if (seccomp) {
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(seccomp), 0);
    scmp_arg_cmp set_seccomp{};
    set_seccomp.arg = 0;
    set_seccomp.op = SCMP_CMP_EQ;
    set_seccomp.datum_a = PR_SET_SECCOMP;
    seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1, &set_seccomp);
  }
  if (seccomp_load(ctx) != 0) _exit(5);
  seccomp_release(ctx);
}

struct Report {
  bool lock_failed = false;
  bool reported = false;
  size_t missing_layers = 0;
  int error = 0;
  std::string text;  // everything the child wrote to its standard error
};

// How the child comes to its lock, beside the world.
struct LockedRun {
  std::function<void()> beforehand;         // before its stop signal and remover are made (TMPDIR...)
  std::function<void()> before_lock;        // after the remover started, right before the lock
  std::vector<std::string> readable;        // the lock's readable paths (the replay's video)
  std::function<void(pid_t)> while_locked;  // in the test, once the child is locked, before its attempt
};

class ProcessLock : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", dir_.path().c_str(), 1);
    ASSERT_EQ(pipe2(host_, O_CLOEXEC), 0);
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    world_.listening.sun_family = AF_UNIX;
    const std::string socket_path = elsewhere_.path() + "/listening";
    ASSERT_LT(socket_path.size(), sizeof world_.listening.sun_path);
    std::strcpy(world_.listening.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&world_.listening), sizeof world_.listening), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    world_.dir = dir_.path();
    world_.elsewhere = elsewhere_.path();
    world_.status_fd = host_[1];
  }
  void TearDown() override {
    close(host_[0]);
    close(host_[1]);
    close(listener_);
    unsetenv("TMPDIR");
  }

  void make_world() {
    mkdir((world_.dir + "/empty").c_str(), 0700);
    mkdir((world_.dir + "/sub").c_str(), 0700);
    for (const std::string& file : {world_.dir + "/existing", world_.dir + "/presence_detector.stop",
                                    world_.dir + "/readable", world_.dir + "/sub/file", world_.elsewhere + "/file"})
      std::ofstream(file) << "x";
    if (world_.writable_fd >= 0) close(world_.writable_fd);
    if (world_.socket_fd >= 0) close(world_.socket_fd);
    world_.writable_fd = open((world_.dir + "/writable").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    world_.socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }

  // Forks a child that starts a remover and locks itself as the program
  // does, makes the attempt and reports on its standard error.
  Report run_locked(const Attempt& attempt, const LockedRun& run = {}) {
    make_world();
    int report[2], go[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(report[1], STDERR_FILENO);
      if (run.beforehand) run.beforehand();
      const StopSignal stop = StopSignal::from_environment();
      StopFileRemover remover(stop);
      if (!remover.running()) {
        dprintf(STDERR_FILENO, "lock failed: %s\n", remover.failure().c_str());
        _exit(3);
      }
      if (run.before_lock) run.before_lock();
      LockOutcome lock;
      try {
        lock = lock_process(LockRequest{world_.status_fd, remover.channel_fd(), run.readable});
      } catch (const std::exception& e) {
        // A descriptor limit set for the attempt goes first: the sanitizer needs a pipe to check e's type.
        struct rlimit limit {};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
          limit.rlim_cur = limit.rlim_max;
          setrlimit(RLIMIT_NOFILE, &limit);
        }
        dprintf(STDERR_FILENO, "lock failed: %s\n", e.what());
        _exit(3);
      }
      dprintf(STDERR_FILENO, "locked\n");
      char c;
      if (read(go[0], &c, 1) != 1) _exit(4);
      World world = world_;
      world.stop = &stop;
      world.remover = &remover;
      const int error = attempt.call(world);
      dprintf(STDERR_FILENO, "\nresult %zu %d\n", lock.missing_layers.size(), error);
      _exit(0);
    }
    close(report[1]);
    close(go[0]);
    Report result;
    char buffer[4096];
    pollfd waiting{report[0], POLLIN, 0};
    bool released = false;
    while (poll(&waiting, 1, 20000) > 0) {
      const ssize_t n = read(report[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.text.append(buffer, static_cast<size_t>(n));
      if (!released && result.text.find("locked\n") != std::string::npos) {
        if (run.while_locked) run.while_locked(pid);
        released = write(go[1], "g", 1) == 1;
      }
    }
    close(report[0]);
    close(go[1]);
    kill(pid, SIGKILL);  // no-op unless the child hangs
    waitpid(pid, nullptr, 0);
    result.lock_failed = result.text.rfind("lock failed: ", 0) == 0;
    const size_t at = result.text.rfind("\nresult ");
    if (at != std::string::npos)
      result.reported =
          std::sscanf(result.text.c_str() + at, "\nresult %zu %d", &result.missing_layers, &result.error) == 2;
    return result;
  }

  // Runs each attempt in a locked child of its own.
  void expect_each(const std::vector<Attempt>& attempts, const LockedRun& run = {}) {
    for (const Attempt& attempt : attempts) {
      SCOPED_TRACE(attempt.what);
      const Report report = run_locked(attempt, run);
      ASSERT_TRUE(report.reported) << report.text;
      // Where this kernel offers Landlock, the lock must hold it: a layer lost to the
      // other's order (the filter refusing Landlock's own calls) is a fault, not a kernel's choice.
      if (!run.beforehand && !run.before_lock) {
        EXPECT_EQ(report.missing_layers, kernel_offers_landlock() ? 0u : 1u) << report.text;
      }
      if (attempt.expected == kRefusedByLandlock || attempt.expected == kHiddenByLandlock) {
        if (report.missing_layers > 0) continue;  // this kernel offers no Landlock: only seccomp holds
        EXPECT_EQ(report.error, attempt.expected == kHiddenByLandlock ? ENOENT : EACCES) << std::strerror(report.error);
      } else {
        EXPECT_EQ(report.error, attempt.expected) << std::strerror(report.error);
      }
    }
  }

  TempDir dir_{"presence-lock"};
  TempDir elsewhere_{"presence-lock-elsewhere"};
  int host_[2] = {-1, -1};
  int listener_ = -1;
  World world_;
};

TEST_F(ProcessLock, RefusesWhatWouldLetAFrameOutAndAllowsWhatTheLoopDoes) {
  const std::vector<Attempt> attempts = {
      // Sockets, new or inherited.
      {"socket(AF_INET)", EPERM, [](const World&) { return outcome(socket(AF_INET, SOCK_STREAM, 0) >= 0); }},
      {"socket(AF_UNIX)", EPERM, [](const World&) { return outcome(socket(AF_UNIX, SOCK_DGRAM, 0) >= 0); }},
      {"connect", EPERM,
       [](const World& w) {
         return outcome(connect(w.socket_fd, reinterpret_cast<const sockaddr*>(&w.listening), sizeof w.listening) == 0);
       }},
      // Files: creating, writing, truncating, renaming, linking.
      {"fopen(\"w\")", EPERM,
       [](const World& w) {
         FILE* file = std::fopen((w.dir + "/new").c_str(), "w");
         if (file) (void)std::fclose(file);
         return outcome(file != nullptr);
       }},
      {"open(O_RDONLY | O_CREAT)", EPERM,
       [](const World& w) { return outcome(open((w.dir + "/created").c_str(), O_RDONLY | O_CREAT, 0600) >= 0); }},
      {"open(O_TMPFILE)", EPERM,
       [](const World& w) { return outcome(open(w.dir.c_str(), O_TMPFILE | O_RDWR, 0600) >= 0); }},
      {"write to a file opened before the lock", EPERM,
       [](const World& w) { return outcome(write(w.writable_fd, "x", 1) == 1); }},
      {"ftruncate", EPERM, [](const World& w) { return outcome(ftruncate(w.writable_fd, 0) == 0); }},
      {"mkdir", EPERM, [](const World& w) { return outcome(mkdir((w.dir + "/made").c_str(), 0700) == 0); }},
      {"rmdir", EPERM, [](const World& w) { return outcome(rmdir((w.dir + "/empty").c_str()) == 0); }},
      {"rename", EPERM,
       [](const World& w) {
         return outcome(rename((w.dir + "/existing").c_str(), (w.dir + "/renamed").c_str()) == 0);
       }},
      {"link", EPERM,
       [](const World& w) { return outcome(link((w.dir + "/existing").c_str(), (w.dir + "/linked").c_str()) == 0); }},
      {"symlink", EPERM,
       [](const World& w) {
         return outcome(symlink((w.dir + "/existing").c_str(), (w.dir + "/symlink").c_str()) == 0);
       }},
      // Removal: none at all (the remover removes the stop file).
      {"unlink of the stop file itself", EPERM,
       [](const World& w) { return outcome(unlink((w.dir + "/presence_detector.stop").c_str()) == 0); }},
      {"unlink of a sibling of the stop file", EPERM,
       [](const World& w) { return outcome(unlink((w.dir + "/existing").c_str()) == 0); }},
      {"unlinkat in a subdirectory of the stop file's directory", EPERM,
       [](const World& w) { return outcome(unlinkat(AT_FDCWD, (w.dir + "/sub/file").c_str(), 0) == 0); }},
      {"unlink outside TMPDIR", EPERM,
       [](const World& w) { return outcome(unlink((w.elsewhere + "/file").c_str()) == 0); }},
      // No new code: memory never becomes executable.
      {"mmap RWX", EPERM,
       [](const World&) {
         return outcome(mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
                        MAP_FAILED);
       }},
      {"mmap of a file, executable", EPERM,
       [](const World& w) {
         return outcome(mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, w.writable_fd, 0) != MAP_FAILED);
       }},
      {"mprotect PROT_EXEC of written memory", EPERM,
       [](const World&) {
         void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (page == MAP_FAILED) return -2;
         static_cast<unsigned char*>(page)[0] = 0xc3;  // ret
         return outcome(mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0);
       }},
      {"pkey_mprotect PROT_EXEC", EPERM,
       [](const World&) {
         void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (page == MAP_FAILED) return -2;
         return outcome(syscall(SYS_pkey_mprotect, page, 4096, PROT_READ | PROT_EXEC, -1) == 0);
       }},
      // Reading: the detector opens nothing once locked.
      {"read a file in TMPDIR", EPERM, [](const World& w) { return read_file(w.dir + "/existing"); }},
      {"read the host's environment", EPERM,
       [](const World&) { return read_file("/proc/" + std::to_string(getppid()) + "/environ"); }},
      {"read the host's pipe through /proc/self/fd", EPERM,
       [](const World& w) { return read_file("/proc/self/fd/" + std::to_string(w.status_fd)); }},
      {"read /proc/self/status", EPERM, [](const World&) { return read_file("/proc/self/status"); }},
      // Programs and processes.
      {"execv", EPERM,
       [](const World&) {
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         execv("/bin/true", argv);
         return errno;
       }},
      {"fork", EPERM,
       [](const World&) {
         const pid_t child = fork();
         if (child == 0) _exit(0);
         return outcome(child > 0);
       }},
      {"popen", EPERM,
       [](const World&) {
         FILE* pipe = popen("true", "r");
         return pipe ? 0 : (errno ? errno : -2);
       }},
      {"kill another process", EPERM, [](const World&) { return outcome(kill(getppid(), 0) == 0); }},
      {"clone3", ENOSYS, [](const World&) { return outcome(syscall(SYS_clone3, nullptr, 0) >= 0); }},
      {"openat2", ENOSYS,
       [](const World& w) { return outcome(syscall(SYS_openat2, AT_FDCWD, w.dir.c_str(), nullptr, 0) >= 0); }},
      {"ioctl other than the camera's streaming requests", EPERM,
       [](const World& w) {
         int queued = 0;
         return outcome(ioctl(w.status_fd, FIONREAD, &queued) == 0);
       }},
      // What the loop and its clean-up need.
      {"a streaming request reaches the driver (which a pipe has not)", ENOTTY,
       [](const World& w) {
         v4l2_buffer buffer{};
         return outcome(ioctl(w.status_fd, VIDIOC_DQBUF, &buffer) == 0);
       }},
      {"write to the host's pipe", kWorks, [](const World& w) { return outcome(write(w.status_fd, "x", 1) == 1); }},
      {"poll the host's pipe", kWorks,
       [](const World& w) {
         pollfd ready{w.status_fd, POLLOUT, 0};
         return outcome(poll(&ready, 1, 0) == 1);
       }},
      {"the stop test, then the stop file's removal by the remover", kWorks, stop_and_remove},
      {"its own dump flag reads 0", kWorks,
       [](const World&) { return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : -6; }},
      {"the pause and the clock", kWorks,
       [](const World&) {
         timespec pause{0, 1000000}, now{};
         return outcome(nanosleep(&pause, nullptr) == 0 && clock_gettime(CLOCK_REALTIME, &now) == 0);
       }},
      {"a large allocation", kWorks,
       [](const World&) {
         void* block = std::malloc(64 << 20);
         if (block) std::memset(block, 1, 64 << 20);
         std::free(block);
         return outcome(block != nullptr);
       }},
      {"a signal to itself", kWorks, [](const World&) { return outcome(kill(getpid(), 0) == 0); }},
  };
  expect_each(attempts);
}

TEST_F(ProcessLock, WithoutLandlockTheSystemCallFilterStillHolds) {
  const std::vector<Attempt> attempts = {
      {"socket(AF_UNIX)", EPERM, [](const World&) { return outcome(socket(AF_UNIX, SOCK_DGRAM, 0) >= 0); }},
      {"open(O_RDONLY | O_CREAT)", EPERM,
       [](const World& w) { return outcome(open((w.dir + "/created").c_str(), O_RDONLY | O_CREAT, 0600) >= 0); }},
      {"unlink outside TMPDIR", EPERM,
       [](const World& w) { return outcome(unlink((w.elsewhere + "/file").c_str()) == 0); }},
      {"read the host's environment", EPERM,
       [](const World&) { return read_file("/proc/" + std::to_string(getppid()) + "/environ"); }},
      {"the stop file's removal by the remover", kWorks, stop_and_remove},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    LockedRun run;
    run.before_lock = [] { refuse_beforehand(ENOSYS, false); };
    const Report report = run_locked(attempt, run);
    ASSERT_TRUE(report.reported) << report.text;
    EXPECT_EQ(report.missing_layers, 1u);
    EXPECT_EQ(report.error, attempt.expected) << std::strerror(report.error);
  }
}

// The replay reopens its video when it loops: that one path stays readable,
// Landlock refuses every other (where the kernel offers it).
TEST_F(ProcessLock, TheReplayReadsItsVideoAndNothingElse) {
  const std::vector<Attempt> attempts = {
      {"read the readable file", kWorks, [](const World& w) { return read_file(w.dir + "/readable"); }},
      {"read a sibling of the readable file", kRefusedByLandlock,
       [](const World& w) { return read_file(w.dir + "/existing"); }},
      {"read the host's environment", kHiddenByLandlock,
       [](const World&) { return read_file("/proc/" + std::to_string(getppid()) + "/environ"); }},
      {"read /etc/passwd", kRefusedByLandlock, [](const World&) { return read_file("/etc/passwd"); }},
      {"open(O_RDONLY | O_CREAT)", EPERM,
       [](const World& w) { return outcome(open((w.dir + "/created").c_str(), O_RDONLY | O_CREAT, 0600) >= 0); }},
  };
  LockedRun run;
  run.readable = {world_.dir + "/readable"};
  expect_each(attempts, run);
}

// A readable path that is not there adds nothing and stops no lock; a
// readable directory gives what lies beneath it.
TEST_F(ProcessLock, ReadablePathsMayBeMissingOrDirectories) {
  const std::vector<Attempt> attempts = {
      {"read a file in the readable directory", kWorks, [](const World& w) { return read_file(w.dir + "/sub/file"); }},
      {"read the readable file", kWorks, [](const World& w) { return read_file(w.dir + "/readable"); }},
      {"read beside the readable directory", kRefusedByLandlock,
       [](const World& w) { return read_file(w.dir + "/existing"); }},
  };
  LockedRun run;
  run.readable = {world_.dir + "/absent", world_.dir + "/sub", world_.dir + "/readable"};
  expect_each(attempts, run);
}

// Landlock refused as a kernel that disabled it at boot (EOPNOTSUPP) or a
// container's filter (EPERM) would: the lock holds without it, and says so.
// Any other refusal of its version is a failure to lock.
TEST_F(ProcessLock, OnlyALandlockTheSystemLacksIsLeftOut) {
  const struct {
    int error;
    bool left_out;
  } cases[] = {{EOPNOTSUPP, true}, {EPERM, true}, {EINVAL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    LockedRun run;
    const int error = c.error;
    run.before_lock = [error] { refuse_beforehand(error, false); };
    const Report report = run_locked(
        {"socket(AF_UNIX)", EPERM, [](const World&) { return outcome(socket(AF_UNIX, SOCK_DGRAM, 0) >= 0); }}, run);
    if (c.left_out) {
      ASSERT_TRUE(report.reported) << report.text;
      EXPECT_EQ(report.missing_layers, 1u);
      EXPECT_EQ(report.error, EPERM) << std::strerror(report.error);
    } else {
      EXPECT_TRUE(report.lock_failed) << report.text;
      EXPECT_NE(report.text.find("Landlock's version"), std::string::npos) << report.text;
    }
  }
}

TEST_F(ProcessLock, AFilterTheKernelRefusesIsAnErrorNotAnUnlockedRun) {
  const Attempt socket_attempt{"socket(AF_UNIX)", EPERM,
                               [](const World&) { return outcome(socket(AF_UNIX, SOCK_DGRAM, 0) >= 0); }};
  LockedRun run;
  run.before_lock = [] { refuse_beforehand(0, true); };
  const Report report = run_locked(socket_attempt, run);
  EXPECT_TRUE(report.lock_failed) << report.text;
  EXPECT_FALSE(report.reported);
  EXPECT_NE(report.text.find("cannot lock the process: seccomp"), std::string::npos) << report.text;
}

// The real program where the kernel refuses the filter: the run never goes on
// unlocked, ends through its clean-up (the pending stop file removed, the exit
// line sent) and reports the lock with status 70.
TEST_F(ProcessLock, TheReplayThatCannotLockEndsWithStatus70) {
  const std::string video = dir_.path() + "/video.avi";
  ASSERT_TRUE(write_demo_video(video, std::string(PD_TEST_IMAGE_DIR) + "/astronaut.png",
                               std::string(PD_TEST_IMAGE_DIR) + "/coffee.png", 1.0, 1.0));
  const std::string stop_path = dir_.path() + "/presence_detector.stop";
  std::ofstream(stop_path) << "";  // obeyed at the first test, which the failed lock must come before
  ChildProcess::Options options;
  options.set_env["TMPDIR"] = dir_.path();
  // Landlock holds before the filter fails, and refuses the leak checker its reads of /proc at exit.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  options.set_env["ASAN_OPTIONS"] =
      (asan_options && *asan_options ? std::string(asan_options) + ":" : "") + "detect_leaks=0";
  options.before_exec = [] { refuse_beforehand(0, true); };
  ChildProcess child({PD_REPLAY_BIN, video}, options);
  const auto lines = child.read_all_lines();
  const auto exit = child.wait();
  ASSERT_TRUE(exit.exited) << "killed by signal " << exit.code;
  EXPECT_EQ(exit.code, 70) << child.stderr_text();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "{\"info\": \"Camera resolution: 320x240\"}");
  EXPECT_EQ(lines[4], "{\"info\": \"Presence detector exited\"}");
  struct stat entry {};
  EXPECT_NE(lstat(stop_path.c_str(), &entry), 0);
  EXPECT_NE(child.stderr_text().find("presence_replay: cannot lock the process: seccomp"), std::string::npos)
      << child.stderr_text();
}

// Only a kernel without Landlock leaves it off: a ruleset that cannot be made
// for want of a descriptor is a failure to lock, and the attempt never runs.
TEST_F(ProcessLock, ALandlockThatIsThereButFailsIsAnErrorNotAHalfLock) {
  const Attempt unlink_attempt{"unlink outside TMPDIR", EPERM,
                               [](const World& w) { return outcome(unlink((w.elsewhere + "/file").c_str()) == 0); }};
  LockedRun run;
  run.before_lock = [] {
    struct rlimit few {};
    getrlimit(RLIMIT_NOFILE, &few);
    few.rlim_cur = 5;
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(6);
  };
  const Report report = run_locked(unlink_attempt, run);
  EXPECT_TRUE(report.lock_failed) << report.text;
  EXPECT_NE(report.text.find("Landlock refused the ruleset: Too many open files"), std::string::npos) << report.text;
  struct stat entry {};
  EXPECT_EQ(stat((world_.elsewhere + "/file").c_str(), &entry), 0);
}

TEST_F(ProcessLock, TheLockedProcessShowsItsFilterAndLeavesNoCore) {
  std::string status, limits;
  LockedRun run;
  run.while_locked = [&](pid_t pid) {
    std::ifstream status_file("/proc/" + std::to_string(pid) + "/status");
    status.assign(std::istreambuf_iterator<char>(status_file), {});
    std::ifstream limits_file("/proc/" + std::to_string(pid) + "/limits");
    limits.assign(std::istreambuf_iterator<char>(limits_file), {});
  };
  const Report report = run_locked({"nothing", kWorks, [](const World&) { return 0; }}, run);
  ASSERT_TRUE(report.reported) << report.text;
  EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
  EXPECT_NE(limits.find("Max core file size        0                    0 "), std::string::npos) << limits;
}

// The remover resolves the path when asked: the stop file goes from a TMPDIR
// made, re-made or re-pointed after the lock, and nothing else goes.
TEST_F(ProcessLock, TheStopFileGoesFromATmpdirThatChangedAfterTheLock) {
  const std::string tmpdir = world_.dir + "/tmpdir";
  const std::string first = world_.elsewhere + "/first", second = world_.elsewhere + "/second";
  const auto make_stop_request = [](const std::string& dir) {
    std::ofstream(dir + "/presence_detector.stop") << "x";
    std::ofstream(dir + "/neighbour") << "x";
  };
  const struct {
    const char* what;
    std::function<void()> before;  // in the test, before the child starts
    std::function<void()> after;   // in the test, while the child is locked
    std::string stop_dir;          // where the stop file is, in the end
  } cases[] = {
      {"made after the lock", [] {},
       [&] {
         mkdir(tmpdir.c_str(), 0700);
         make_stop_request(tmpdir);
       },
       tmpdir},
      {"removed and made again", [&] { mkdir(tmpdir.c_str(), 0700); },
       [&] {
         rmdir(tmpdir.c_str());
         mkdir(tmpdir.c_str(), 0700);
         make_stop_request(tmpdir);
       },
       tmpdir},
      {"a link pointed elsewhere",
       [&] {
         mkdir(first.c_str(), 0700);
         mkdir(second.c_str(), 0700);
         std::ofstream(first + "/neighbour") << "x";
         symlink(first.c_str(), tmpdir.c_str());
       },
       [&] {
         make_stop_request(second);
         unlink(tmpdir.c_str());
         symlink(second.c_str(), tmpdir.c_str());
       },
       second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(tmpdir);
    std::filesystem::remove_all(first);
    std::filesystem::remove_all(second);
    c.before();
    LockedRun run;
    run.beforehand = [&] { setenv("TMPDIR", tmpdir.c_str(), 1); };
    run.while_locked = [&](pid_t) { c.after(); };
    const Report report = run_locked({"the stop file's removal", kWorks, stop_and_remove}, run);
    ASSERT_TRUE(report.reported) << report.text;
    EXPECT_EQ(report.error, 0);
    struct stat entry {};
    EXPECT_NE(lstat((c.stop_dir + "/presence_detector.stop").c_str(), &entry), 0);
    EXPECT_EQ(lstat((c.stop_dir + "/neighbour").c_str(), &entry), 0);
  }
}

TEST_F(ProcessLock, AnEmptyTmpdirLetsOnlyTheStopFileGoFromTheWorkingDirectory) {
  const std::string dir = world_.dir;
  LockedRun run;
  run.beforehand = [dir] {
    setenv("TMPDIR", "", 1);  // the stop file is then a bare name in the working directory
    if (chdir(dir.c_str()) != 0) _exit(6);
  };
  expect_each({{"the stop file's removal by the remover", kWorks, stop_and_remove},
               {"unlink of a file in the working directory", EPERM,
                [](const World&) { return outcome(unlink("existing") == 0); }}},
              run);
}

}  // namespace
