#include "replay_capture.h"

#include <sys/stat.h>
#include <time.h>

#include <cmath>

#include <opencv2/videoio/registry.hpp>

namespace {

constexpr double kDefaultFps = 15.0;

// Only a regular file is played: opening a FIFO would wait for a writer
// forever. A name that is no file at all is left to OpenCV, since an image
// sequence's pattern (frames/%04d.png) names none.
bool may_open(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

}  // namespace

ReplayCapture::ReplayCapture(const std::string& path, long* frames_delivered)
    : path_(path), frames_delivered_(frames_delivered) {
  if (may_open(path)) cv::VideoCapture::open(path, cv::CAP_ANY);
  // Starting again goes straight to that backend: trying every backend on
  // each attempt (when the file has gone) costs time and leaks in some of them.
  if (isOpened()) backend_ = static_cast<int>(cv::VideoCapture::get(cv::CAP_PROP_BACKEND));
  double fps = isOpened() ? cv::VideoCapture::get(cv::CAP_PROP_FPS) : 0.0;
  if (!std::isfinite(fps) || fps < 1.0 || fps > 240.0) fps = kDefaultFps;
  frame_period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
}

bool ReplayCapture::wait_until_due() {
  const auto now = std::chrono::steady_clock::now();
  if (!started_ || next_due_ < now) {
    // After a stall, deliver at once rather than in a burst.
    next_due_ = now;
    started_ = true;
  }
  const auto wait = next_due_ - now;
  if (wait > std::chrono::steady_clock::duration::zero()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    struct timespec request {};
    request.tv_sec = static_cast<time_t>(ns / 1000000000);
    request.tv_nsec = static_cast<long>(ns % 1000000000);
    // An interrupt cuts the wait short; no frame then, and the loop sees why.
    if (nanosleep(&request, nullptr) != 0) return false;
  }
  next_due_ += frame_period_;
  return true;
}

void ReplayCapture::unplug_after(double seconds) {
  unplug_at_ = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool ReplayCapture::read(cv::OutputArray image) {
  if (unplug_at_ && std::chrono::steady_clock::now() >= *unplug_at_) return false;
  // Paced even when the file has gone, as a camera's read takes its frame time.
  if (!wait_until_due()) return false;
  bool delivered = isOpened() && cv::VideoCapture::read(image);
  // At the end of the file, start again from the first frame.
  if (!delivered && may_open(path_) && cv::VideoCapture::open(path_, backend_)) delivered = cv::VideoCapture::read(image);
  if (delivered && frames_delivered_) ++*frames_delivered_;
  return delivered;
}

bool ReplayCapture::set(int property, double value) {
  if (property == cv::CAP_PROP_FRAME_WIDTH || property == cv::CAP_PROP_FRAME_HEIGHT || property == cv::CAP_PROP_FPS)
    return false;
  return cv::VideoCapture::set(property, value);
}

std::string readable_video_kinds() {
  std::string kinds;
  for (const cv::VideoCaptureAPIs backend : cv::videoio_registry::getStreamBackends()) {
    if (backend == cv::CAP_V4L2) continue;  // opens camera devices by name, not videos
    if (!kinds.empty()) kinds += ", ";
    if (backend == cv::CAP_OPENCV_MJPEG)
      kinds += "MJPG AVI files";
    else if (backend == cv::CAP_IMAGES)
      kinds += "image sequences (such as frames/%04d.png)";
    else
      kinds += "what " + cv::videoio_registry::getBackendName(backend) + " reads";
  }
  return kinds.empty() ? "no videos" : kinds;
}
