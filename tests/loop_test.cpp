// The sampling loop and start-up with stand-ins for the camera, the detector
// and the clock: windows, scores, stops, failures and what the host sees.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "interrupt.h"
#include "presence/program.h"
#include "presence/sampling_loop.h"
#include "presence/status_lines.h"
#include "sanitizer_reads.h"
#include "stop_signal.h"
#include "temp_dir.h"

using namespace presence;

namespace {

// The host's view: every status line written, read back from a file.
class HostOutput {
 public:
  HostOutput() {
    char pattern[] = "/tmp/status-lines-XXXXXX";
    fd_ = mkstemp(pattern);
    path_ = pattern;
  }
  ~HostOutput() {
    close(fd_);
    unlink(path_.c_str());
  }
  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;
  HostOutput(HostOutput&&) = delete;
  HostOutput& operator=(HostOutput&&) = delete;
  int fd() const { return fd_; }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  int fd_;
  std::string path_;
};

struct Clock {
  double wall = 1'700'000'000.0;
  double steady = 1'000.0;
  std::vector<double> pauses;
};

// One step of the stand-in camera: a frame (with or without a face) or none,
// after both clocks have moved on by `advance` seconds and the wall clock
// alone has been set by `wall_step`.
struct Step {
  bool frame = true;
  bool face = false;
  double advance = 0.0;
  cv::Mat pixels = cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(7));
  double wall_step = 0.0;
  bool stop_during_read = false;  // the host creates the stop file while this frame is read
};

class StandInCamera : public cv::VideoCapture {
 public:
  StandInCamera(Clock& clock, std::deque<Step> steps) : clock_(clock), steps_(std::move(steps)) {}
  bool isOpened() const override { return true; }
  bool read(cv::OutputArray image) override {
    ++reads;
    if (steps_.empty()) {
      // The script is over: the host asks to stop.
      std::ofstream(get_stop_signal_path()) << "";
      return false;
    }
    Step step = steps_.front();
    steps_.pop_front();
    clock_.wall += step.advance + step.wall_step;
    clock_.steady += step.advance;
    faces.push_back(step.face);
    if (step.stop_during_read) std::ofstream(get_stop_signal_path()) << "";
    if (!step.frame) return false;
    step.pixels.copyTo(image);
    return true;
  }
  void release() override {
    ++releases;
    if (fail_release) throw std::runtime_error("the camera could not be released");
    if (interrupt_on_release) (void)raise(SIGINT);
  }
  int reads = 0;
  int releases = 0;
  bool fail_release = false;
  bool interrupt_on_release = false;
  std::deque<bool> faces;  // what the detector will find, frame by frame

 private:
  Clock& clock_;
  std::deque<Step> steps_;
};

class SamplingLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", temp_.path().c_str(), 1);
    stop_.emplace(get_stop_signal_path());
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  LoopEnvironment environment() {
    return LoopEnvironment{[this] { return clock_.wall; },
                           [this] { return clock_.steady; },
                           [this](double s) { clock_.pauses.push_back(s); },
                           [this] { return interrupt_after_frames_ >= 0 && frames_seen_ >= interrupt_after_frames_; },
                           {},
                           [this] { return stop_->should_stop(); },
                           [this] { stop_->remove(); }};
  }

  FaceTest detector_for(StandInCamera& camera) {
    return [this, &camera](const face_detector::Image& image, int64_t timestamp_ms) {
      EXPECT_EQ(image.image_format(), face_detector::ImageFormat::SRGB);
      received_.push_back(image.data().clone());
      timestamps_.push_back(timestamp_ms);
      clock_.wall += detection_seconds_;
      clock_.steady += detection_seconds_;
      ++frames_seen_;
      if (fail_at_frame_ == frames_seen_) {
        std::ofstream(get_stop_signal_path()) << "";  // a stop request that clean-up must still remove
        throw std::runtime_error("the detector failed");
      }
      const bool face = camera.faces.back();
      return face;
    };
  }

  // Runs the loop; returns the failure message, or "" after a requested stop.
  std::string run(StandInCamera& camera, int status_fd) {
    const LoopEnvironment env = environment();
    StatusWriter out(status_fd, env.interrupted);
    try {
      run_sampling_loop(camera, format_, detector_for(camera), out, env);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  bool stop_file_exists() const {
    struct stat s {};
    return lstat(get_stop_signal_path().c_str(), &s) == 0;
  }

  TempDir temp_{"loop-test"};
  std::optional<StopSignal> stop_;
  Clock clock_;
  std::vector<cv::Mat> received_;  // the pixels the detector was given, frame by frame
  std::vector<int64_t> timestamps_;
  int frames_seen_ = 0;
  double detection_seconds_ = 0.0;  // how long each detection takes on the clocks
  int fail_at_frame_ = -1;
  int interrupt_after_frames_ = -1;
  FrameFormat format_{FrameEncoding::kBgr, 4, 4};  // as the resolution line announced it
};

const std::string kStopLine = "{\"info\": \"Stop signal detected, exiting gracefully\"}";
const std::string kExitLine = "{\"info\": \"Presence detector exited\"}";

// n frames a window: each read moves the clock on by 1.125/n seconds (exact in binary).
std::deque<Step> window_of(const std::string& faces) {
  std::deque<Step> steps;
  for (char f : faces) {
    Step s;
    s.face = f == '1';
    s.advance = 1.125 / static_cast<double>(faces.size());
    steps.push_back(s);
  }
  return steps;
}

TEST_F(SamplingLoop, ScoresAWindowAsThePercentageOfFramesWithAFace) {
  const struct {
    const char* faces;
    const char* line;
  } cases[] = {
      {"111", "{\"score\": 100.0, \"present\": true}"},     {"000", "{\"score\": 0.0, \"present\": false}"},
      {"100", "{\"score\": 33.33, \"present\": true}"},     {"011", "{\"score\": 66.67, \"present\": true}"},
      {"00010000", "{\"score\": 12.5, \"present\": true}"}, {"000001", "{\"score\": 16.67, \"present\": true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faces);
    HostOutput host;
    StandInCamera camera(clock_, window_of(c.faces));
    EXPECT_EQ(run(camera, host.fd()), "");
    EXPECT_EQ(host.lines(), (std::vector<std::string>{c.line, kStopLine, kExitLine}));
    EXPECT_FALSE(stop_file_exists());
    EXPECT_EQ(camera.releases, 1);
  }
}

TEST_F(SamplingLoop, WindowsStartWhenTheLastOneClosedAndPauseAfterEachFrame) {
  HostOutput host;
  std::deque<Step> steps = window_of("11");
  for (const Step& s : window_of("0000")) steps.push_back(s);
  steps.push_back(Step{true, true, 0.1});  // an unfinished window is never reported
  StandInCamera camera(clock_, steps);
  const double start = clock_.wall;
  EXPECT_EQ(run(camera, host.fd()), "");
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"{\"score\": 100.0, \"present\": true}",
                                                    "{\"score\": 0.0, \"present\": false}", kStopLine, kExitLine}));
  EXPECT_EQ(clock_.pauses, std::vector<double>(7, 0.05));
  ASSERT_EQ(timestamps_.size(), 7u);
  EXPECT_EQ(timestamps_[0], static_cast<int64_t>((start + 0.5625) * 1000.0));
}

// A window closes on the first frame read a second or more after it opened,
// that frame included, and the next one opens at that frame's time.
TEST_F(SamplingLoop, AWindowClosesExactlyAtOneSecond) {
  const struct {
    const char* what;
    std::vector<double> advances;  // sums of binary fractions, exact on the clock
    const char* faces;
    std::vector<std::string> scores;
  } cases[] = {
      {"at one second", {0.5, 0.5}, "10", {"{\"score\": 50.0, \"present\": true}"}},
      {"a 256th short of it, then at it",
       {0.5, 0.49609375, 0.00390625},
       "001",
       {"{\"score\": 33.33, \"present\": true}"}},
      {"the next window counts from the late close",
       {0.75, 0.75, 0.5, 0.5, 0.25},
       "11011",
       {"{\"score\": 100.0, \"present\": true}", "{\"score\": 50.0, \"present\": true}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostOutput host;
    std::deque<Step> steps;
    for (size_t i = 0; i < c.advances.size(); ++i) steps.push_back(Step{true, c.faces[i] == '1', c.advances[i]});
    StandInCamera camera(clock_, steps);
    EXPECT_EQ(run(camera, host.fd()), "");
    std::vector<std::string> expected = c.scores;
    expected.push_back(kStopLine);
    expected.push_back(kExitLine);
    EXPECT_EQ(host.lines(), expected);
  }
}

// The frame is stamped before its detection, and the window tested on the
// time read after it.
TEST_F(SamplingLoop, DetectionTimeCountsTowardsTheWindowButNotTheTimestamp) {
  detection_seconds_ = 0.5;
  const double start = clock_.wall;
  HostOutput host;
  StandInCamera camera(clock_, {Step{true, true, 0.0}, Step{true, false, 0.0}, Step{true, true, 0.0}});
  EXPECT_EQ(run(camera, host.fd()), "");
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"{\"score\": 50.0, \"present\": true}", kStopLine, kExitLine}));
  const auto ms = [start](double seconds) { return static_cast<int64_t>((start + seconds) * 1000.0); };
  EXPECT_EQ(timestamps_, (std::vector<int64_t>{ms(0.0), ms(0.5), ms(1.0)}));
}

// The camera delivers blue-green-red; the detector must get red-green-blue,
// at the camera's size, stamped with the clock's time in whole milliseconds.
TEST_F(SamplingLoop, TheDetectorGetsEachFrameInRedGreenBlueAtItsSizeAndTime) {
  const cv::Scalar blue_bgr(255, 0, 0), red_bgr(0, 0, 255);
  clock_.wall = 1'700'000'000.0;
  format_ = FrameFormat{FrameEncoding::kBgr, 6, 4};
  std::deque<Step> steps;
  steps.push_back(Step{true, false, 0.0068359375, cv::Mat(4, 6, CV_8UC3, blue_bgr)});  // 6.8 ms: truncated to 6
  steps.push_back(Step{true, false, 0.25, cv::Mat(4, 6, CV_8UC3, red_bgr)});
  StandInCamera camera(clock_, steps);
  HostOutput host;
  EXPECT_EQ(run(camera, host.fd()), "");
  ASSERT_EQ(received_.size(), 2u);
  const cv::Scalar blue_rgb(0, 0, 255), red_rgb(255, 0, 0);
  EXPECT_EQ(received_[0].size(), cv::Size(6, 4));
  EXPECT_EQ(received_[1].size(), cv::Size(6, 4));
  EXPECT_EQ(cv::norm(received_[0], cv::Mat(4, 6, CV_8UC3, blue_rgb), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(received_[1], cv::Mat(4, 6, CV_8UC3, red_rgb), cv::NORM_INF), 0.0);
  EXPECT_EQ(timestamps_, (std::vector<int64_t>{1'700'000'000'006, 1'700'000'000'256}));
}

// A camera that stops delivering (unplugged) fails its reads at once. The
// first is retried at once, the next ones after pauses that grow to 100 ms;
// after 5 s of steady time without a frame the camera has failed.
TEST_F(SamplingLoop, ReadsThatFailArePacedAndFiveSecondsWithoutAFrameEndTheRun) {
  const std::vector<double> paced = {0.01, 0.02, 0.04, 0.08, 0.1, 0.1, 0.1, 0.1};
  const auto silence = [](int reads) { return std::deque<Step>(reads, Step{false, false, 0.5}); };
  const auto then = [](std::deque<Step> steps, const std::deque<Step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const auto joined = [](std::vector<double> pauses, const std::vector<double>& more) {
    pauses.insert(pauses.end(), more.begin(), more.end());
    return pauses;
  };
  const struct {
    const char* what;
    std::deque<Step> steps;  // the stop file comes after the last step, with one more failed read
    std::string failure;
    std::vector<std::string> lines;
    std::vector<double> pauses;
  } cases[] = {
      {"4.5 s without a frame, then a stop", silence(9), "", {kStopLine, kExitLine}, paced},
      {"5 s without a frame", silence(10), "delivered no frame for 5 seconds", {kExitLine}, paced},
      {"a frame after 4.5 s starts the count again",
       then(then(silence(9), {Step{true, true, 0.0}}), silence(9)),
       "",
       {"{\"score\": 100.0, \"present\": true}", kStopLine, kExitLine},
       joined(joined(paced, {0.05}), paced)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.pauses.clear();
    HostOutput host;
    StandInCamera camera(clock_, c.steps);
    const std::string failure = run(camera, host.fd());
    if (c.failure.empty())
      EXPECT_EQ(failure, "");
    else
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    EXPECT_EQ(host.lines(), c.lines);
    EXPECT_EQ(clock_.pauses, c.pauses);
    EXPECT_EQ(camera.releases, 1);
  }
}

// An MJPEG camera whose frames stop decoding, or come at another size, or
// declare gigapixels: none is scored (never the last good picture again),
// and after 5 s without a usable frame the camera has failed.
TEST_F(SamplingLoop, FramesThatCannotBeUsedAreNeverScoredAndFiveSecondsOfThemEndTheRun) {
  std::vector<uchar> good, other_size;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(90)), good));
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(32, 16, CV_8UC3, cv::Scalar::all(90)), other_size));
  std::vector<uchar> gigapixel = good;  // its frame header says 16384 x 16384
  for (size_t i = 2; i + 8 < gigapixel.size(); ++i)
    if (gigapixel[i] == 0xFF && gigapixel[i + 1] == 0xC0) {
      gigapixel[i + 5] = gigapixel[i + 7] = 0x40;
      gigapixel[i + 6] = gigapixel[i + 8] = 0x00;
      break;
    }
  const std::vector<uchar> truncated(good.begin(), good.begin() + 40);
  format_ = FrameFormat{FrameEncoding::kJpeg, 16, 16};
  std::deque<Step> steps = {Step{true, true, 0.0, cv::Mat(good, true).reshape(1, 1)}};
  for (int i = 0; i < 12; ++i) {
    const std::vector<uchar>& bad = i % 3 == 0 ? other_size : i % 3 == 1 ? gigapixel : truncated;
    steps.push_back(Step{true, true, 0.5, cv::Mat(bad, true).reshape(1, 1)});
  }
  HostOutput host;
  StandInCamera camera(clock_, steps);
  EXPECT_EQ(run(camera, host.fd()),
            "delivered no usable frame for 5 seconds (the last: a frame of 16x32, not the announced 16x16)");
  EXPECT_EQ(received_.size(), 1u);
  EXPECT_EQ(host.lines(), (std::vector<std::string>{kExitLine}));
}

// A camera that stays connected but sends nothing holds each read until the
// capture's own timeout. The silence still counts from the last frame, and a
// stop file made while a read waits is obeyed when the read returns, even
// when the silence has reached the limit by then.
TEST_F(SamplingLoop, AStopFileMadeWhileAReadWaitsIsObeyedBeforeTheSilenceIsJudged) {
  const Step waits{false, false, 1.0};  // a read that waits a second, then delivers nothing
  Step waits_through_stop = waits;
  waits_through_stop.stop_during_read = true;
  Step waits_long = waits_through_stop;
  waits_long.advance = 7.0;
  const struct {
    const char* what;
    std::deque<Step> steps;
    std::string failure;
    std::vector<std::string> lines;
    int reads;
  } cases[] = {
      {"a stop during the read that reaches 5 s",
       {Step{true, true, 0.0}, waits, waits, waits, waits, waits_through_stop},
       "",
       {kStopLine, kExitLine},
       6},
      {"a stop during one read of 7 s", {waits_long}, "", {kStopLine, kExitLine}, 1},
      {"no stop: 5 s after the last frame",
       {Step{true, true, 0.0}, waits, waits, waits, waits, waits, waits},
       "delivered no frame for 5 seconds",
       {kExitLine},
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostOutput host;
    StandInCamera camera(clock_, c.steps);
    const std::string failure = run(camera, host.fd());
    if (c.failure.empty())
      EXPECT_EQ(failure, "");
    else
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    EXPECT_EQ(host.lines(), c.lines);
    EXPECT_EQ(camera.reads, c.reads);
    EXPECT_FALSE(stop_file_exists());
  }
}

TEST_F(SamplingLoop, AFrameReadAsTheStopArrivesIsStillScoredBeforeTheStop) {
  HostOutput host;
  std::deque<Step> steps = window_of("11");
  steps.back().stop_during_read = true;  // this frame closes the window
  StandInCamera camera(clock_, steps);
  EXPECT_EQ(run(camera, host.fd()), "");
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"{\"score\": 100.0, \"present\": true}", kStopLine, kExitLine}));
  EXPECT_EQ(camera.reads, 2);
}

TEST_F(SamplingLoop, AStopFileBeforeTheFirstIterationReadsNoFrame) {
  std::ofstream(get_stop_signal_path()) << "left over";
  HostOutput host;
  StandInCamera camera(clock_, window_of("111"));
  EXPECT_EQ(run(camera, host.fd()), "");
  EXPECT_EQ(host.lines(), (std::vector<std::string>{kStopLine, kExitLine}));
  EXPECT_EQ(camera.reads, 0);
  EXPECT_EQ(camera.releases, 1);
  EXPECT_FALSE(stop_file_exists());
}

// Windows are measured on the steady clock: the wall clock set back an hour
// (or forward) neither stops the score lines nor closes a window early; the
// frames' timestamps follow the wall clock, back in time as well.
TEST_F(SamplingLoop, TheWallClockSetBackOrForwardLeavesTheWindowsAlone) {
  HostOutput host;
  std::deque<Step> steps;
  const double wall_steps[] = {0.0, 0.0, -3600.0, 0.0, 0.0, 30.0, 0.0, 0.0};
  for (const double wall_step : wall_steps)
    steps.push_back(Step{true, true, 0.5, cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(7)), wall_step});
  const double start = clock_.wall;
  StandInCamera camera(clock_, steps);
  EXPECT_EQ(run(camera, host.fd()), "");
  const std::string full = "{\"score\": 100.0, \"present\": true}";
  EXPECT_EQ(host.lines(), (std::vector<std::string>{full, full, full, full, kStopLine, kExitLine}));
  std::vector<int64_t> expected;
  double wall = start;
  for (const double wall_step : wall_steps) {
    wall += 0.5 + wall_step;
    expected.push_back(static_cast<int64_t>(wall * 1000.0));
  }
  EXPECT_EQ(timestamps_, expected);
  EXPECT_LT(timestamps_[2], timestamps_[1]);
}

TEST_F(SamplingLoop, AFailureInAnIterationRunsCleanUpAndDropsTheWindow) {
  fail_at_frame_ = 2;
  HostOutput host;
  StandInCamera camera(clock_, window_of("111"));
  EXPECT_EQ(run(camera, host.fd()), "the detector failed");
  EXPECT_EQ(host.lines(), (std::vector<std::string>{kExitLine}));
  EXPECT_EQ(camera.releases, 1);
  EXPECT_FALSE(stop_file_exists());
}

TEST_F(SamplingLoop, FramesOfTheWrongKindAreFailures) {
  for (const cv::Mat& pixels : {cv::Mat(4, 4, CV_8UC1), cv::Mat(4, 4, CV_8UC4), cv::Mat(4, 4, CV_16UC3)}) {
    SCOPED_TRACE(pixels.type());
    HostOutput host;
    Step bad;
    bad.pixels = pixels;
    StandInCamera camera(clock_, {bad});
    EXPECT_NE(run(camera, host.fd()), "");
    EXPECT_EQ(host.lines(), (std::vector<std::string>{kExitLine}));
  }
}

// A camera cannot deliver more than 4096 × 4096 pixels today, but a frame
// that does ends the run before it is converted or given to the detector.
TEST_F(SamplingLoop, AFrameOverThePixelBudgetIsAFailureBeforeDetection) {
  HostOutput host;
  Step large;
  large.pixels = cv::Mat(4096, 4097, CV_8UC3);
  format_ = FrameFormat{FrameEncoding::kBgr, 4097, 4096};
  StandInCamera camera(clock_, {large});
  EXPECT_EQ(run(camera, host.fd()),
            "the image is 4097x4096 pixels, more than the 16777216 (4096x4096) the face detector takes");
  EXPECT_TRUE(received_.empty());
  EXPECT_EQ(host.lines(), (std::vector<std::string>{kExitLine}));
}

TEST_F(SamplingLoop, AFailureInCleanUpTakesThePlaceOfTheEarlierOne) {
  fail_at_frame_ = 1;
  HostOutput host;
  StandInCamera camera(clock_, window_of("1"));
  camera.fail_release = true;
  EXPECT_EQ(run(camera, host.fd()), "the camera could not be released");
  EXPECT_TRUE(host.lines().empty());  // the exit line comes after the release
  EXPECT_TRUE(stop_file_exists());    // and so does the removal
}

TEST_F(SamplingLoop, AnInterruptEndsTheLoopAsAFailureAfterCleanUp) {
  interrupt_after_frames_ = 2;
  HostOutput host;
  StandInCamera camera(clock_, window_of("11111111"));
  const LoopEnvironment env = environment();
  StatusWriter out(host.fd(), env.interrupted);
  try {
    run_sampling_loop(camera, format_, detector_for(camera), out, env);
    ADD_FAILURE() << "the loop did not fail";
  } catch (const Interrupted&) {
  }
  EXPECT_EQ(frames_seen_, 2);
  EXPECT_EQ(host.lines(), (std::vector<std::string>{kExitLine}));
  EXPECT_EQ(camera.releases, 1);
}

// The stop was obeyed when the interrupt comes, during clean-up: the run has
// ended as asked, and the host still gets its exit line.
TEST_F(SamplingLoop, AnInterruptDuringCleanUpAfterAStopKeepsTheExitLine) {
  const auto stop_then_interrupt = [this] {
    install_interrupt_handler();
    HostOutput host;
    StandInCamera camera(clock_, {});
    camera.interrupt_on_release = true;
    const std::string failure = run(camera, host.fd());
    const std::vector<std::string> expected{kStopLine, kExitLine};
    return failure.empty() && interrupt_requested() && host.lines() == expected;
  };
  EXPECT_EXIT(std::exit(stop_then_interrupt() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(SamplingLoop, AHostThatStoppedReadingFailsTheRunAfterCleanUp) {
  (void)signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  StandInCamera camera(clock_, window_of("11"));
  EXPECT_NE(run(camera, fds[1]).find("cannot write a status line"), std::string::npos);
  close(fds[1]);
  EXPECT_EQ(camera.releases, 1);
}

// The real environment: timestamps from the wall clock, windows and the
// camera's silence from the steady one (on Linux the two differ by decades).
TEST(RealLoopEnvironment, StampsFramesWithTheWallClockAndTimesWindowsWithTheSteadyOne) {
  const LoopEnvironment env = real_loop_environment();
  const auto seconds = [](auto now) { return std::chrono::duration<double>(now.time_since_epoch()).count(); };
  EXPECT_NEAR(env.wall_clock(), seconds(std::chrono::system_clock::now()), 1.0);
  EXPECT_NEAR(env.steady_clock(), seconds(std::chrono::steady_clock::now()), 1.0);
  EXPECT_FALSE(env.interrupted());
}

// Start-up with a stand-in camera, run in this process.
class StandInStartupCamera : public cv::VideoCapture {
 public:
  StandInStartupCamera(bool open, double width, double height) : open_(open), width_(width), height_(height) {}
  bool isOpened() const override { return open_; }
  bool set(int property, double value) override {
    requests.emplace_back(property, value);
    return false;  // refuses every request
  }
  double get(int property) const override {
    if (property == cv::CAP_PROP_FRAME_WIDTH) return width_;
    if (property == cv::CAP_PROP_FRAME_HEIGHT) return height_;
    return 0.0;
  }
  bool read(cv::OutputArray) override {
    ++reads;
    return false;
  }
  void release() override {}
  std::vector<std::pair<int, double>> requests;
  int reads = 0;

 private:
  bool open_;
  double width_, height_;
};

class Startup : public SamplingLoop {
 protected:
  int start(StandInStartupCamera* camera, int* opened_index, const HostOutput& host,
            std::vector<std::string> args = {"presence_detector", "3"}) {
    ProgramSetup setup;
    setup.program_dir = PD_PROGRAM_SOURCE_DIR;
    setup.status_fd = host.fd();
    setup.loop = environment();
    setup.open_capture = [camera, opened_index](int index) {
      *opened_index = index;
      return std::unique_ptr<cv::VideoCapture>(camera);
    };
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_program(static_cast<int>(args.size()), argv.data(), setup);
  }
};

TEST_F(Startup, ReportsTheSizeTheCameraDelivers) {
  const struct {
    double width, height;
    const char* line;
  } cases[] = {{640.0, 480.0, "{\"info\": \"Camera resolution: 640x480\"}"},
               {0.0, 0.0, "{\"info\": \"Camera resolution: 0x0\"}"},
               {320.9, 240.2, "{\"info\": \"Camera resolution: 320x240\"}"}};
  for (const auto& c : cases) {
    HostOutput host;
    auto* camera = new StandInStartupCamera(true, c.width, c.height);
    int index = -100;
    std::ofstream(get_stop_signal_path()) << "";  // stop at the first test
    EXPECT_EQ(start(camera, &index, host), 0);
    EXPECT_EQ(index, 3);
    const std::vector<std::string> lines = host.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "{\"info\": \"Starting presence detector with camera index 3\"}");
    EXPECT_EQ(lines[1].rfind("{\"info\": \"Model path: ", 0), 0u);
    EXPECT_EQ(lines[2], "{\"info\": \"Camera 3 opened successfully\"}");
    EXPECT_EQ(lines[3], c.line);
    EXPECT_EQ(lines[4], kStopLine);
    EXPECT_EQ(lines[5], kExitLine);
  }
}

TEST(DetectorOptions, VideoModeTheModelPathAndAThresholdOfOneHalf) {
  const face_detector::FaceDetectorOptions options = detector_options("/m/model.tflite");
  EXPECT_EQ(options.base_options.model_asset_path, "/m/model.tflite");
  EXPECT_EQ(options.running_mode, face_detector::RunningMode::VIDEO);
  EXPECT_EQ(options.min_detection_confidence, 0.5f);
  EXPECT_EQ(options.min_suppression_threshold, face_detector::FaceDetectorOptions{}.min_suppression_threshold);
}

// Then for the camera's raw frames: this stand-in refuses them, as
// AVFoundation does, and its frames are taken as the BGR they are.
TEST_F(Startup, AsksForWidthHeightAndRateInThatOrderThenForRawFrames) {
  HostOutput host;
  auto* camera = new StandInStartupCamera(true, 640, 480);
  std::vector<std::pair<int, double>> seen;
  int index = 0;
  ProgramSetup setup;
  setup.program_dir = PD_PROGRAM_SOURCE_DIR;
  setup.status_fd = host.fd();
  setup.loop = environment();
  setup.open_capture = [&](int i) {
    index = i;
    return std::unique_ptr<cv::VideoCapture>(camera);
  };
  setup.loop.interrupted = [&] {
    seen = camera->requests;  // the capture is still alive while the loop runs
    return false;
  };
  std::ofstream(get_stop_signal_path()) << "";
  char name[] = "presence_detector";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(run_program(1, argv, setup), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(seen, (std::vector<std::pair<int, double>>{{cv::CAP_PROP_FRAME_WIDTH, 320.0},
                                                       {cv::CAP_PROP_FRAME_HEIGHT, 240.0},
                                                       {cv::CAP_PROP_FPS, 15.0},
                                                       {cv::CAP_PROP_CONVERT_RGB, 0.0}}));
}

TEST_F(Startup, ACameraThatDoesNotOpenEndsTheRunWithItsErrorLine) {
  HostOutput host;
  int index = 0;
  EXPECT_EQ(start(new StandInStartupCamera(false, 0, 0), &index, host, {"presence_detector", "-1"}), 1);
  const std::vector<std::string> lines = host.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(lines[2], "{\"error\": \"Could not open camera -1\"}");
}

// A camera backend that writes to fd 2 itself while it opens, past every log
// setting (as AVFoundation does): none of it reaches the host unless it asks
// for OpenCV's log, and then as the program's own diagnostics, one a line.
// After a failed open the host reads the hint alone.
TEST_F(Startup, WhatTheBackendWritesToStandardErrorDuringTheOpenIsOpenCVsLog) {
  const struct {
    bool opens;
    const char* log_level;  // OPENCV_LOG_LEVEL; null: unset
    const char* diagnostics;
  } cases[] = {
      {false, nullptr, "presence_detector: camera 3: the hint\n"},
      {true, nullptr, ""},
      {false, "INFO",
       "presence_detector: camera backend: not authorized\\x1b[0m\npresence_detector: camera backend: "
       "requesting...\npresence_detector: camera 3: the hint\n"},
      {true, "INFO",
       "presence_detector: camera backend: not authorized\\x1b[0m\npresence_detector: camera backend: "
       "requesting...\n"},
  };
  const char* inherited = std::getenv("OPENCV_LOG_LEVEL");
  const std::string inherited_level = inherited ? inherited : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.opens ? "opens" : "does not open") + ", OPENCV_LOG_LEVEL " +
                 (c.log_level ? c.log_level : "unset"));
    if (c.log_level)
      setenv("OPENCV_LOG_LEVEL", c.log_level, 1);
    else
      unsetenv("OPENCV_LOG_LEVEL");
    HostOutput host;
    ProgramSetup setup;
    setup.program_dir = PD_PROGRAM_SOURCE_DIR;
    setup.status_fd = host.fd();
    setup.loop = environment();
    setup.open_capture = [&c](int) {
      const std::string said = "not authorized\x1b[0m\nrequesting...\n";  // a line with a terminal escape
      EXPECT_EQ(write(STDERR_FILENO, said.data(), said.size()), static_cast<ssize_t>(said.size()));
      return std::unique_ptr<cv::VideoCapture>(new StandInStartupCamera(c.opens, 320, 240));
    };
    setup.camera_hint = [](int index) { return "camera " + std::to_string(index) + ": the hint"; };
    std::ofstream(get_stop_signal_path()) << "";  // stop at the first test
    char name[] = "presence_detector", index[] = "3";
    char* argv[] = {name, index, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_program(2, argv, setup), c.opens ? 0 : 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.diagnostics);
    EXPECT_EQ(host.lines().size(), c.opens ? 6u : 3u);
  }
  if (inherited)
    setenv("OPENCV_LOG_LEVEL", inherited_level.c_str(), 1);
  else
    unsetenv("OPENCV_LOG_LEVEL");
}

// Start-up makes a write to a host that has gone a failure it reports, not a
// signal that kills the run: with SIGPIPE at its default, as a host may pass
// it on, the first status line fails and the run ends with status 74.
int run_with_the_host_gone(const LoopEnvironment& loop) {
  (void)signal(SIGPIPE, SIG_DFL);
  int fds[2];
  if (pipe(fds) != 0) return 2;
  close(fds[0]);
  ProgramSetup setup;
  setup.program_dir = PD_PROGRAM_SOURCE_DIR;
  setup.status_fd = fds[1];
  setup.loop = loop;
  char name[] = "presence_detector";
  char* argv[] = {name, nullptr};
  return run_program(1, argv, setup);
}

TEST_F(Startup, AHostGoneBeforeTheFirstLineGivesAFailureStatusNotASignal) {
  EXPECT_EXIT(std::exit(run_with_the_host_gone(environment())), ::testing::ExitedWithCode(kExitIoError),
              "cannot write a status line");
}

TEST_F(Startup, LocksAfterTheResolutionLineBeforeTheFirstReadAndAFailedLockEndsTheRun) {
  const struct {
    bool lock_fails;
    int status;
  } cases[] = {{true, 70}, {false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock_fails ? "the lock fails" : "the lock holds without one layer");
    HostOutput host;
    auto* camera = new StandInStartupCamera(true, 320, 240);
    ProgramSetup setup;
    setup.program_dir = PD_PROGRAM_SOURCE_DIR;
    setup.status_fd = host.fd();
    setup.loop = environment();
    setup.open_capture = [camera](int) { return std::unique_ptr<cv::VideoCapture>(camera); };
    setup.readable_after_lock = {"/videos/replayed.avi"};
    std::vector<std::string> lines_at_lock;
    int reads_at_lock = -1;
    LockRequest request;
    setup.lock = [&](const LockRequest& r) {
      request = r;
      lines_at_lock = host.lines();
      reads_at_lock = camera->reads;
      if (c.lock_fails) throw ProcessLockError("cannot lock the process: refused");
      return LockOutcome{{"file-system layer (not offered)"}};
    };
    std::ofstream(get_stop_signal_path()) << "";  // a stop at the first test, unless the lock ends the run first
    char name[] = "presence_detector";
    char* argv[] = {name, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_program(1, argv, setup), c.status);
    const std::string diagnostics = testing::internal::GetCapturedStderr();

    ASSERT_EQ(lines_at_lock.size(), 4u);
    EXPECT_EQ(lines_at_lock.back(), "{\"info\": \"Camera resolution: 320x240\"}");
    EXPECT_EQ(reads_at_lock, 0);
    EXPECT_EQ(request.status_fd, host.fd());
    EXPECT_GE(request.remover_fd, 0);  // the stop file is removed by the remover: its channel stays writable
    // What the setup names, and only what a sanitizer runtime needs beside it (nothing in a plain build).
    std::vector<std::string> readable = {"/videos/replayed.avi"};
    for (const std::string& path : sanitizer_reads_after_lock()) readable.push_back(path);
    EXPECT_EQ(request.readable_paths, readable);
    std::vector<std::string> expected = lines_at_lock;
    if (!c.lock_fails) expected.push_back(kStopLine);
    expected.push_back(kExitLine);
    EXPECT_EQ(host.lines(), expected);
    struct stat entry {};
    EXPECT_NE(lstat(get_stop_signal_path().c_str(), &entry), 0);  // clean-up removed it either way
    EXPECT_NE(diagnostics.find(c.lock_fails ? "cannot lock the process: refused" : "without the file-system layer"),
              std::string::npos)
        << diagnostics;
  }
}

// A call that an interrupt cuts short may report it as a failure of its own
// (EINTR from a blocking open, say): the run still ends as interrupted. In a
// child process, since the interrupt stays noted in the one that takes it.
TEST_F(Startup, AnInterruptEndsStartUpWithStatus130WhicheverCallItCutShort) {
  HostOutput host;
  ProgramSetup setup;
  setup.program_dir = PD_PROGRAM_SOURCE_DIR;
  setup.status_fd = host.fd();
  setup.loop = environment();
  setup.open_capture = [](int) -> std::unique_ptr<cv::VideoCapture> {
    (void)raise(SIGINT);
    throw std::runtime_error("cannot open the camera: Interrupted system call");
  };
  char name[] = "presence_detector";
  char* argv[] = {name, nullptr};
  EXPECT_EXIT(std::exit(run_program(1, argv, setup)), ::testing::ExitedWithCode(130), "Interrupted system call");
}

}  // namespace
