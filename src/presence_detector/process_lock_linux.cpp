#include "process_lock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/videodev2.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "posix/errors.h"
#include "posix/fds.h"

namespace presence {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw ProcessLockError("cannot lock the process: " + posix::failure(what, error));
}

// ---- No core dump: a crash hands no frame to a core file or a core handler.

void forbid_core_dumps() {
  const struct rlimit none { 0, 0 };
  if (::setrlimit(RLIMIT_CORE, &none) != 0) fail("setrlimit(RLIMIT_CORE)", errno);
  // Not dumpable: no core even through a core_pattern handler, and no attaching by the user's other processes.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("PR_SET_DUMPABLE", errno);
}

// ---- Landlock: no reading but the readable paths; no write, create, remove, truncate or execute anywhere.

// Debian 12's headers stop at ABI 2; later rights are defined here as the kernel numbers them.
constexpr uint64_t kLandlockAccessTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kLandlockAccessIoctlDev = 1ULL << 15;  // ABI 5: ioctl on devices opened from here on

uint64_t landlock_handled_access(long abi) {
  uint64_t access = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) access |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) access |= kLandlockAccessTruncate;
  if (abi >= 5) access |= kLandlockAccessIoctlDev;
  return access;
}

// Lets the ruleset read `path`: the file, or a directory and all beneath it.
// A path that is not there holds nothing to read.
void allow_reading(int ruleset, const std::string& path) {
  const posix::UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (target.get() < 0) {
    if (errno == ENOENT) return;
    fail("cannot open " + path + " for its Landlock rule", errno);
  }
  struct stat info {};
  if (::fstat(target.get(), &info) != 0) fail("fstat " + path, errno);
  struct landlock_path_beneath_attr beneath {};
  beneath.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | (S_ISDIR(info.st_mode) ? LANDLOCK_ACCESS_FS_READ_DIR : 0);
  beneath.parent_fd = target.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
    fail("Landlock refused the rule for " + path, errno);
}

// Returns why the layer is off, or nothing when it holds. Only a kernel
// without Landlock leaves it off; any other refusal is a failure to lock,
// never a half-lock.
std::string restrict_file_system(const std::vector<std::string>& readable_paths) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    // ENOSYS: not built into the kernel; EOPNOTSUPP: disabled at boot; EPERM: refused by a container's filter.
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)
      return posix::failure("Landlock is not available", errno);
    fail("Landlock's version", errno);
  }
  struct landlock_ruleset_attr ruleset_attr {};
  ruleset_attr.handled_access_fs = landlock_handled_access(abi);
  const posix::UniqueFd ruleset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset_attr, sizeof ruleset_attr, 0)));
  if (ruleset.get() < 0) fail("Landlock refused the ruleset", errno);
  for (const std::string& path : readable_paths) allow_reading(ruleset.get(), path);
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
    fail("Landlock refused to restrict the process", errno);
  return {};
}

// ---- seccomp: an allow-list of the calls the sampling loop and its clean-up make.

// Flags that let an open create, write, truncate or append.
constexpr uint64_t kOpenFlagsBeyondReading = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;

// The requests OpenCV's V4L2 capture makes per frame (QBUF, DQBUF), at the
// first read (STREAMON) and at release (STREAMOFF, REQBUFS with a count of 0).
constexpr unsigned long kStreamingRequests[] = {VIDIOC_QBUF, VIDIOC_DQBUF, VIDIOC_STREAMON, VIDIOC_STREAMOFF,
                                                VIDIOC_REQBUFS};

class SeccompFilter {
 public:
  SeccompFilter() : ctx_(seccomp_init(SCMP_ACT_ERRNO(EPERM))) {
    if (!ctx_) throw ProcessLockError("cannot lock the process: seccomp_init failed");
  }
  ~SeccompFilter() { seccomp_release(ctx_); }
  SeccompFilter(const SeccompFilter&) = delete;
  SeccompFilter& operator=(const SeccompFilter&) = delete;
  SeccompFilter(SeccompFilter&&) = delete;
  SeccompFilter& operator=(SeccompFilter&&) = delete;

  void allow(const char* name, std::initializer_list<scmp_arg_cmp> conditions = {}) {
    add(SCMP_ACT_ALLOW, name, conditions);
  }
  void refuse(const char* name, int error) { add(SCMP_ACT_ERRNO(static_cast<uint32_t>(error)), name, {}); }

  void set(enum scmp_filter_attr attribute, uint32_t value) {
    check(seccomp_attr_set(ctx_, attribute, value), "seccomp_attr_set");
  }
  void load() { check(seccomp_load(ctx_), "seccomp_load"); }

 private:
  void add(uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> conditions) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) throw ProcessLockError(std::string("cannot lock the process: unknown call ") + name);
    if (number < 0) return;  // a call this architecture does not have (open, stat... on arm64)
    check(seccomp_rule_add_array(ctx_, action, number, static_cast<unsigned>(conditions.size()), conditions.begin()),
          std::string("seccomp_rule_add ") + name);
  }
  static void check(int result, const std::string& what) {
    if (result < 0) fail(what, -result);
  }
  scmp_filter_ctx ctx_;
};

// Conditions on a call's arguments (libseccomp's SCMP_A* macros are C compound literals).
scmp_arg_cmp argument_equals(unsigned index, scmp_datum_t value) {
  scmp_arg_cmp condition{};
  condition.arg = index;
  condition.op = SCMP_CMP_EQ;
  condition.datum_a = value;
  return condition;
}

scmp_arg_cmp argument_masked_equals(unsigned index, scmp_datum_t mask, scmp_datum_t value) {
  scmp_arg_cmp condition{};
  condition.arg = index;
  condition.op = SCMP_CMP_MASKED_EQ;
  condition.datum_a = mask;
  condition.datum_b = value;
  return condition;
}

void install_system_call_filter(const LockRequest& request) {
  SeccompFilter filter;
  // Every thread, should a library have started one.
  filter.set(SCMP_FLTATR_CTL_TSYNC, 1);

  // Waiting: the pause, the replay's pacing, V4L2's select when no frame is ready, poll on the host's pipe.
  for (const char* name : {"clock_nanosleep", "nanosleep", "restart_syscall", "select", "pselect6", "poll", "ppoll"})
    filter.allow(name);
  // Clocks (normally answered without a system call).
  for (const char* name : {"clock_gettime", "clock_getres", "gettimeofday", "time"}) filter.allow(name);
  // Memory, locks and signals (sigaltstack: the address sanitizer asks for it at every throw).
  for (const char* name :
       {"munmap", "mremap", "brk", "madvise", "futex", "sched_yield", "rt_sigreturn", "rt_sigprocmask", "rt_sigaction",
        "sigaltstack", "getpid", "gettid", "geteuid", "getuid", "exit", "exit_group"})
    filter.allow(name);
  // Memory never becomes executable: no code that was not loaded at start-up
  // can run. (The third argument holds the protection of all three calls.)
  const scmp_arg_cmp not_executable = argument_masked_equals(2, PROT_EXEC, 0);
  for (const char* name : {"mmap", "mprotect", "pkey_mprotect"}) filter.allow(name, {not_executable});
  // A signal only to this process itself (raise, abort).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  filter.allow("kill", {argument_equals(0, self)});
  filter.allow("tgkill", {argument_equals(0, self)});
  // Reading its own dump flag (the leak checker asks at exit).
  filter.allow("prctl", {argument_equals(0, PR_GET_DUMPABLE)});
  // Reaping the stop file remover at clean-up; no child can be started after the lock.
  filter.allow("wait4");

  // Files: examining (the stop test), reading and closing what is open.
  for (const char* name :
       {"read", "pread64", "readv", "lseek", "close", "fstat", "newfstatat", "stat", "lstat", "statx"})
    filter.allow(name);
  // Opening only where the loop reads after the lock (the replay reopens its
  // video), read-only; Landlock says where. Without such paths no open at
  // all: not even one of this process's own pipes, which a read-only open of
  // /proc/self/fd/N would give as a reading end, and which no Landlock rule
  // covers.
  if (!request.readable_paths.empty()) {
    filter.allow("openat", {argument_masked_equals(2, kOpenFlagsBeyondReading, 0)});
    filter.allow("open", {argument_masked_equals(1, kOpenFlagsBeyondReading, 0)});
  }
  // Descriptor flags only (OpenCV marks the video it reopens close-on-exec); no duplicating.
  for (const int command : {F_GETFD, F_SETFD, F_GETFL})
    filter.allow("fcntl", {argument_equals(1, static_cast<scmp_datum_t>(command))});
  // Nothing is removed here: the stop file remover does that (no unlink, unlinkat, rmdir).

  // Writing: only to the host's channel, to the diagnostics (fd 1 points at
  // standard error) and to the stop file remover.
  std::vector<int> writable = {STDOUT_FILENO, STDERR_FILENO};
  for (const int fd : {request.status_fd, request.remover_fd})
    if (fd > STDERR_FILENO) writable.push_back(fd);
  for (const int fd : writable) filter.allow("write", {argument_equals(0, static_cast<scmp_datum_t>(fd))});

  // The camera: the streaming requests only; the kernel compares the request as 32 bits.
  for (const unsigned long streaming_request : kStreamingRequests)
    filter.allow("ioctl", {argument_masked_equals(1, 0xffffffffu, static_cast<scmp_datum_t>(streaming_request))});

  // Their flags lie behind a pointer the filter cannot read: ENOSYS makes the
  // C library fall back to clone (refused) and openat, whose flags it sees.
  filter.refuse("clone3", ENOSYS);
  filter.refuse("openat2", ENOSYS);

  // Everything else, sockets and exec included, fails with EPERM (the default).
  filter.load();
}

}  // namespace

LockOutcome lock_process(const LockRequest& request) {
  LockOutcome outcome;
  // First: no set-user-ID gain from here on; both layers require it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("PR_SET_NO_NEW_PRIVS", errno);
  forbid_core_dumps();
  const std::string landlock = restrict_file_system(request.readable_paths);
  if (!landlock.empty()) outcome.missing_layers.push_back("file-system layer (" + landlock + ")");
  install_system_call_filter(request);
  return outcome;
}

}  // namespace presence
