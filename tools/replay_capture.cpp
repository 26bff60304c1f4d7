#include "replay_capture.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector/face_detector.h"
#include "image_file.h"
#include "posix/errors.h"
#include "presence/image_header.h"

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
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? "no such file: " + path : posix::failure(path, errno);
  if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
  return "";
}

// The files of a sequence, numbered from 0 or 1 on and up to the first
// number missing, as OpenCV counts them; or why the sequence cannot be played.
std::string sequence_files(const SequencePattern& pattern, std::vector<std::string>& files) {
  const std::string first = frame_name(pattern, 0), second = frame_name(pattern, 1);
  struct stat info {};
  const unsigned start = ::stat(first.c_str(), &info) == 0 ? 0 : 1;
  if (start == 1 && ::stat(second.c_str(), &info) != 0)
    return errno == ENOENT ? "no such file: " + first + " (nor " + second + ")" : posix::failure(second, errno);
  for (unsigned number = start;; ++number) {
    std::string name = frame_name(pattern, number);
    if (::stat(name.c_str(), &info) != 0) return "";
    if (!S_ISREG(info.st_mode)) return name + " is not a regular file";
    files.push_back(std::move(name));
  }
}

}  // namespace

std::string file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
         std::to_string(info.st_mtime);
}

bool is_image_sequence_pattern(const std::string& path) { return parse_pattern(path).has_value(); }

void to_camera_frame(cv::Mat& frame) {
  if (frame.depth() == CV_16U) frame.convertTo(frame, CV_8U, 1.0 / 257.0);  // 65535 becomes 255
  if (frame.depth() != CV_8U) return;
  if (frame.channels() == 1)
    cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
  else if (frame.channels() == 4)
    cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
}

ReplayCapture::ReplayCapture(const std::string& path, long* frames_delivered, std::optional<double> fps)
    : path_(path), frames_delivered_(frames_delivered) {
  if (const auto pattern = parse_pattern(path)) {
    sequence_ = true;
    open_problem_ = sequence_files(*pattern, frame_files_);
    if (open_problem_.empty()) {
      try {
        bytes_ = read_image_file(frame_files_.front());
      } catch (const std::exception& e) {
        open_problem_ = frame_files_.front() + ": " + e.what();
      }
    }
  } else {
    open_problem_ = file_problem(path);
    if (open_problem_.empty() && !open_video())
      open_problem_ = "cannot read " + path + "; this build reads " + readable_video_kinds();
  }
  // The first frame's header, for the size the frames have; a frame the
  // detector refuses is refused at its read, with the run's first frame.
  if (open_problem_.empty()) {
    if (video_ && video_->codec == AviFrames::Codec::kYuyv) {
      frame_width_ = static_cast<int>(std::min<int64_t>(video_->width, INT_MAX));
      frame_height_ = static_cast<int>(std::min<int64_t>(video_->height, INT_MAX));
    } else {
      const presence::HeaderReading reading = presence::read_image_header(bytes_.data(), bytes_.size());
      if (reading.header) {
        frame_width_ = static_cast<int>(std::min<int64_t>(reading.header->width, INT_MAX));
        frame_height_ = static_cast<int>(std::min<int64_t>(reading.header->height, INT_MAX));
      }
    }
    open_ = true;
  }
  // An image sequence has no rate of its own.
  fps_ = fps.value_or(kDefaultFps);
  if (!fps && video_ && std::isfinite(video_->fps) && video_->fps >= 1.0 && video_->fps <= 240.0) fps_ = video_->fps;
  frame_period_ =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps_));
}

// The video's frames found again, and its file held open: it stays readable
// once the process is locked. The first frame's bytes are left in bytes_.
bool ReplayCapture::open_video() {
  std::string problem;
  video_identity_ = file_identity(path_);
  video_ = read_avi_frames(path_, problem);
  video_file_.reset(video_ ? std::fopen(path_.c_str(), "rb") : nullptr);
  if (!video_ || !video_file_ || !read_avi_chunk(video_file_.get(), video_->chunks.front(), bytes_)) {
    open_problem_ = video_ ? "its first frame cannot be read" : problem;
    video_.reset();
    return false;
  }
  return true;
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

// What a frame costs to decode, from the header of the bytes about to be decoded.
void ReplayCapture::check_cost(const std::vector<unsigned char>& bytes) const {
  const presence::HeaderReading reading = presence::read_image_header(bytes.data(), bytes.size());
  if (!reading.header) return;  // not decodable: the decoder, or the program, says so
  try {
    presence::check_decoding_cost(*reading.header);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot replay " + path_ + ": " + e.what());
  }
}

// The next frame's bytes (the first is read at open), then the frame as asked for.
bool ReplayCapture::next_frame(cv::OutputArray image) {
  if (!sequence_ && !video_) {  // gone at the end of an earlier round
    if (!open_video()) return false;
    next_ = 0;
    bytes_ready_ = true;
  }
  const size_t count = sequence_ ? frame_files_.size() : video_->chunks.size();
  if (next_ >= count) {
    next_ = 0;  // at the end, start again from the first frame
    // A video replaced while it plays is found afresh; the same file is not walked again.
    if (!sequence_ && file_identity(path_) != video_identity_) {
      bytes_ready_ = open_video();
      if (!bytes_ready_) return false;
    }
  }
  const size_t index = next_++;
  if (!bytes_ready_) {
    if (sequence_) {
      try {
        bytes_ = read_image_file(frame_files_[index]);
      } catch (const std::exception&) {
        return false;
      }
    } else if (!read_avi_chunk(video_file_.get(), video_->chunks[index], bytes_)) {
      return false;
    }
  }
  bytes_ready_ = false;
  if (video_ && video_->codec == AviFrames::Codec::kYuyv) {
    const int64_t width = video_->width, height = video_->height;
    face_detector::check_image_size(width, height);
    if (bytes_.size() != static_cast<size_t>(width * height * 2)) return false;
    const cv::Mat yuyv(static_cast<int>(height), static_cast<int>(width), CV_8UC2, bytes_.data());
    if (convert_)
      cv::cvtColor(yuyv, image, cv::COLOR_YUV2BGR_YUYV);
    else
      yuyv.copyTo(image);
    return true;
  }
  // As stored, for the program to check and decode as it does a camera's frames.
  if (!convert_ && video_) {
    cv::Mat(1, static_cast<int>(bytes_.size()), CV_8U, bytes_.data()).copyTo(image);
    return true;
  }
  check_cost(bytes_);
  // As OpenCV's readers decode them: an image file whole, a video's frame in colour.
  cv::Mat frame =
      cv::imdecode(bytes_, sequence_ ? cv::IMREAD_UNCHANGED
                                     : cv::IMREAD_ANYDEPTH | cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (frame.empty()) return false;
  to_camera_frame(frame);
  image.assign(frame);
  return true;
}

bool ReplayCapture::read(cv::OutputArray image) {
  if (!open_) return false;
  if (unplug_at_ && std::chrono::steady_clock::now() >= *unplug_at_) return false;
  // Paced even when the file has gone, as a camera's read takes its frame time.
  if (!wait_until_due()) return false;
  if (!next_frame(image)) return false;
  if (frames_delivered_) ++*frames_delivered_;
  return true;
}

bool ReplayCapture::set(int property, double value) {
  if (property == cv::CAP_PROP_CONVERT_RGB) {
    convert_ = value != 0.0;
    return true;
  }
  return false;
}

bool ReplayCapture::isOpened() const { return open_; }

void ReplayCapture::release() {
  open_ = false;
  video_file_.reset();
}

double ReplayCapture::get(int property) const {
  switch (property) {
    case cv::CAP_PROP_FPS: return fps_;
    case cv::CAP_PROP_FRAME_WIDTH: return frame_width_;
    case cv::CAP_PROP_FRAME_HEIGHT: return frame_height_;
    case cv::CAP_PROP_CONVERT_RGB: return convert_ ? 1.0 : 0.0;
    case cv::CAP_PROP_FOURCC:
      if (!video_ || convert_) return cv::VideoWriter::fourcc('B', 'G', 'R', '3');
      return video_->codec == AviFrames::Codec::kYuyv ? cv::VideoWriter::fourcc('Y', 'U', 'Y', 'V')
                                                      : cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    default: return 0.0;
  }
}

std::string readable_video_kinds() {
  return "MJPG AVI files, image sequences of PNG, JPEG or BMP files (such as frames/%04d.png) and YUY2 AVI files";
}
