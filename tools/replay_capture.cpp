#include "replay_capture.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include <opencv2/videoio/registry.hpp>

#include "face_detector/face_detector.h"
#include "image_header.h"

namespace {

constexpr double kDefaultFps = 15.0;

// Only a regular file is played: opening a FIFO would wait for a writer
// forever. A name that is no file at all is left to OpenCV, since an image
// sequence's pattern (frames/%04d.png) names none.
bool may_open(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

// The name of image `index` of a sequence's pattern (frames/%04d.png: one
// %d or %u, optionally with a zero and a width, as OpenCV takes it); empty
// for a pattern OpenCV would refuse.
std::string sequence_name(const std::string& pattern, unsigned index) {
  const size_t at = pattern.find('%');
  size_t next = at + 1;
  const bool zeros = next < pattern.size() && pattern[next] == '0';
  if (zeros) ++next;
  size_t width = 0;
  if (next < pattern.size() && pattern[next] >= '1' && pattern[next] <= '9') width = pattern[next++] - '0';
  if (next >= pattern.size() || (pattern[next] != 'd' && pattern[next] != 'u') ||
      pattern.find('%', next) != std::string::npos)
    return "";
  std::string number = std::to_string(index);
  if (number.size() < width) number.insert(0, width - number.size(), zeros ? '0' : ' ');
  return pattern.substr(0, at) + number + pattern.substr(next + 1);
}

// The frame sizes that the files behind `path` declare, read without
// decoding: a video's JPEG frames, a single image, or each image of a
// sequence (numbered from 0 or 1, as OpenCV looks for them). Empty when no
// size could be read (another format: its frames are checked once decoded).
std::optional<DeclaredFrames> declared_frames(const std::string& path) {
  if (path.find('%') == std::string::npos) {
    if (const auto image = declared_image_size(path)) return DeclaredFrames{*image, *image};
    return declared_jpeg_frames(path);
  }
  std::optional<DeclaredFrames> frames;
  for (unsigned index = 0;; ++index) {
    const std::string name = sequence_name(path, index);
    struct stat info {};
    if (name.empty() || ::stat(name.c_str(), &info) != 0) {
      if (index == 0) continue;
      break;
    }
    const auto size = declared_image_size(name);
    if (!size) continue;
    if (!frames) frames = DeclaredFrames{*size, *size};
    if (size->pixels() > frames->largest.pixels()) frames->largest = *size;
  }
  return frames;
}

// Why the frames behind `path` cannot be played, or empty.
std::string refusal_of(const std::string& path, const std::optional<DeclaredFrames>& frames) {
  if (!frames) return "";
  try {
    face_detector::check_image_size(frames->largest.width, frames->largest.height);
  } catch (const face_detector::Error& e) {
    return "cannot replay " + path + ": " + e.what();
  }
  return "";
}

}  // namespace

bool ReplayCapture::open_checked(int backend) {
  refusal_ = refusal_of(path_, declared_frames(path_));
  return refusal_.empty() && may_open(path_) && cv::VideoCapture::open(path_, backend);
}

ReplayCapture::ReplayCapture(const std::string& path, long* frames_delivered)
    : path_(path), frames_delivered_(frames_delivered) {
  const std::optional<DeclaredFrames> frames = declared_frames(path);
  refusal_ = refusal_of(path, frames);
  if (frames) {
    frame_width_ = static_cast<int>(std::min<int64_t>(frames->first.width, INT_MAX));
    frame_height_ = static_cast<int>(std::min<int64_t>(frames->first.height, INT_MAX));
  }
  if (refusal_.empty() && may_open(path)) cv::VideoCapture::open(path, cv::CAP_ANY);
  // The first frame, for the size the frames really have.
  if (cv::VideoCapture::isOpened() && cv::VideoCapture::read(first_frame_)) {
    frame_width_ = first_frame_.cols;
    frame_height_ = first_frame_.rows;
  }
  // Starting again goes straight to that backend: trying every backend on
  // each attempt (when the file has gone) costs time and leaks in some of them.
  if (cv::VideoCapture::isOpened()) backend_ = static_cast<int>(cv::VideoCapture::get(cv::CAP_PROP_BACKEND));
  double fps = cv::VideoCapture::isOpened() ? cv::VideoCapture::get(cv::CAP_PROP_FPS) : 0.0;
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
  if (!refusal_.empty()) throw std::runtime_error(refusal_);
  if (unplug_at_ && std::chrono::steady_clock::now() >= *unplug_at_) return false;
  // Paced even when the file has gone, as a camera's read takes its frame time.
  if (!wait_until_due()) return false;
  bool delivered = false;
  if (!first_frame_.empty()) {
    first_frame_.copyTo(image);
    first_frame_.release();
    delivered = true;
  } else {
    delivered = cv::VideoCapture::isOpened() && cv::VideoCapture::read(image);
  }
  // At the end of the file, start again from the first frame, checked again.
  if (!delivered && open_checked(backend_)) delivered = cv::VideoCapture::read(image);
  if (!refusal_.empty()) throw std::runtime_error(refusal_);
  if (delivered && frames_delivered_) ++*frames_delivered_;
  return delivered;
}

bool ReplayCapture::set(int property, double value) {
  if (property == cv::CAP_PROP_FRAME_WIDTH || property == cv::CAP_PROP_FRAME_HEIGHT || property == cv::CAP_PROP_FPS)
    return false;
  return cv::VideoCapture::set(property, value);
}

// Frames that are refused still come from an open camera: the run ends at its first read, with the reason.
bool ReplayCapture::isOpened() const { return !refusal_.empty() || cv::VideoCapture::isOpened(); }

double ReplayCapture::get(int property) const {
  if (property == cv::CAP_PROP_FRAME_WIDTH && frame_width_ > 0) return frame_width_;
  if (property == cv::CAP_PROP_FRAME_HEIGHT && frame_height_ > 0) return frame_height_;
  return cv::VideoCapture::get(property);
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
