#include "replay_capture.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio/registry.hpp>

#include "face_detector/face_detector.h"
#include "image_header.h"

namespace {

constexpr double kDefaultFps = 15.0;

// An image sequence's pattern taken apart: prefix, the number's width and
// padding, suffix.
struct SequencePattern {
  std::string prefix, suffix;
  bool zero_padded = false;
  int width = 0;
};

std::optional<SequencePattern> parse_pattern(const std::string& path) {
  const size_t percent = path.find('%');
  if (percent == std::string::npos) return std::nullopt;
  SequencePattern pattern;
  pattern.prefix = path.substr(0, percent);
  size_t at = percent + 1;
  if (at < path.size() && path[at] == '0') {
    pattern.zero_padded = true;
    ++at;
  }
  if (at < path.size() && path[at] >= '1' && path[at] <= '9') pattern.width = path[at++] - '0';
  if (at >= path.size() || (path[at] != 'd' && path[at] != 'u')) return std::nullopt;
  pattern.suffix = path.substr(at + 1);
  if (pattern.suffix.find('%') != std::string::npos) return std::nullopt;
  return pattern;
}

std::string frame_name(const SequencePattern& pattern, unsigned number) {
  std::string digits = std::to_string(number);
  if (static_cast<int>(digits.size()) < pattern.width)
    digits.insert(0, static_cast<size_t>(pattern.width) - digits.size(), pattern.zero_padded ? '0' : ' ');
  return pattern.prefix + digits + pattern.suffix;
}

// What stands at `path`: a regular file (empty answer), or why it cannot be played.
// Only a regular file is played: opening a FIFO would wait for a writer forever.
std::string file_problem(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return errno == ENOENT ? "no such file: " + path : path + ": " + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
  return "";
}

// The frames of a sequence are numbered from 0 or 1 on, as OpenCV counts them.
// Returns why the sequence cannot be played, or nothing.
std::string sequence_problem(const SequencePattern& pattern) {
  const std::string first = frame_name(pattern, 0), second = frame_name(pattern, 1);
  struct stat info {};
  const unsigned start = ::stat(first.c_str(), &info) == 0 ? 0 : 1;
  if (start == 1 && ::stat(second.c_str(), &info) != 0)
    return errno == ENOENT ? "no such file: " + first + " (nor " + second + ")" : second + ": " + std::strerror(errno);
  // OpenCV's reader opens every frame of the sequence to count them.
  for (unsigned number = start;; ++number) {
    const std::string name = frame_name(pattern, number);
    if (::stat(name.c_str(), &info) != 0) return "";
    if (!S_ISREG(info.st_mode)) return name + " is not a regular file";
  }
}

// The frame sizes that the files behind `path` declare, read without
// decoding: a video's JPEG frames, a single image, or each image of a
// sequence (numbered from 0 or 1, as OpenCV looks for them). Empty when no
// size could be read (another format: its frames are checked once decoded).
std::optional<DeclaredFrames> declared_frames(const std::string& path) {
  const std::optional<SequencePattern> pattern = parse_pattern(path);
  if (!pattern) {
    if (const auto image = declared_image_size(path)) return DeclaredFrames{*image, *image};
    return declared_jpeg_frames(path);
  }
  std::optional<DeclaredFrames> frames;
  for (unsigned index = 0;; ++index) {
    const std::string name = frame_name(*pattern, index);
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) {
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

bool is_image_sequence_pattern(const std::string& path) { return parse_pattern(path).has_value(); }

void to_camera_frame(cv::Mat& frame) {
  if (frame.depth() == CV_16U) frame.convertTo(frame, CV_8U, 1.0 / 257.0);  // 65535 becomes 255
  if (frame.depth() != CV_8U) return;
  if (frame.channels() == 1)
    cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
  else if (frame.channels() == 4)
    cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
}

// Opens the frames again from the first, with the reader that opened them, checked again.
bool ReplayCapture::open_checked() {
  if (backend_ != cv::CAP_IMAGES && !file_problem(path_).empty()) return false;
  refusal_ = refusal_of(path_, declared_frames(path_));
  return refusal_.empty() && cv::VideoCapture::open(path_, backend_);
}

ReplayCapture::ReplayCapture(const std::string& path, long* frames_delivered, std::optional<double> fps)
    : path_(path), frames_delivered_(frames_delivered) {
  if (const auto pattern = parse_pattern(path)) {
    backend_ = cv::CAP_IMAGES;
    open_problem_ = sequence_problem(*pattern);
  } else {
    open_problem_ = file_problem(path);
  }
  if (open_problem_.empty()) {
    const std::optional<DeclaredFrames> frames = declared_frames(path);
    refusal_ = refusal_of(path, frames);
    if (frames) {
      frame_width_ = static_cast<int>(std::min<int64_t>(frames->first.width, INT_MAX));
      frame_height_ = static_cast<int>(std::min<int64_t>(frames->first.height, INT_MAX));
    }
    if (refusal_.empty() && !cv::VideoCapture::open(path, backend_))
      open_problem_ = "cannot read " + path + "; this build reads " + readable_video_kinds();
  }
  // The first frame, for the size the frames really have.
  if (cv::VideoCapture::isOpened() && cv::VideoCapture::read(first_frame_)) {
    frame_width_ = first_frame_.cols;
    frame_height_ = first_frame_.rows;
  }
  // An image sequence has no rate of its own (OpenCV reports 1 fps for one).
  fps_ = fps.value_or(kDefaultFps);
  if (!fps && backend_ != cv::CAP_IMAGES && cv::VideoCapture::isOpened()) {
    const double own = cv::VideoCapture::get(cv::CAP_PROP_FPS);
    if (std::isfinite(own) && own >= 1.0 && own <= 240.0) fps_ = own;
  }
  frame_period_ =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps_));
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
    // The end of a sequence is known beforehand: reading past it would make OpenCV warn.
    const bool sequence_ended =
        backend_ == cv::CAP_IMAGES && cv::VideoCapture::isOpened() &&
        cv::VideoCapture::get(cv::CAP_PROP_POS_FRAMES) >= cv::VideoCapture::get(cv::CAP_PROP_FRAME_COUNT);
    delivered = cv::VideoCapture::isOpened() && !sequence_ended && cv::VideoCapture::read(image);
  }
  // At the end of the file, start again from the first frame.
  if (!delivered && open_checked()) delivered = cv::VideoCapture::read(image);
  if (!refusal_.empty()) throw std::runtime_error(refusal_);
  if (!delivered) return false;
  cv::Mat frame = image.getMat();
  if (frame.depth() != CV_8U || frame.channels() != 3) {
    to_camera_frame(frame);
    image.assign(frame);
  }
  if (frames_delivered_) ++*frames_delivered_;
  return true;
}

bool ReplayCapture::set(int property, double value) {
  if (property == cv::CAP_PROP_FRAME_WIDTH || property == cv::CAP_PROP_FRAME_HEIGHT || property == cv::CAP_PROP_FPS)
    return false;
  return cv::VideoCapture::set(property, value);
}

// Frames that are refused still come from an open camera: the run ends at its first read, with the reason.
bool ReplayCapture::isOpened() const { return !refusal_.empty() || cv::VideoCapture::isOpened(); }

double ReplayCapture::get(int property) const {
  if (property == cv::CAP_PROP_FPS) return fps_;
  if (property == cv::CAP_PROP_FRAME_WIDTH && frame_width_ > 0) return frame_width_;
  if (property == cv::CAP_PROP_FRAME_HEIGHT && frame_height_ > 0) return frame_height_;
  return cv::VideoCapture::get(property);
}

std::string readable_video_kinds() {
  std::string kinds;
  if (cv::videoio_registry::hasBackend(cv::CAP_OPENCV_MJPEG)) kinds = "MJPG AVI files";
  if (cv::videoio_registry::hasBackend(cv::CAP_IMAGES)) {
    if (!kinds.empty()) kinds += ", ";
    kinds += "image sequences of PNG or JPEG files (such as frames/%04d.png)";
  }
  return kinds.empty() ? "no videos" : kinds;
}
