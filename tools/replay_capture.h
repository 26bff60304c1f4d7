#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <opencv2/videoio.hpp>

// A stand-in camera that plays a video file or image sequence at its own frame
// rate (15 fps when the file does not say, as for image sequences) and starts
// again from the first frame at the end, so that it runs until stopped, as a
// camera would. Every frame reaches the caller as a camera delivers it: 8-bit
// blue-green-red, whatever kind of PNG or JPEG it was stored as. Size and rate
// requests are refused, as by a camera that keeps its own mode; the size it
// reports is that of its frames, whatever the file's header says. Frames whose
// files declare more pixels than the detector takes are never decoded: the
// first read throws instead.
//
// A path with a printf-style number (frames/%04d.png) is an image sequence,
// read by OpenCV's image-sequence reader; any other path is a file for
// OpenCV's own MJPEG AVI reader. No other backend is ever tried, so the
// replay behaves the same on every system and says nothing on a good run.
class ReplayCapture : public cv::VideoCapture {
 public:
  // `frames_delivered`, when given, counts the frames handed out; it outlives the capture.
  // `fps`, when given, replaces the file's own rate.
  explicit ReplayCapture(const std::string& path, long* frames_delivered = nullptr,
                         std::optional<double> fps = std::nullopt);
  bool read(cv::OutputArray image) override;
  bool set(int property, double value) override;
  // CAP_PROP_FPS is the rate at which frames are delivered.
  double get(int property) const override;
  bool isOpened() const override;
  // From `seconds` after now on, every read fails at once, as an unplugged
  // camera's does.
  void unplug_after(double seconds);
  // Why the capture is not open, in a phrase for a diagnostic; empty when it is.
  const std::string& open_problem() const { return open_problem_; }

 private:
  bool wait_until_due();
  bool open_checked();
  std::string path_;
  int backend_ = cv::CAP_OPENCV_MJPEG;
  std::string open_problem_;
  std::string refusal_;  // why the frames cannot be played, or empty
  cv::Mat first_frame_;  // decoded at open for its size; the first read delivers it
  int frame_width_ = 0, frame_height_ = 0;
  double fps_ = 15.0;
  std::chrono::steady_clock::duration frame_period_;
  std::chrono::steady_clock::time_point next_due_;
  bool started_ = false;
  std::optional<std::chrono::steady_clock::time_point> unplug_at_;
  long* frames_delivered_;
};

// Whether `path` names an image sequence: one printf-style integer
// (%d, %u, with an optional 0 and one width digit, as OpenCV accepts).
bool is_image_sequence_pattern(const std::string& path);

// A frame as a camera delivers it: 8-bit, three channels, blue-green-red.
// Grey frames are spread to three channels, alpha is dropped and 16-bit
// samples are scaled to 8 bits. Frames of any other depth are left as they are.
void to_camera_frame(cv::Mat& frame);

// What this build's OpenCV can replay, for the message about a video it cannot read:
// e.g. "MJPG AVI files, image sequences of PNG or JPEG files (such as frames/%04d.png)".
std::string readable_video_kinds();
