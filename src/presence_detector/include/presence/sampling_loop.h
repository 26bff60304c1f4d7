#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <opencv2/videoio.hpp>

#include "camera_frames.h"
#include "face_detector/face_detector.h"
#include "status_lines.h"

namespace presence {

// What the loop needs from the world, so that tests can play it.
struct LoopEnvironment {
  std::function<double()> wall_clock;    // seconds since the epoch: the frames' timestamps
  std::function<double()> steady_clock;  // seconds, never set back: report windows, the camera's silence
  std::function<void(double)> pause;     // may return early on an interrupt
  std::function<bool()> interrupted;
  // Runs once before the first iteration, within the clean-up's reach: the
  // process lock. Empty: nothing to do.
  std::function<void()> lock_down;
  // The stop test at the top of every iteration, and the stop signal file's
  // removal at clean-up (which reports a request it could not remove). Both
  // are needed; the program binds them to its one stop signal.
  std::function<bool()> should_stop;
  std::function<void()> remove_stop_signal;
};

LoopEnvironment real_loop_environment();

// True when the detector found at least one face in the frame.
using FaceTest = std::function<bool(const face_detector::Image& image, int64_t timestamp_ms)>;

// The camera delivered no frame for kCameraSilenceLimitSeconds of steady
// time: it has failed (unplugged, say), and the run ends.
constexpr double kCameraSilenceLimitSeconds = 5.0;
// Frames that came but could not be scored count as none; the message then
// names the last one's problem.
class CameraSilent : public std::runtime_error {
 public:
  explicit CameraSilent(const std::string& last_problem = "")
      : std::runtime_error(last_problem.empty()
                               ? "delivered no frame for " + limit_text() + "; it has failed (unplugged?)"
                               : "delivered no usable frame for " + limit_text() + " (the last: " + last_problem +
                                     ")") {}

 private:
  static_assert(kCameraSilenceLimitSeconds == static_cast<int>(kCameraSilenceLimitSeconds), "said in whole seconds");
  static std::string limit_text() { return std::to_string(static_cast<int>(kCameraSilenceLimitSeconds)) + " seconds"; }
};

// The frames the loop reads: their encoding and the resolution announced.
struct FrameFormat {
  FrameEncoding encoding = FrameEncoding::kBgr;
  int width = 0;
  int height = 0;
};

// Keeps a reference to `detector`, which must outlive the returned test.
FaceTest face_test_for(face_detector::FaceDetector& detector);

// Samples the capture until the stop signal file appears, sending one score
// line per report window of at least a second. A failed read, or a frame
// that cannot be used (CameraFrames), is retried at once; further failures in a row are paced (10 ms, doubling up to
// 100 ms), and CameraSilent ends the loop once no frame has come for the limit. Clean-up (release, removal of the stop
// file, the exit line) runs on every way out. Returns after a requested stop; rethrows the failure that ended the loop
// otherwise.
void run_sampling_loop(cv::VideoCapture& capture, const FrameFormat& format, const FaceTest& has_face,
                       StatusWriter& out, const LoopEnvironment& env);

}  // namespace presence
