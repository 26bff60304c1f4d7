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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "child_process.h"
#include "demo_video.h"
#include "process_lock.h"
#include "stop_signal.h"

using namespace presence;

namespace {

// What exists before the lock; made afresh for every attempt.
struct World {
  std::string dir;        // TMPDIR: the stop signal file's directory
  std::string elsewhere;  // a directory beside it
  int status_fd = -1;     // the host's pipe
  int writable_fd = -1;   // a file opened for writing before the lock
  int socket_fd = -1;     // a socket made before the lock
  sockaddr_un listening{};  // a socket that accepts connections
};

constexpr int kWorks = 0;
constexpr int kRefusedByLandlock = -1;  // refused where the kernel offers Landlock, whose refusal is EACCES

struct Attempt {
  const char* what;
  int expected;  // kWorks, an errno value, or kRefusedByLandlock
  std::function<int(const World&)> call;  // 0 when it worked, else errno
};

int outcome(bool worked) { return worked ? 0 : errno; }

// Makes the kernel refuse Landlock, or any further seccomp filter, as an older
// kernel, an emulator or a container would.
void refuse_beforehand(bool landlock, bool seccomp) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (landlock) seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0);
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
    for (const std::string& file : {world_.dir + "/existing", world_.dir + "/presence_detector.stop",
                                    world_.elsewhere + "/file"})
      std::ofstream(file) << "x";
    mkdir((world_.dir + "/empty").c_str(), 0700);
    if (world_.writable_fd >= 0) close(world_.writable_fd);
    if (world_.socket_fd >= 0) close(world_.socket_fd);
    world_.writable_fd = open((world_.dir + "/writable").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    world_.socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }

  // Forks a child that locks itself, makes the attempt and reports on its standard error.
  Report run_locked(const Attempt& attempt, const std::function<void()>& beforehand = {}) {
    make_world();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(report[1], STDERR_FILENO);
      if (beforehand) beforehand();
      LockOutcome lock;
      try {
        lock = lock_process(LockRequest{world_.status_fd, get_stop_signal_path()});
      } catch (const std::exception& e) {
        dprintf(STDERR_FILENO, "lock failed: %s\n", e.what());
        _exit(3);
      }
      const int error = attempt.call(world_);
      dprintf(STDERR_FILENO, "\nresult %zu %d\n", lock.missing_layers.size(), error);
      _exit(0);
    }
    close(report[1]);
    Report result;
    char buffer[4096];
    pollfd waiting{report[0], POLLIN, 0};
    while (poll(&waiting, 1, 20000) > 0) {
      const ssize_t n = read(report[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.text.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    kill(pid, SIGKILL);  // no-op unless the child hangs
    waitpid(pid, nullptr, 0);
    result.lock_failed = result.text.rfind("lock failed: ", 0) == 0;
    const size_t at = result.text.rfind("\nresult ");
    if (at != std::string::npos)
      result.reported = std::sscanf(result.text.c_str() + at, "\nresult %zu %d", &result.missing_layers, &result.error) == 2;
    return result;
  }

  TempDir dir_{"presence-lock"};
  TempDir elsewhere_{"presence-lock-elsewhere"};
  int host_[2] = {-1, -1};
  int listener_ = -1;
  World world_;
};

TEST_F(ProcessLock, RefusesWhatWouldLetAFrameOutAndAllowsWhatTheLoopDoes) {
  const Attempt attempts[] = {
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
         if (file) std::fclose(file);
         return outcome(file != nullptr);
       }},
      {"open(O_RDONLY | O_CREAT)", EPERM,
       [](const World& w) { return outcome(open((w.dir + "/created").c_str(), O_RDONLY | O_CREAT, 0600) >= 0); }},
      {"open(O_TMPFILE)", EPERM, [](const World& w) { return outcome(open(w.dir.c_str(), O_TMPFILE | O_RDWR, 0600) >= 0); }},
      {"write to a file opened before the lock", EPERM,
       [](const World& w) { return outcome(write(w.writable_fd, "x", 1) == 1); }},
      {"ftruncate", EPERM, [](const World& w) { return outcome(ftruncate(w.writable_fd, 0) == 0); }},
      {"mkdir", EPERM, [](const World& w) { return outcome(mkdir((w.dir + "/made").c_str(), 0700) == 0); }},
      {"rmdir", EPERM, [](const World& w) { return outcome(rmdir((w.dir + "/empty").c_str()) == 0); }},
      {"rename", EPERM,
       [](const World& w) { return outcome(rename((w.dir + "/existing").c_str(), (w.dir + "/renamed").c_str()) == 0); }},
      {"link", EPERM,
       [](const World& w) { return outcome(link((w.dir + "/existing").c_str(), (w.dir + "/linked").c_str()) == 0); }},
      {"symlink", EPERM,
       [](const World& w) { return outcome(symlink((w.dir + "/existing").c_str(), (w.dir + "/symlink").c_str()) == 0); }},
      {"unlink outside TMPDIR", kRefusedByLandlock,
       [](const World& w) { return outcome(unlink((w.elsewhere + "/file").c_str()) == 0); }},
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
      {"read-only open and read", kWorks,
       [](const World& w) {
         const int fd = open((w.dir + "/existing").c_str(), O_RDONLY | O_CLOEXEC);
         char c = 0;
         const bool worked = fd >= 0 && read(fd, &c, 1) == 1 && c == 'x';
         if (fd >= 0) close(fd);
         return outcome(worked);
       }},
      {"write to the host's pipe", kWorks, [](const World& w) { return outcome(write(w.status_fd, "x", 1) == 1); }},
      {"poll the host's pipe", kWorks,
       [](const World& w) {
         pollfd ready{w.status_fd, POLLOUT, 0};
         return outcome(poll(&ready, 1, 0) == 1);
       }},
      {"unlink beneath TMPDIR", kWorks,
       [](const World& w) { return outcome(unlink((w.dir + "/presence_detector.stop").c_str()) == 0); }},
      {"the stop test, then the stop file's removal", kWorks,
       [](const World&) {
         if (!should_stop()) return -3;
         remove_stop_signal();
         return should_stop() ? -4 : 0;
       }},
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
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    const Report report = run_locked(attempt);
    ASSERT_TRUE(report.reported) << report.text;
    if (attempt.expected == kRefusedByLandlock) {
      if (report.missing_layers > 0) continue;  // this kernel offers no Landlock: only seccomp holds
      EXPECT_EQ(report.error, EACCES) << std::strerror(report.error);
    } else {
      EXPECT_EQ(report.error, attempt.expected) << std::strerror(report.error);
    }
  }
}

TEST_F(ProcessLock, WithoutLandlockTheSystemCallFilterStillHolds) {
  const Attempt attempts[] = {
      {"socket(AF_UNIX)", EPERM, [](const World&) { return outcome(socket(AF_UNIX, SOCK_DGRAM, 0) >= 0); }},
      {"open(O_RDONLY | O_CREAT)", EPERM,
       [](const World& w) { return outcome(open((w.dir + "/created").c_str(), O_RDONLY | O_CREAT, 0600) >= 0); }},
      // What only Landlock confines: removal happens anywhere then.
      {"unlink outside TMPDIR", kWorks, [](const World& w) { return outcome(unlink((w.elsewhere + "/file").c_str()) == 0); }},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    const Report report = run_locked(attempt, [] { refuse_beforehand(true, false); });
    ASSERT_TRUE(report.reported) << report.text;
    EXPECT_EQ(report.missing_layers, 1u);
    EXPECT_EQ(report.error, attempt.expected) << std::strerror(report.error);
  }
}

TEST_F(ProcessLock, AFilterTheKernelRefusesIsAnErrorNotAnUnlockedRun) {
  const Attempt socket_attempt{"socket(AF_UNIX)", EPERM,
                               [](const World&) { return outcome(socket(AF_UNIX, SOCK_DGRAM, 0) >= 0); }};
  const Report report = run_locked(socket_attempt, [] { refuse_beforehand(false, true); });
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
  options.before_exec = [] { refuse_beforehand(false, true); };
  ChildProcess child({PD_REPLAY_BIN, video}, options);
  const auto lines = child.read_all_lines();
  const auto exit = child.wait();
  ASSERT_TRUE(exit.exited) << "killed by signal " << exit.code;
  EXPECT_EQ(exit.code, 70);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "{\"info\": \"Camera resolution: 320x240\"}");
  EXPECT_EQ(lines[4], "{\"info\": \"Presence detector exited\"}");
  struct stat entry {};
  EXPECT_NE(lstat(stop_path.c_str(), &entry), 0);
  EXPECT_NE(child.stderr_text().find("presence_replay: cannot lock the process: seccomp"), std::string::npos)
      << child.stderr_text();
}

TEST_F(ProcessLock, AnEmptyTmpdirLetsTheStopFileGoFromTheWorkingDirectory) {
  const Attempt removal{"the stop test, then the stop file's removal", kWorks, [](const World&) {
                          if (!should_stop()) return -3;
                          remove_stop_signal();
                          return should_stop() ? -4 : 0;
                        }};
  const std::string dir = world_.dir;
  const Report report = run_locked(removal, [dir] {
    setenv("TMPDIR", "", 1);  // the stop file is then a bare name in the working directory
    if (chdir(dir.c_str()) != 0) _exit(6);
  });
  ASSERT_TRUE(report.reported) << report.text;
  EXPECT_EQ(report.error, kWorks);
}

TEST(InheritedDescriptors, AllAboveStandardErrorAreClosed) {
  const pid_t pid = fork();
  if (pid == 0) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) _exit(2);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    const int high = fcntl(pipe_ends[1], F_DUPFD, 200);
    if (sock < 0 || high < 0) _exit(2);
    close_inherited_descriptors();
    for (int fd = 0; fd <= STDERR_FILENO; ++fd)
      if (fcntl(fd, F_GETFD) < 0) _exit(3);  // standard streams stay
    for (const int fd : {pipe_ends[0], pipe_ends[1], sock, high})
      if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
