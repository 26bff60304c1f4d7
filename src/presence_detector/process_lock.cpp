#include "process_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "path_text.h"

#if defined(__linux__)
#include <linux/landlock.h>
#include <linux/videodev2.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <initializer_list>
#elif defined(__APPLE__)
#include <climits>
#endif

namespace presence {
namespace {

#if defined(__linux__)

std::string system_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// ---- Landlock: no write, create, truncate or execute anywhere; removal only in the stop file's directory.

// Debian 12's headers stop at ABI 2; later rights are defined here as the kernel numbers them.
constexpr uint64_t kLandlockAccessTruncate = 1ULL << 14;  // ABI 3

uint64_t landlock_denied_access(long abi) {
  uint64_t access = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) access |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) access |= kLandlockAccessTruncate;
  return access;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(long fd) : fd_(static_cast<int>(fd)) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns why the layer is off, or nothing when it holds.
std::string restrict_file_system(const std::string& removable_dir) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    // ENOSYS: not built into the kernel; EOPNOTSUPP: disabled at boot; EPERM: refused by a container's filter.
    return system_error("Landlock is not available", errno);
  }
  struct landlock_ruleset_attr ruleset_attr {};
  ruleset_attr.handled_access_fs = landlock_denied_access(abi);
  const FileDescriptor ruleset(::syscall(SYS_landlock_create_ruleset, &ruleset_attr, sizeof ruleset_attr, 0));
  if (ruleset.get() < 0) return system_error("Landlock refused the ruleset", errno);

  // A directory that is not there now holds no stop file: then nothing may be removed at all.
  const FileDescriptor dir(::open(removable_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) {
    struct landlock_path_beneath_attr beneath {};
    beneath.allowed_access = LANDLOCK_ACCESS_FS_REMOVE_FILE;
    beneath.parent_fd = dir.get();
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
      return system_error("Landlock refused the rule for " + removable_dir, errno);
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
    return system_error("Landlock refused to restrict the process", errno);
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
    if (result < 0) throw ProcessLockError("cannot lock the process: " + system_error(what, -result));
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

void install_system_call_filter(int status_fd) {
  SeccompFilter filter;
  // Every thread, should a library have started one.
  filter.set(SCMP_FLTATR_CTL_TSYNC, 1);

  // Waiting: the pause, the replay's pacing, V4L2's select when no frame is ready, poll on the host's pipe.
  for (const char* name : {"clock_nanosleep", "nanosleep", "restart_syscall", "select", "pselect6", "poll", "ppoll"})
    filter.allow(name);
  // Clocks (normally answered without a system call).
  for (const char* name : {"clock_gettime", "clock_getres", "gettimeofday", "time"}) filter.allow(name);
  // Memory, locks and signals (sigaltstack: the address sanitizer asks for it at every throw).
  for (const char* name : {"mmap", "munmap", "mremap", "brk", "madvise", "mprotect", "futex", "sched_yield",
                           "rt_sigreturn", "rt_sigprocmask", "rt_sigaction", "sigaltstack", "getpid", "gettid",
                           "geteuid", "getuid", "exit", "exit_group"})
    filter.allow(name);
  // A signal only to this process itself (raise, abort).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  filter.allow("kill", {argument_equals(0, self)});
  filter.allow("tgkill", {argument_equals(0, self)});

  // Files: read-only opens (libraries read /sys lazily; the replay reopens its video), reading, examining.
  filter.allow("openat", {argument_masked_equals(2, kOpenFlagsBeyondReading, 0)});
  filter.allow("open", {argument_masked_equals(1, kOpenFlagsBeyondReading, 0)});
  for (const char* name : {"read", "pread64", "readv", "lseek", "close", "fstat", "newfstatat", "stat", "lstat", "statx"})
    filter.allow(name);
  // Descriptor flags only (OpenCV marks the video it reopens close-on-exec); no duplicating.
  for (const int command : {F_GETFD, F_SETFD, F_GETFL})
    filter.allow("fcntl", {argument_equals(1, static_cast<scmp_datum_t>(command))});
  // The stop signal file's removal (which file, Landlock decides where it is on).
  filter.allow("unlink");
  filter.allow("unlinkat", {argument_equals(2, 0)});  // not AT_REMOVEDIR

  // Writing: only to the host's channel and to the diagnostics (fd 1 points at standard error).
  std::vector<int> writable = {STDOUT_FILENO, STDERR_FILENO};
  if (status_fd > STDERR_FILENO) writable.push_back(status_fd);
  for (const int fd : writable) filter.allow("write", {argument_equals(0, static_cast<scmp_datum_t>(fd))});

  // The camera: the streaming requests only; the kernel compares the request as 32 bits.
  for (const unsigned long request : kStreamingRequests)
    filter.allow("ioctl", {argument_masked_equals(1, 0xffffffffu, static_cast<scmp_datum_t>(request))});

  // Their flags lie behind a pointer the filter cannot read: ENOSYS makes the
  // C library fall back to clone (refused) and openat, whose flags it sees.
  filter.refuse("clone3", ENOSYS);
  filter.refuse("openat2", ENOSYS);

  // Everything else, sockets and exec included, fails with EPERM (the default).
  filter.load();
}

#elif defined(__APPLE__)

extern "C" {
// libsystem_sandbox; declared deprecated, still the way processes sandbox themselves.
int sandbox_init_with_parameters(const char* profile, uint64_t flags, const char* const parameters[], char** errorbuf);
void sandbox_free_error(char* errorbuf);
int sandbox_check(pid_t pid, const char* operation, int type, ...);
}

// Last matching rule wins: everything the loop does is allowed, then network,
// programs and writes are taken away, then the stop file's removal is given back.
constexpr const char* kSeatbeltProfile = R"((version 1)
(allow default)
(deny network*)
(deny process-exec*)
(deny process-fork)
(deny file-write*)
(allow file-write-unlink (literal (param "STOP_SIGNAL_PATH")))
)";

// Seatbelt matches resolved paths (/private/var/..., not /var/...).
std::string resolved_stop_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(parent_directory(path).c_str(), resolved)) return path;  // no directory, no stop file to remove
  return std::string(resolved) + "/" + last_component(path);
}

#endif

}  // namespace

LockOutcome lock_process(const LockRequest& request) {
  LockOutcome outcome;
#if defined(__linux__)
  // First: no set-user-ID gain from here on; both layers require it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    throw ProcessLockError("cannot lock the process: " + system_error("PR_SET_NO_NEW_PRIVS", errno));
  // Removal is allowed in the stop signal file's directory (a bare name lies in the working directory).
  const std::string landlock = restrict_file_system(parent_directory(request.stop_signal_path));
  if (!landlock.empty()) outcome.missing_layers.push_back("file-system layer (" + landlock + ")");
  install_system_call_filter(request.status_fd);
#elif defined(__APPLE__)
  // A packaged helper already runs in the host application's sandbox, which it
  // inherits; a second profile would be refused.
  if (sandbox_check(::getpid(), nullptr, 0) == 1) return outcome;
  const std::string stop_path = resolved_stop_path(request.stop_signal_path);
  const char* parameters[] = {"STOP_SIGNAL_PATH", stop_path.c_str(), nullptr};
  char* error = nullptr;
  if (sandbox_init_with_parameters(kSeatbeltProfile, 0, parameters, &error) != 0) {
    const std::string reason = error ? error : "unknown error";
    if (error) sandbox_free_error(error);
    throw ProcessLockError("cannot lock the process: the sandbox profile was refused: " + reason);
  }
#else
  (void)request;
  throw ProcessLockError("cannot lock the process: no lock is known for this system");
#endif
  return outcome;
}

void close_inherited_descriptors() {
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  // Without close_range: the descriptors the process has, as /dev/fd lists them.
  DIR* listing = ::opendir("/dev/fd");
  if (!listing) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) ::close(static_cast<int>(fd));
    return;
  }
  std::vector<int> inherited;
  while (const struct dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd > STDERR_FILENO && fd != ::dirfd(listing))
      inherited.push_back(static_cast<int>(fd));
  }
  ::closedir(listing);
  for (const int fd : inherited) ::close(fd);
}

}  // namespace presence
