// detect_faces as its user sees it: the JSON lines, the exit statuses, the
// options, the default model and the drawings.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "child_process.h"
#include "temp_dir.h"

namespace {

const std::string kTool = PD_DETECT_FACES_BIN;
const std::string kImages = PD_TEST_IMAGE_DIR;

TEST(DetectFaces, PrintsOneLinePerImageWithTheDefaultModel) {
  const std::string face = kImages + "/astronaut.png";
  // A path that JSON must escape, for an image that is read and one that is not.
  TempDir dir("detect-faces");
  // The quotes in this name must come out as \" in the JSON line. The file is a copy of a
  // photograph without a face, so it also covers the empty detection list.
  const std::string none = dir.path() + "/chelsea \"copy\".png";
  std::filesystem::copy_file(kImages + "/chelsea.png", none);
  const std::string missing = dir.path() + "/no \"such\" image.png";
  ChildProcess child({kTool, face, none, missing});
  // One line comes back per argument, in the order given, and the image that cannot be read does
  // not stop the others. Boxes are in pixels, while keypoints are fractions of the image's width
  // and height: the first one, 0.3935 and 0.2049 of 512, lies at about (201, 105), inside the box
  // that spans 177 to 272 across and 82 to 177 down.
  EXPECT_EQ(child.read_all_lines(),
            (std::vector<std::string>{
                "{\"image\": \"" + face +
                    "\", \"width\": 512, \"height\": 512, \"detections\": [{\"score\": 0.921739, \"box\": [177, 82, "
                    "95, 95], \"keypoints\": [[0.3935, 0.2049], [0.4802, 0.2131], [0.4305, 0.2486], [0.4293, "
                    "0.2903], [0.3480, 0.2260], [0.5316, 0.2419]]}]}",
                "{\"image\": \"" + dir.path() +
                    "/chelsea \\\"copy\\\".png\", \"width\": 451, \"height\": 300, \"detections\": []}",
                "{\"image\": \"" + dir.path() + "/no \\\"such\\\" image.png\", \"error\": \"cannot read the image\"}",
            }));
  const auto exit = child.wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 1);  // one image failed
}

TEST(DetectFaces, FailsWhenItsLinesCannotBeDelivered) {
  // Linux has this device, where each write fails with ENOSPC; a system without it, such as macOS,
  // skips the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  ChildProcess::Options options;
  options.stdout_path = "/dev/full";  // every write fails: no space left on the device
  ChildProcess child({kTool, kImages + "/astronaut.png"}, options);
  const auto exit = child.wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 1);  // the image was read, but its line never reached the caller
}

TEST(DetectFaces, ThresholdAndModelOptions) {
  const std::string face = kImages + "/astronaut.png";
  // Each case gives the arguments after the program's name, then the exit status, the number of
  // lines on stdout and a text that stderr must contain. Bad usage ends with 2 and a model that
  // cannot be loaded with 1, both before a line is printed.
  const struct {
    std::vector<std::string> args;
    int code;
    size_t lines;
    const char* diagnostic;
  } cases[] = {
      {{"--min-confidence", "0.95", face}, 0, 1, ""},        // the face scores 0.92: no detection, no failure
      {{"--min-confidence", "1", face}, 0, 1, ""},           // both ends of [0, 1] are thresholds
      {{"--min-confidence", "0.95", "--", face}, 0, 1, ""},  // after "--", images only
      {{"--min-confidence", "1.5", face}, 2, 0, "--min-confidence"},
      {{"--min-confidence", "half", face}, 2, 0, "--min-confidence"},
      {{"--model", kImages + "/missing.tflite", face}, 1, 0, "missing.tflite"},
      {{"--bogus", face}, 2, 0, "unknown option --bogus"},
      {{}, 2, 0, "no image given"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildProcess child(argv);
    const std::vector<std::string> lines = child.read_all_lines();
    EXPECT_EQ(lines.size(), c.lines);
    // The cases that print a line use thresholds of 0.95 and 1, both above the face's 0.921739, so
    // the image is reported with an empty list.
    if (c.lines == 1) {
      EXPECT_NE(lines[0].find("\"detections\": []"), std::string::npos) << lines[0];
    }
    const auto exit = child.wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_NE(child.stderr_text().find(c.diagnostic), std::string::npos) << child.stderr_text();
  }
}

TEST(DetectFaces, ReportsEveryDrawingItCannotWrite) {
  TempDir temp("detect-faces");
  const std::string& dir = temp.path();
  // The second photograph has no face, and a drawing is expected for it all the same.
  const std::vector<std::string> images = {kImages + "/astronaut.png", kImages + "/coffee.png"};
  const std::string plain_file = dir + "/plain-file";
  std::ofstream(plain_file) << "";
  const std::string read_only = dir + "/read-only";
  // Mode 0500 lets the owner list and enter the directory but create nothing in it.
  ASSERT_EQ(mkdir(read_only.c_str(), 0500), 0);
  const std::string writable = dir + "/annotated";
  ASSERT_EQ(mkdir(writable.c_str(), 0700), 0);
  const struct {
    std::string dir;
    bool written;
  } cases[] = {{writable, true}, {dir + "/missing", false}, {plain_file, false}, {read_only, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    if (c.dir == read_only && geteuid() == 0) continue;  // root writes there anyway
    std::vector<std::string> argv = {kTool, "--annotate", c.dir};
    argv.insert(argv.end(), images.begin(), images.end());
    ChildProcess child(argv);
    const auto lines = child.read_all_lines();
    const auto exit = child.wait();
    // An assertion, not an expectation: a missing line here would mean that the failed drawing had
    // suppressed the detections, which must reach stdout in each case.
    ASSERT_EQ(lines.size(), images.size());  // the detections are still reported
    for (const auto& line : lines) EXPECT_NE(line.find("\"detections\": ["), std::string::npos) << line;
    // The images themselves were all read, so a status of 1 can come only from the drawings.
    EXPECT_EQ(exit.code, c.written ? 0 : 1);
    const std::string& diagnostics = child.stderr_text();
    for (const auto& image : images) {
      // The substring starts at the last slash and keeps it, so astronaut.png becomes
      // <dir>/astronaut.png.annotated.png.
      const std::string drawing = c.dir + image.substr(image.find_last_of('/')) + ".annotated.png";
      struct stat s {};
      EXPECT_EQ(stat(drawing.c_str(), &s) == 0 && s.st_size > 0, c.written) << drawing;
      // Checked in both directions and for both images: a drawing that failed is named in the
      // diagnostics, the second as well as the first, and one that was written is not.
      EXPECT_EQ(diagnostics.find("cannot write " + drawing) != std::string::npos, !c.written) << diagnostics;
    }
    if (c.written) {  // the face's box in green, its first keypoint in red (box [177, 82, 95, 95])
      const cv::Mat drawn = cv::imread(c.dir + "/astronaut.png.annotated.png", cv::IMREAD_COLOR);
      ASSERT_FALSE(drawn.empty());
      // at() takes the row before the column, and OpenCV stores blue, green, red. Row 82 + 47 =
      // 129 at column 177 is the middle of the box's left edge, away from its corners.
      EXPECT_EQ(drawn.at<cv::Vec3b>(82 + 47, 177), cv::Vec3b(0, 255, 0));
      // The fractions scale to 104.9 and 201.5 and are truncated, so the pixel looked at is row
      // 104, column 201.
      EXPECT_EQ(drawn.at<cv::Vec3b>(static_cast<int>(0.2049 * 512), static_cast<int>(0.3935 * 512)),
                cv::Vec3b(0, 0, 255));
    }
  }
}

// The photographs make libpng warn (an odd colour profile); the tools show it
// only when OpenCV's log is asked for, as a warning of that log.
TEST(DetectFaces, TheToolsPrintNoDecoderWarningsUnlessOpenCvsLogIsAskedFor) {
  TempDir dir("quiet-tools");
  const std::string face = kImages + "/astronaut.png", empty = kImages + "/coffee.png";
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "OPENCV_LOG_LEVEL=WARNING" : "OPENCV_LOG_LEVEL unset");
    // Made anew in each pass, so the variable set for one pass cannot reach the other.
    ChildProcess::Options options;
    if (asked) {
      options.set_env["OPENCV_LOG_LEVEL"] = "WARNING";
    } else {
      // The variable is removed, not merely left alone, because the environment the tests run in
      // may already set it.
      options.unset_env = {"OPENCV_LOG_LEVEL"};
    }
    // Both tools decode the same two photographs, so either would show the warning. The video goes
    // into the temporary directory and is removed with it.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{kTool, face, empty},
          std::vector<std::string>{PD_MAKE_DEMO_VIDEO_BIN, dir.path() + "/demo.avi", face, empty, "1", "1"}}) {
      SCOPED_TRACE(argv[0]);
      ChildProcess child(argv, options);
      child.read_all_lines();
      EXPECT_EQ(child.wait().code, 0);
      if (asked) {
        EXPECT_NE(child.stderr_text().find("libpng: iCCP"), std::string::npos) << child.stderr_text();
      } else {
        // Equality with nothing, not just the absence of the libpng text: a successful run leaves
        // stderr silent.
        EXPECT_EQ(child.stderr_text(), "");
      }
    }
  }
}

}  // namespace
