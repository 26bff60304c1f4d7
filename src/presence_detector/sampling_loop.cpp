#include "sampling_loop.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "interrupt.h"

namespace presence {
namespace {

constexpr double kReportWindowSeconds = 1.0;
constexpr double kPauseSeconds = 0.05;
// Pauses between failed reads: short enough that a stop or an interrupt acts
// within about 150 ms, long enough that a camera that fails at once (V4L2
// after an unplug) does not keep a core busy.
constexpr double kFirstRetryPauseSeconds = 0.01;
constexpr double kLongestRetryPauseSeconds = 0.1;

double wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

double steady_clock_seconds() {
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_start).count();
}

// The pause after the n-th failed read in a row; none after the first.
double retry_pause_seconds(int failed_reads) {
  if (failed_reads < 2) return 0.0;
  double pause = kFirstRetryPauseSeconds;
  for (int i = 2; i < failed_reads && pause < kLongestRetryPauseSeconds; ++i) pause *= 2.0;
  return std::min(pause, kLongestRetryPauseSeconds);
}

void sleep_seconds(double seconds) {
  struct timespec wait {};
  wait.tv_sec = static_cast<time_t>(seconds);
  wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
  // Returns early with EINTR when an interrupt arrives; the loop then notices it.
  nanosleep(&wait, nullptr);
}

int64_t to_timestamp_ms(double seconds) { return static_cast<int64_t>(std::trunc(seconds * 1000.0)); }

void sample_until_stopped(CameraFrames& frames, const FaceTest& has_face, StatusWriter& out,
                          const LoopEnvironment& env) {
  long frame_count = 0;
  long detection_count = 0;
  // Windows and the camera's silence are measured on the steady clock, so
  // that a wall clock set back (or forward) changes neither.
  double last_score_time = env.steady_clock();
  double last_frame_time = last_score_time;
  int failed_reads = 0;
  std::string last_problem;  // of the frames that came since the last usable one
  cv::Mat rgb;
  for (;;) {
    if (env.interrupted()) throw Interrupted();
    if (env.should_stop()) {
      out.info("Stop signal detected, exiting gracefully");
      return;
    }
    const CameraFrames::Read got = frames.read(rgb);
    if (got != CameraFrames::Read::kFrame) {
      ++failed_reads;
      if (got == CameraFrames::Read::kUnusable) last_problem = frames.problem();
      // A read may wait up to a second for a frame: a stop that came meanwhile
      // is obeyed before the silence is judged a failure.
      if (env.should_stop()) continue;
      if (env.steady_clock() - last_frame_time >= kCameraSilenceLimitSeconds) throw CameraSilent(last_problem);
      if (failed_reads > 1) env.pause(retry_pause_seconds(failed_reads));
      continue;
    }
    failed_reads = 0;
    last_problem.clear();
    last_frame_time = env.steady_clock();
    const face_detector::Image image(face_detector::ImageFormat::SRGB, rgb);
    const int64_t timestamp_ms = to_timestamp_ms(env.wall_clock());
    const bool face = has_face(image, timestamp_ms);
    ++frame_count;
    if (face) ++detection_count;
    const double current_time = env.steady_clock();
    if (current_time - last_score_time >= kReportWindowSeconds) {
      const double ratio = static_cast<double>(detection_count) / static_cast<double>(frame_count);
      out.score(round_to_hundredths(ratio * 100.0), detection_count > 0);
      frame_count = 0;
      detection_count = 0;
      last_score_time = current_time;
    }
    env.pause(kPauseSeconds);
  }
}

// An interrupted run must end even when the host has stopped reading: its
// exit line goes only if it can go at once. So does the exit line of a run
// that an interrupt reaches during clean-up, after its stop was obeyed.
void send_exit_line(StatusWriter& out, bool interrupted) {
  constexpr const char* kExitLine = "Presence detector exited";
  if (!interrupted) {
    try {
      out.info(kExitLine);
      return;
    } catch (const Interrupted&) {
    }
  }
  (void)out.try_info(kExitLine);
}

}  // namespace

LoopEnvironment real_loop_environment() {
  return LoopEnvironment{wall_clock_seconds, steady_clock_seconds, sleep_seconds, interrupt_requested, {}, {}, {}};
}

FaceTest face_test_for(face_detector::FaceDetector& detector) {
  return [&detector](const face_detector::Image& image, int64_t timestamp_ms) {
    return !detector.detect_for_video(image, timestamp_ms).detections.empty();
  };
}

void run_sampling_loop(cv::VideoCapture& capture, const FrameFormat& format, const FaceTest& has_face,
                       StatusWriter& out, const LoopEnvironment& env) {
  std::exception_ptr failure;
  bool interrupted = false;
  try {
    if (env.lock_down) env.lock_down();
    CameraFrames frames(capture, format.encoding, format.width, format.height);
    sample_until_stopped(frames, has_face, out, env);
  } catch (const Interrupted&) {
    failure = std::current_exception();
    interrupted = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Clean-up. A failure here replaces the one before and skips the steps after it.
  capture.release();
  env.remove_stop_signal();
  send_exit_line(out, interrupted);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace presence
