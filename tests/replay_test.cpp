// The replay as a stand-in camera: what it opens, the frames and the rate it
// delivers, and a whole run of presence_replay on frames no camera would store.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "child_process.h"
#include "demo_video.h"
#include "replay_capture.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string kReplay = PD_REPLAY_BIN;
const std::string kImages = PD_TEST_IMAGE_DIR;

std::string numbered(const std::string& dir, int number, const std::string& extension) {
  char name[32];
  (void)std::snprintf(name, sizeof name, "/%04d.", number);  // an int takes at most 11 characters
  return dir + name + extension;
}

class Replay : public ::testing::Test {
 protected:
  TempDir temp_{"presence-replay"};
  const std::string dir_ = temp_.path();
};

// Each kind of PNG or JPEG reaches the loop as a camera frame: 8-bit BGR, the
// same colour (alpha dropped, 16-bit samples scaled, grey spread to all three).
TEST_F(Replay, EveryCommonKindOfFrameIsDeliveredAsEightBitBgr) {
  const struct {
    const char* what;
    const char* extension;
    cv::Mat stored;
    cv::Vec3b delivered;
    int tolerance;  // JPEG is lossy
  } cases[] = {
      {"8-bit BGR PNG", "png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 128, 250)), {10, 128, 250}, 0},
      {"8-bit grey PNG", "png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(77)), {77, 77, 77}, 0},
      {"16-bit grey PNG", "png", cv::Mat(8, 8, CV_16UC1, cv::Scalar(200 * 257)), {200, 200, 200}, 0},
      {"16-bit BGR PNG", "png", cv::Mat(8, 8, CV_16UC3, cv::Scalar(0, 65535, 128 * 257)), {0, 255, 128}, 0},
      {"8-bit BGRA PNG, transparent", "png", cv::Mat(8, 8, CV_8UC4, cv::Scalar(30, 60, 90, 0)), {30, 60, 90}, 0},
      {"16-bit BGRA PNG", "png", cv::Mat(8, 8, CV_16UC4, cv::Scalar(257, 2 * 257, 3 * 257, 65535)), {1, 2, 3}, 0},
      {"grey JPEG", "jpg", cv::Mat(16, 16, CV_8UC1, cv::Scalar(140)), {140, 140, 140}, 2},
      {"colour JPEG", "jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(40, 80, 160)), {40, 80, 160}, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string frames = dir_ + "/kind" + std::to_string(n++);
    ASSERT_EQ(mkdir(frames.c_str(), 0700), 0);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(cv::imwrite(numbered(frames, i, c.extension), c.stored));
    ReplayCapture capture(frames + "/%04d." + c.extension, nullptr, 1000.0);
    ASSERT_TRUE(capture.isOpened()) << capture.open_problem();
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_WIDTH), c.stored.cols);
    for (int read = 0; read < 3; ++read) {  // the third starts the sequence again
      cv::Mat frame;
      ASSERT_TRUE(capture.read(frame));
      ASSERT_EQ(frame.type(), CV_8UC3);
      ASSERT_EQ(frame.size(), c.stored.size());
      for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(frame.at<cv::Vec3b>(3, 3)[channel], c.delivered[channel], c.tolerance) << "channel " << channel;
    }
  }
}

// A sequence has no rate of its own: 15 a second, as the detector asks a camera
// for, unless one is given; a video plays at its own rate unless one is given.
TEST_F(Replay, FramesComeAtTheFilesRateOrFifteenASecondOrTheOneGiven) {
  const std::string frames = dir_ + "/frames";
  ASSERT_EQ(mkdir(frames.c_str(), 0700), 0);
  for (int i = 1; i <= 3; ++i)  // numbered from 1, as OpenCV also allows
    ASSERT_TRUE(cv::imwrite(numbered(frames, i, "png"), cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(i))));
  const std::string video = dir_ + "/25fps.avi";
  {
    cv::VideoWriter writer(video, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0,
                           cv::Size(32, 24));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 3; ++i) writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(i * 50)));
  }
  const struct {
    std::string path;
    std::optional<double> fps;
    double delivered_fps;
  } cases[] = {
      {frames + "/%04d.png", std::nullopt, 15.0},
      {frames + "/%04d.png", 4.0, 4.0},
      {video, std::nullopt, 25.0},
      {video, 10.0, 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " at " + std::to_string(c.delivered_fps));
    ReplayCapture capture(c.path, nullptr, c.fps);
    ASSERT_TRUE(capture.isOpened()) << capture.open_problem();
    EXPECT_EQ(capture.get(cv::CAP_PROP_FPS), c.delivered_fps);
    // Six frames, the first at once: five frame periods.
    cv::Mat frame;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(capture.read(frame));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 5.0 / c.delivered_fps - 0.005);
  }
}

TEST_F(Replay, WhatCannotBePlayedIsNamed) {
  const std::string unreadable = dir_ + "/clip.mp4";
  std::ofstream(unreadable) << "not a video the build can decode";
  const std::string fifo = dir_ + "/video.avi";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sequence = dir_ + "/seq";
  ASSERT_EQ(mkdir(sequence.c_str(), 0700), 0);
  ASSERT_TRUE(cv::imwrite(numbered(sequence, 0, "png"), cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1))));
  ASSERT_EQ(mkfifo(numbered(sequence, 1, "png").c_str(), 0600), 0);  // OpenCV would wait on it for ever
  const std::string kinds = "this build reads MJPG AVI files, image sequences of PNG, JPEG or BMP files";
  const struct {
    std::string path, problem;
  } cases[] = {
      {dir_ + "/missing.avi", "no such file: " + dir_ + "/missing.avi"},
      {dir_ + "/none/%04d.png", "no such file: " + dir_ + "/none/0000.png (nor " + dir_ + "/none/0001.png)"},
      {unreadable, "cannot read " + unreadable + "; " + kinds},
      {dir_, "is not a regular file"},
      {fifo, "is not a regular file"},
      {sequence + "/%04d.png", numbered(sequence, 1, "png") + " is not a regular file"},
      // Not a pattern OpenCV accepts: a file of that name, which does not exist.
      {dir_ + "/%s.png", "no such file: " + dir_ + "/%s.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ReplayCapture capture(c.path);
    EXPECT_FALSE(capture.isOpened());
    EXPECT_NE(capture.open_problem().find(c.problem), std::string::npos) << capture.open_problem();
  }
}

ChildProcess::Options run_options(const std::string& tmpdir) {
  ChildProcess::Options options;
  options.set_env["TMPDIR"] = tmpdir;
  options.set_env["OPENCV_LOG_LEVEL"] = "WARNING";  // whatever the default, a warning would show
  // The replay locks itself: the sanitizers' checks that need a new pipe or process cannot run then.
  options.set_env["ASAN_OPTIONS"] = "detect_leaks=0";
  options.set_env["UBSAN_OPTIONS"] = "suppressions=" + std::string(PD_SOURCE_DIR) + "/tests/locked-run.supp";
  return options;
}

// The whole program on what a camera never stores (16-bit frames with alpha)
// and on a video: faces found, and nothing on standard error but the replay's
// own closing count, no library message at all.
TEST_F(Replay, AGoodRunScoresItsFramesAndSaysNothingElse) {
  const std::string frames = dir_ + "/frames";
  ASSERT_EQ(mkdir(frames.c_str(), 0700), 0);
  cv::Mat face = cv::imread(kImages + "/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(face.empty());
  cv::cvtColor(face, face, cv::COLOR_BGR2BGRA);
  face.convertTo(face, CV_16U, 257.0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cv::imwrite(numbered(frames, i, "png"), face));
  const std::string video = dir_ + "/faces.avi";
  ASSERT_TRUE(write_demo_video(video, kImages + "/astronaut.png", kImages + "/coffee.png", 2.0, 0.0));

  for (const std::string& path : {frames + "/%04d.png", video}) {
    SCOPED_TRACE(path);
    ChildProcess child({kReplay, path}, run_options(dir_));
    std::optional<std::string> line;
    while ((line = child.read_line(30s)) && line->rfind("{\"score\": ", 0) != 0) {
    }
    ASSERT_TRUE(line) << child.stderr_text();
    EXPECT_EQ(*line, "{\"score\": 100.0, \"present\": true}");
    std::ofstream(dir_ + "/presence_detector.stop") << "";
    child.read_all_lines();
    const auto exit = child.wait();
    EXPECT_TRUE(exit.exited && exit.code == 0) << child.stderr_text();
    const std::string& diagnostics = child.stderr_text();
    EXPECT_EQ(diagnostics.rfind("presence_replay: delivered ", 0), 0u) << diagnostics;
    EXPECT_EQ(diagnostics.find('\n'), diagnostics.size() - 1) << diagnostics;
  }
}

// Each value that means nothing, at either end or none at all, gets one
// diagnostic line naming the bound.
TEST_F(Replay, ABadOptionEndsTheRunBeforeAnyStatusLine) {
  const std::string fps = "--fps takes a rate from 0.1 to 1000 frames a second";
  const std::string unplug = "--unplug-after takes a number of seconds from 0 to 86400";
  const struct {
    std::vector<std::string> options;
    std::string diagnostic;
  } cases[] = {
      {{"--fps", "0"}, fps},
      {{"--fps", "-15"}, fps},
      {{"--fps", "0.05"}, fps},
      {{"--fps", "1e-300"}, fps},
      {{"--fps", "1000.5"}, fps},
      {{"--fps", "1e300"}, fps},
      {{"--fps", "nan"}, fps},
      {{"--fps", "fast"}, fps},
      {{"--fps", "15fps"}, fps},
      {{"--fps", ""}, fps},
      {{"--fps"}, fps},
      {{"--unplug-after", "-1"}, unplug},
      {{"--unplug-after", "-0.001"}, unplug},
      {{"--unplug-after", "86401"}, unplug},
      {{"--unplug-after", "1e300"}, unplug},
      {{"--unplug-after", "inf"}, unplug},
      {{"--unplug-after", "soon"}, unplug},
      {{"--unplug-after"}, unplug},
      {{"--loop", "2"}, "unknown option --loop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.front() + " " + (c.options.size() > 1 ? c.options[1] : "(none)"));
    std::vector<std::string> argv = {kReplay};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(dir_ + "/video.avi");
    ChildProcess child(argv, run_options(dir_));
    EXPECT_TRUE(child.read_all_lines().empty());
    EXPECT_EQ(child.wait().code, 2);
    const std::string& diagnostics = child.stderr_text();
    EXPECT_EQ(diagnostics.rfind("presence_replay: " + c.diagnostic + " (usage: ", 0), 0u) << diagnostics;
    EXPECT_EQ(diagnostics.find('\n'), diagnostics.size() - 1) << diagnostics;
  }
}

}  // namespace
