// The host protocol's units: status line bytes, score rounding and format,
// the camera index argument, and the stop signal file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "camera_index.h"
#include "flat_json.h"
#include "interrupt.h"
#include "json_text.h"
#include "path_text.h"
#include "presence/model_location.h"
#include "presence/status_lines.h"
#include "stop_signal.h"
#include "temp_dir.h"

using namespace presence;

namespace {

// Each case takes detections over frames through the same steps: percentage, rounding, then the
// finished line. The expected text keeps at least one decimal (100.0, 10.0) but no padding zeros
// (12.5), and it ends in a newline because the line is compared as sent.
TEST(ScoreLine, RoundsToHundredthsAndWritesTheShortestForm) {
  struct Case {
    int detections, frames;
    const char* line;
  };
  const Case cases[] = {
      {3, 3, "{\"score\": 100.0, \"present\": true}\n"}, {0, 3, "{\"score\": 0.0, \"present\": false}\n"},
      {1, 3, "{\"score\": 33.33, \"present\": true}\n"}, {2, 3, "{\"score\": 66.67, \"present\": true}\n"},
      {1, 8, "{\"score\": 12.5, \"present\": true}\n"},  {1, 6, "{\"score\": 16.67, \"present\": true}\n"},
      {1, 32, "{\"score\": 3.12, \"present\": true}\n"},  // 3.125 exactly: the even hundredth
      {3, 32, "{\"score\": 9.38, \"present\": true}\n"},  // 9.375 exactly: the even hundredth
      {1, 7, "{\"score\": 14.29, \"present\": true}\n"}, {1, 10, "{\"score\": 10.0, \"present\": true}\n"},
  };
  for (const Case& c : cases) {
    // The cast must come before the division, or 1 / 3 would be integer 0. As doubles it gives
    // 33.333..., which rounds to 33.33. The two cases over 32 are exact in binary (1 / 32 * 100 is
    // 3.125), so they are true ties and test the tie rule rather than representation error.
    const double score = round_to_hundredths(static_cast<double>(c.detections) / c.frames * 100.0);
    EXPECT_EQ(score_line(score, c.detections > 0), c.line);
  }
}

TEST(StatusLines, EscapeTextFromOutsideAndStayValidJson) {
  EXPECT_EQ(info_line("Camera 0 opened successfully"), "{\"info\": \"Camera 0 opened successfully\"}\n");
  EXPECT_EQ(error_line("Could not open camera -1"), "{\"error\": \"Could not open camera -1\"}\n");
  const std::string path = "/a \"quoted\"\\dir/\xC3\xA9t\xC3\xA9\x01\n\x1F\x7F~/m.tflite";
  const std::string line = info_line("Model path: " + path);
  EXPECT_EQ(
      line,
      "{\"info\": \"Model path: /a \\\"quoted\\\"\\\\dir/\xC3\xA9t\xC3\xA9\\u0001\\n\\u001f\\u007f~/m.tflite\"}\n");
  // The trailing newline ends the line and is not part of the object, so it is cut before parsing.
  // Parsing back to the original path shows that the escaping loses nothing.
  const auto parsed = parse_flat_json(line.substr(0, line.size() - 1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("info"), "Model path: " + path);
}

TEST(StatusLines, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The outputs include the surrounding quotes. One replacement character stands for each rejected
  // byte: the two-byte overlong form gives two, the three-byte surrogate gives three. The "b" sits
  // in its own literal because a hex escape would otherwise take it in as another digit.
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // valid 4-byte
  };
  for (const auto& c : cases) {
    std::string out;
    text::append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(StatusWriter, AFailedWriteIsAnErrorNotASignal) {
  (void)signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no reader left, a write to the pipe fails with EPIPE. That error only reaches the writer
  // because SIGPIPE is ignored above; by default the signal would end the test process.
  close(fds[0]);
  StatusWriter out(fds[1]);
  EXPECT_THROW(out.info("hello"), StatusLineError);
  close(fds[1]);
  // This device opens normally and then refuses every write with ENOSPC, which covers a failure
  // other than a broken pipe. Where it does not exist, open fails and the check is skipped.
  const int full = open("/dev/full", O_WRONLY);  // Linux only
  if (full >= 0) {
    EXPECT_THROW(StatusWriter(full).score(1.0, true), StatusLineError);
    close(full);
  }
}

// The writer asks the interrupt test it was given, not the process's flag,
// and after an interrupt sends nothing more.
TEST(StatusWriter, AnInterruptItIsToldOfEndsTheLineBeforeItIsWritten) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  bool interrupted = false;
  // The flag is captured by reference, so setting it below changes what the writer sees on its
  // next line.
  StatusWriter out(fds[1], [&interrupted] { return interrupted; });
  out.info("first");
  interrupted = true;
  EXPECT_THROW(out.info("second"), Interrupted);
  // Closed before reading so that read reports end of file, rather than blocking, if nothing was
  // written.
  close(fds[1]);
  char buffer[64];
  // Both lines together would be 37 bytes and fit the buffer, so a second line sent by mistake
  // would show up in the comparison.
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  // A failed read returns -1, which would turn into a huge length if cast unchecked.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "{\"info\": \"first\"}\n");
}

TEST(CameraIndex, AcceptsDecimalIntegersWithinIntAndSaysWhatElseIsWrong) {
  constexpr const char* kNotAnInteger = "is not an integer";
  constexpr const char* kOutOfRange = "is an integer out of range (-2147483648 to 2147483647)";
  // An accepted text has an index and an empty problem; a refused one has no index and one of the
  // two messages. Syntax is judged before range, so a trailing "x" makes even a huge number "not
  // an integer". The smallest int is written as -2147483647 - 1 because 2147483648 itself does not
  // fit in an int.
  const struct {
    const char* text;
    std::optional<int> index;
    const char* problem;
  } cases[] = {
      {"0", 0, ""},
      {"007", 7, ""},
      {" -1 ", -1, ""},
      {"+3", 3, ""},
      {"\t42\n", 42, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483647 - 1, ""},
      {"00000000000000000000000000001", 1, ""},  // leading zeros are not magnitude
      {"2147483648", {}, kOutOfRange},
      {"-2147483649", {}, kOutOfRange},
      {"99999999999", {}, kOutOfRange},
      {"99999999999999999999", {}, kOutOfRange},  // beyond 64 bits as well
      {" +99999999999999999999999999999999 ", {}, kOutOfRange},
      {"99999999999999999999x", {}, kNotAnInteger},  // the range is judged only for an integer
      {"abc", {}, kNotAnInteger},
      {"1.5", {}, kNotAnInteger},
      {"", {}, kNotAnInteger},
      {"   ", {}, kNotAnInteger},
      {"0x10", {}, kNotAnInteger},
      {"1_0", {}, kNotAnInteger},
      {"+", {}, kNotAnInteger},
      {"--1", {}, kNotAnInteger},
      {"1 2", {}, kNotAnInteger},
      {"--help", {}, kNotAnInteger},
      {"\xD9\xA1", {}, kNotAnInteger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    const CameraIndexArgument parsed = parse_camera_index(c.text);
    EXPECT_EQ(parsed.index, c.index);
    EXPECT_EQ(parsed.problem, c.problem);
  }
}

// Gives each test its own temporary directory as TMPDIR. The fixture has the same name as the
// class under test, so the tests must write presence::StopSignal to reach the latter.
class StopSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", dir_.c_str(), 1);
    path_ = dir_ + "/presence_detector.stop";
  }
  void TearDown() override { unsetenv("TMPDIR"); }
  bool exists(const std::string& p) const {
    struct stat s {};
    // lstat looks at the entry itself, so a dangling link counts as existing. The link tests
    // depend on this.
    return lstat(p.c_str(), &s) == 0;
  }
  // Must stay declared before dir_, which is initialised from it.
  TempDir temp_{"stop-signal-test"};
  const std::string dir_ = temp_.path();
  std::string path_;
};

TEST_F(StopSignal, PathComesFromTmpdirReadAtEachCall) {
  unsetenv("TMPDIR");
  EXPECT_EQ(get_stop_signal_path(), "/tmp/presence_detector.stop");
  setenv("TMPDIR", "/var/run/user/1000/", 1);
  EXPECT_EQ(get_stop_signal_path(), "/var/run/user/1000/presence_detector.stop");
  setenv("TMPDIR", "/x", 1);
  EXPECT_EQ(get_stop_signal_path(), "/x/presence_detector.stop");
  // Set but empty is not the same as unset: there is no fall back to /tmp, and the path becomes
  // relative to the working directory.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(get_stop_signal_path(), "presence_detector.stop");
}

TEST_F(StopSignal, AFileOfOursStopsAndIsRemoved) {
  const presence::StopSignal stop(path_);
  EXPECT_FALSE(stop.should_stop());
  EXPECT_EQ(stop.remove().outcome, StopRemoval::Outcome::kNoRequest);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next check.
  std::ofstream(path_) << "any content";
  EXPECT_TRUE(stop.should_stop());
  EXPECT_EQ(stop.remove().outcome, StopRemoval::Outcome::kRemoved);
  EXPECT_FALSE(exists(path_));
}

TEST_F(StopSignal, ADirectoryStopsButStaysAndIsReported) {
  const presence::StopSignal stop(path_);
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_TRUE(stop.should_stop());
  const StopRemoval removal = stop.remove();
  EXPECT_EQ(removal.outcome, StopRemoval::Outcome::kDirectory);
  EXPECT_TRUE(exists(path_));
  EXPECT_EQ(stop_removal_problem(path_, removal), "the stop request " + path_ +
                                                      " is a directory, which is not removed: the next run with this "
                                                      "TMPDIR will stop at once");
  // This failure is built by hand, since a read-only file system is hard to arrange; the errno
  // value supplies the text in parentheses.
  EXPECT_EQ(stop_removal_problem(path_, {StopRemoval::Outcome::kFailed, EROFS}),
            "cannot remove the stop signal file " + path_ +
                " (Read-only file system): the next run with this TMPDIR will stop at once");
}

TEST_F(StopSignal, LinksCountOnlyWhenTheyLeadSomewhere) {
  const presence::StopSignal stop(path_);
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), path_.c_str()), 0);
  EXPECT_FALSE(stop.should_stop());
  stop.remove();
  EXPECT_TRUE(exists(path_));  // a dangling link is not removed
  // symlink fails if the name already exists, so the dangling link has to go first.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "x";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_TRUE(stop.should_stop());
  stop.remove();
  EXPECT_FALSE(exists(path_));
  EXPECT_TRUE(exists(target));  // the link goes, not what it points at
}

TEST_F(StopSignal, AnotherUsersFileIsNeitherObeyedNorRemoved) {
  // Only a privileged process can give a file away with chown.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const presence::StopSignal stop(path_);
  std::ofstream(path_) << "x";
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(stop.should_stop());
  stop.remove();
  EXPECT_TRUE(exists(path_));
}

// The path is fixed once, the directory resolved at every call: a TMPDIR made
// after start-up, or re-made, still holds the stop request.
TEST_F(StopSignal, ADirectoryMadeOrRemadeLaterIsFollowed) {
  const std::string later = dir_ + "/later";
  const presence::StopSignal stop(later + "/presence_detector.stop");
  // A directory that does not exist yet is not a reason to call the path unusable.
  EXPECT_EQ(stop.unusable_reason(), "");
  // The second round uses a freshly made directory under the same name. A descriptor kept from the
  // first round would still refer to the deleted one and miss the new file.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
    std::ofstream(later + "/presence_detector.stop") << "x";
    EXPECT_TRUE(stop.should_stop());
    EXPECT_EQ(stop.remove().outcome, StopRemoval::Outcome::kRemoved);
    EXPECT_FALSE(exists(later + "/presence_detector.stop"));
    // rmdir succeeds only on an empty directory, so this also depends on the stop file being gone.
    ASSERT_EQ(rmdir(later.c_str()), 0);
  }
}

// A path longer than one path call takes is tested and removed relative to
// its directory; one that cannot be reached at all says so at once.
TEST_F(StopSignal, APathBeyondTheSystemLimitIsReachedThroughItsDirectory) {
  // Directories of 200 characters, then one that brings the directory to
  // 10 below the limit: the stop file's path goes past it.
  std::string deep = dir_;
  // Runs while a slash and at least one character still fit. With a PATH_MAX of 4096 and deep at
  // 4000, the length is min(200, 85), which brings deep to 4086 and ends the loop. Adding the
  // slash and 22-character file name then gives 4109, past the limit, while every mkdir path stays
  // below it.
  while (deep.size() + 2 <= PATH_MAX - 10) {
    const size_t length = std::min<size_t>(200, PATH_MAX - 10 - deep.size() - 1);
    deep += "/" + std::string(length, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
  }
  const std::string long_path = deep + "/presence_detector.stop";
  ASSERT_GE(long_path.size(), static_cast<size_t>(PATH_MAX));
  const presence::StopSignal stop(long_path);
  EXPECT_EQ(stop.unusable_reason(), "");
  EXPECT_FALSE(stop.should_stop());
  // The full path is too long for a single call, so the test also creates and checks the file
  // relative to a descriptor. exists() would be no use here: lstat would fail on the length alone
  // and look like a removal.
  const int dir = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  close(openat(dir, "presence_detector.stop", O_WRONLY | O_CREAT, 0600));
  EXPECT_TRUE(stop.should_stop());
  EXPECT_EQ(stop.remove().outcome, StopRemoval::Outcome::kRemoved);
  struct stat entry {};
  EXPECT_NE(fstatat(dir, "presence_detector.stop", &entry, AT_SYMLINK_NOFOLLOW), 0);
  close(dir);

  // Here the directory part itself exceeds the limit, unlike above where only the file name
  // crossed it.
  const presence::StopSignal unreachable(deep + "/" + std::string(PATH_MAX, 'x') + "/presence_detector.stop");
  EXPECT_NE(unreachable.unusable_reason().find("longer than the system's limit"), std::string::npos);
  std::ofstream(dir_ + "/file") << "x";
  const presence::StopSignal in_a_file(dir_ + "/file/presence_detector.stop");
  EXPECT_EQ(in_a_file.unusable_reason(), "TMPDIR " + dir_ + "/file is not a directory");
}

TEST(ModelLocation, JoinsWithExactlyOneSlashAndKeepsDotDot) {
  EXPECT_EQ(text::join_path("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(text::join_path("/a/b/", "c"), "/a/b/c");
  // An empty directory adds no slash, since "/c" would point at the root instead of the working
  // directory.
  EXPECT_EQ(text::join_path("", "c"), "c");
  // Test binaries are not in a bundle, so the development layout applies.
  EXPECT_EQ(locate_model("/src/presence_detector"), std::string("/src/presence_detector/../../") + kModelRelativePath);
  EXPECT_FALSE(path_exists("/definitely/not/here"));
  EXPECT_TRUE(path_exists("/tmp"));
}

// How the lock finds the stop signal file's directory (Landlock's rule, the macOS
// profile's resolved path) and how the bundle is recognised.
TEST(PathText, ParentDirectoryAndLastComponent) {
  // A file directly under the root has parent "/", not an empty string, and a bare name has parent
  // ".". In "dir/" the split falls at the final slash, leaving "dir" and an empty last component.
  const struct {
    const char* path;
    const char* parent;
    const char* last;
  } cases[] = {
      {"/tmp/presence_detector.stop", "/tmp", "presence_detector.stop"},
      {"/presence_detector.stop", "/", "presence_detector.stop"},
      {"presence_detector.stop", ".", "presence_detector.stop"},  // TMPDIR set but empty
      {"/App/Contents/MacOS", "/App/Contents", "MacOS"},
      {"dir/", "dir", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(text::parent_directory(c.path), c.parent);
    EXPECT_EQ(text::last_component(c.path), c.last);
  }
}

}  // namespace
