#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <opencv2/videoio.hpp>

// A stand-in camera that plays a video file or image sequence at its own frame
// rate (15 fps when the file does not say) and starts again from the first
// frame at the end, so that it runs until stopped, as a camera would. Size and
// rate requests are refused, as by a camera that keeps its own mode; the size
// it reports is that of its frames, whatever the file's header says. Frames
// whose files declare more pixels than the detector takes are never decoded:
// the first read throws instead.
class ReplayCapture : public cv::VideoCapture {
 public:
  // `frames_delivered`, when given, counts the frames handed out; it outlives the capture.
  explicit ReplayCapture(const std::string& path, long* frames_delivered = nullptr);
  bool read(cv::OutputArray image) override;
  bool set(int property, double value) override;
  double get(int property) const override;
  bool isOpened() const override;
  // From `seconds` after now on, every read fails at once, as an unplugged
  // camera's does.
  void unplug_after(double seconds);

 private:
  bool wait_until_due();
  bool open_checked(int backend);
  std::string path_;
  std::string refusal_;  // why the frames cannot be played, or empty
  cv::Mat first_frame_;  // decoded at open for its size; the first read delivers it
  int frame_width_ = 0, frame_height_ = 0;
  int backend_ = cv::CAP_ANY;  // the one that opened the file, for starting again
  std::chrono::steady_clock::duration frame_period_;
  std::chrono::steady_clock::time_point next_due_;
  bool started_ = false;
  std::optional<std::chrono::steady_clock::time_point> unplug_at_;
  long* frames_delivered_;
};

// What this build's OpenCV can replay, for the message about a video it cannot read:
// e.g. "MJPG AVI files, image sequences (such as frames/%04d.png)".
std::string readable_video_kinds();
