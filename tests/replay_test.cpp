// The replay as a stand-in camera: what it opens, the frames and the rate it
// delivers, and a whole run of presence_replay on frames no camera would store.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "avi_frames.h"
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
  const std::string video = dir_ + "/faces.avi", yuyv = dir_ + "/faces-yuyv.avi";
  ASSERT_TRUE(write_demo_video(video, kImages + "/astronaut.png", kImages + "/coffee.png", 2.0, 0.0));
  ASSERT_TRUE(write_yuyv_copy(video, yuyv));

  for (const std::string& path : {frames + "/%04d.png", video, yuyv}) {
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
    // The frames behind the score line, at least, were counted.
    EXPECT_GT(std::atol(diagnostics.c_str() + std::strlen("presence_replay: delivered ")), 0) << diagnostics;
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

// An AVI's frames as V4L2 hands them over: converted to BGR by default, as
// stored when raw frames are asked for (MJPG: the JPEG's bytes; YUYV: the
// 4:2:2 bytes), with the format named as V4L2 names it.
TEST_F(Replay, AnAviHandsOverItsFramesAsStoredWhenRawFramesAreAskedFor) {
  cv::Mat picture(24, 32, CV_8UC3);
  cv::randu(picture, 0, 256);
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", picture, jpeg));
  const std::vector<unsigned char> yuyv = bgr_to_yuyv(picture.ptr(), 32, 24);
  const cv::Mat yuyv_frame = cv::Mat(24, 32, CV_8UC2, const_cast<unsigned char*>(yuyv.data())).clone();
  cv::Mat yuyv_bgr;
  cv::cvtColor(yuyv_frame, yuyv_bgr, cv::COLOR_YUV2BGR_YUYV);
  const struct {
    const char* what;
    AviFrames::Codec codec;
    std::vector<unsigned char> stored;
    cv::Mat bgr, raw;
    const char* fourcc;
  } cases[] = {
      {"MJPG", AviFrames::Codec::kMjpeg, jpeg, cv::imdecode(jpeg, cv::IMREAD_COLOR), cv::Mat(jpeg, true).reshape(1, 1),
       "MJPG"},
      {"YUY2", AviFrames::Codec::kYuyv, yuyv, yuyv_bgr, yuyv_frame, "YUYV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string video = dir_ + "/" + c.what + ".avi";
    ASSERT_TRUE(write_avi(video, c.codec, 32, 24, 30, {c.stored, c.stored}));
    ReplayCapture capture(video, nullptr, 1000.0);
    ASSERT_TRUE(capture.isOpened()) << capture.open_problem();
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_WIDTH), 32);
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_HEIGHT), 24);
    cv::Mat frame;
    ASSERT_TRUE(capture.read(frame));
    ASSERT_EQ(frame.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(frame, c.bgr, cv::NORM_INF), 0.0);
    ASSERT_TRUE(capture.set(cv::CAP_PROP_CONVERT_RGB, 0));
    EXPECT_EQ(capture.get(cv::CAP_PROP_FOURCC),
              cv::VideoWriter::fourcc(c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3]));
    for (int read = 0; read < 2; ++read) {  // the second starts the video again
      ASSERT_TRUE(capture.read(frame));
      ASSERT_EQ(frame.type(), c.raw.type());
      ASSERT_EQ(frame.size(), c.raw.size());
      EXPECT_EQ(cv::norm(frame, c.raw, cv::NORM_INF), 0.0);
    }
  }
}

std::vector<unsigned char> encoded(const std::string& extension, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(extension, image, bytes));
  return bytes;
}

// A JPEG's frame header made to declare width x height.
std::vector<unsigned char> declaring(std::vector<unsigned char> jpeg, int width, int height) {
  for (size_t i = 2; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
      jpeg[i + 6] = static_cast<unsigned char>(height);
      jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
      jpeg[i + 8] = static_cast<unsigned char>(width);
      break;
    }
  return jpeg;
}

// The whole program on an MJPEG stream that turns bad after its first frame:
// frames that do not decode, of another size, of another format, declaring
// gigapixels or thousands of scans. None is scored (presence is never frozen
// at the last good frame's): after 5 s without a usable frame the run ends
// as for an unplugged camera, status 74.
TEST_F(Replay, FramesThatCannotBeUsedEndTheRunAsAnUnpluggedCameraDoes) {
  cv::Mat face = cv::imread(kImages + "/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(face.empty());
  cv::resize(face, face, cv::Size(320, 240));
  const std::vector<unsigned char> good = encoded(".jpg", face);
  std::vector<unsigned char> scans;  // a progressive JPEG of 4000 more (empty) scans
  ASSERT_TRUE(cv::imencode(".jpg", face, scans, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  {
    size_t sos = scans.size() - 2;
    while (!(scans[sos] == 0xFF && scans[sos + 1] == 0xDA)) --sos;
    const std::vector<unsigned char> header(scans.begin() + static_cast<std::ptrdiff_t>(sos),
                                            scans.begin() + static_cast<std::ptrdiff_t>(sos + 2 + scans[sos + 3]));
    for (int i = 0; i < 4000; ++i) scans.insert(scans.end() - 2, header.begin(), header.end());
  }
  const std::vector<std::vector<unsigned char>> bad = {
      std::vector<unsigned char>(good.begin(), good.begin() + 300),
      encoded(".jpg", cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(80))),
      declaring(good, 16384, 16384),
      encoded(".png", face),
      encoded(".bmp", face),
      scans,
      {'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e'},
  };
  std::vector<std::vector<unsigned char>> frames = {good};
  for (int i = 0; i < 210; ++i) frames.push_back(bad[static_cast<size_t>(i) % bad.size()]);
  const std::string video = dir_ + "/turns-bad.avi";
  ASSERT_TRUE(write_avi(video, AviFrames::Codec::kMjpeg, 320, 240, 15, frames));
  ChildProcess child({kReplay, video}, run_options(dir_));
  const std::vector<std::string> lines = child.read_all_lines(30s);
  const auto exit = child.wait();
  EXPECT_TRUE(exit.exited && exit.code == 74) << child.stderr_text();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3], "{\"info\": \"Camera resolution: 320x240\"}");
  for (size_t i = 4; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].find("score"), std::string::npos) << lines[i];
  EXPECT_EQ(lines.back(), "{\"info\": \"Presence detector exited\"}");
  EXPECT_NE(child.stderr_text().find("presence_replay: camera 0 delivered no usable frame for 5 seconds (the last: "),
            std::string::npos)
      << child.stderr_text();
}

// Frames the replay itself decodes (an image sequence, a BMP or PNG frame in
// an AVI) are refused before decoding when they declare more than the
// detector takes: the run ends with the reason.
TEST_F(Replay, FramesOverThePixelBudgetAreRefusedWhateverTheirFormat) {
  std::vector<unsigned char> bmp = encoded(".bmp", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(5)));
  for (size_t at : {size_t{18}, size_t{22}})  // width and height: 16384
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<unsigned char>(16384u >> (8 * i));
  const std::string sequence = dir_ + "/bmp";
  ASSERT_EQ(mkdir(sequence.c_str(), 0700), 0);
  std::ofstream(numbered(sequence, 0, "png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
  const std::string video = dir_ + "/bmp-frame.avi";
  ASSERT_TRUE(write_avi(video, AviFrames::Codec::kMjpeg, 8, 8, 15, {bmp}));
  for (const std::string& path : {sequence + "/%04d.png", video}) {
    SCOPED_TRACE(path);
    ReplayCapture capture(path);
    ASSERT_TRUE(capture.isOpened()) << capture.open_problem();
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_WIDTH), 16384);
    cv::Mat frame;
    try {
      (void)capture.read(frame);
      ADD_FAILURE() << "read a frame of 16384 x 16384";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "cannot replay " + path +
                                           ": the image is 16384x16384 pixels, more than the 16777216 (4096x4096) the "
                                           "face detector takes");
    }
  }
}

// A video's frames are found once, not again at each round; a file replaced
// while it plays is found afresh at the end of the round.
TEST_F(Replay, AVideoReplacedWhileItPlaysIsFoundAfresh) {
  const auto frames_of = [](int count, int width, uchar shade) {
    std::vector<std::vector<unsigned char>> frames;
    frames.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
      frames.push_back(encoded(".jpg", cv::Mat(24, width, CV_8UC3, cv::Scalar::all(shade))));
    return frames;
  };
  const std::string video = dir_ + "/replaced.avi", next = dir_ + "/next.avi";
  ASSERT_TRUE(write_avi(video, AviFrames::Codec::kMjpeg, 32, 24, 30, frames_of(2, 32, 40)));
  ASSERT_TRUE(write_avi(next, AviFrames::Codec::kMjpeg, 48, 24, 30, frames_of(3, 48, 200)));
  ReplayCapture capture(video, nullptr, 1000.0);
  ASSERT_TRUE(capture.isOpened()) << capture.open_problem();
  cv::Mat frame;
  for (int i = 0; i < 4; ++i) {  // two rounds of the same file
    ASSERT_TRUE(capture.read(frame));
    EXPECT_EQ(frame.cols, 32);
  }
  ASSERT_EQ(std::rename(next.c_str(), video.c_str()), 0);
  ASSERT_TRUE(capture.read(frame));  // the round under way ended: the new file's first frame
  EXPECT_EQ(frame.cols, 48);
  EXPECT_NEAR(frame.at<cv::Vec3b>(5, 5)[0], 200, 3);
}

// A sequence plays its files in the order of their numbers, as the pattern
// writes them, from 0 (or 1 when there is no 0) up to the first number
// missing, then from its first again; each frame handed out is counted, and
// from an unplug on no read succeeds and none is counted.
TEST_F(Replay, ASequencePlaysFromItsFirstNumberToItsFirstGapThenAgain) {
  const struct {
    const char* pattern;
    std::vector<int> numbers;  // the files there are, each frame of shade 10 × its number
    std::vector<int> played;   // the numbers of the frames the reads get, in order
  } cases[] = {
      {"%04d.png", {0, 1, 2, 4}, {0, 1, 2, 0, 1, 2, 0}},
      {"%d.png", {1, 2, 10}, {1, 2, 1, 2, 1}},
      {"cam%02u-left.png", {0, 1, 12}, {0, 1, 0, 1}},
      {"%3d.png", {0, 1}, {0, 1, 0}},  // padded with spaces, as printf pads
      {"%d.png", {0}, {0, 0, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string frames = dir_ + "/sequence" + std::to_string(n++);
    ASSERT_EQ(mkdir(frames.c_str(), 0700), 0);
    for (int number : c.numbers) {
      char name[64];
      (void)std::snprintf(name, sizeof name, c.pattern, number);
      ASSERT_TRUE(cv::imwrite(frames + "/" + name, cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(10 * number))));
    }
    long delivered = 0;
    ReplayCapture capture(frames + "/" + c.pattern, &delivered, 1000.0);
    ASSERT_TRUE(capture.isOpened()) << capture.open_problem();
    std::vector<int> played;
    cv::Mat frame;
    for (size_t i = 0; i < c.played.size(); ++i) {
      ASSERT_TRUE(capture.read(frame));
      played.push_back(frame.at<cv::Vec3b>(0, 0)[0] / 10);
    }
    EXPECT_EQ(played, c.played);
    EXPECT_EQ(delivered, static_cast<long>(c.played.size()));
    capture.unplug_after(0.0);
    EXPECT_FALSE(capture.read(frame));
    EXPECT_EQ(delivered, static_cast<long>(c.played.size()));
  }
}

}  // namespace
