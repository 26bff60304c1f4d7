#include "camera_frames.h"

#include <cmath>
#include <exception>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector/face_detector.h"
#include "image_header.h"

namespace presence {
namespace {

int fourcc(char a, char b, char c, char d) { return cv::VideoWriter::fourcc(a, b, c, d); }

std::string size_text(int64_t width, int64_t height) { return std::to_string(width) + "x" + std::to_string(height); }

}  // namespace

FrameEncoding choose_frame_encoding(cv::VideoCapture& capture) {
  if (!capture.set(cv::CAP_PROP_CONVERT_RGB, 0)) return FrameEncoding::kBgr;
  const double code = capture.get(cv::CAP_PROP_FOURCC);
  const int format =
      std::isfinite(code) && code >= 0 && code <= 4294967295.0 ? static_cast<int>(static_cast<uint32_t>(code)) : 0;
  if (format == fourcc('M', 'J', 'P', 'G') || format == fourcc('J', 'P', 'E', 'G')) return FrameEncoding::kJpeg;
  if (format == fourcc('Y', 'U', 'Y', 'V')) return FrameEncoding::kYuyv;
  if (format != fourcc('B', 'G', 'R', '3')) (void)capture.set(cv::CAP_PROP_CONVERT_RGB, 1);
  return FrameEncoding::kBgr;
}

CameraFrames::CameraFrames(cv::VideoCapture& capture, FrameEncoding encoding, int width, int height)
    : capture_(capture), encoding_(encoding), width_(width), height_(height) {}

CameraFrames::Read CameraFrames::unusable(const std::string& problem) {
  problem_ = problem;
  return Read::kUnusable;
}

CameraFrames::Read CameraFrames::read(cv::Mat& rgb) {
  try {
    if (!capture_.read(raw_)) return Read::kNone;
  } catch (const cv::Exception& e) {
    // The library's own handling of a frame it could not take apart (V4L2 building a
    // frame's header from the size the driver reported, say): that frame is lost.
    return unusable(std::string("a frame the capture library could not hand over (") + e.what() + ")");
  }
  if (raw_.empty()) return unusable("a frame without pixels");
  switch (encoding_) {
    case FrameEncoding::kJpeg: return from_jpeg(rgb);
    case FrameEncoding::kYuyv: return from_yuyv(rgb);
    case FrameEncoding::kBgr: break;
  }
  return from_bgr(rgb);
}

// The frame's own header decides, before the decoder allocates for it: the
// announced size, within the pixel budget, and a bounded number of scans.
CameraFrames::Read CameraFrames::from_jpeg(cv::Mat& rgb) {
  if (raw_.depth() != CV_8U || raw_.channels() != 1 || !raw_.isContinuous())
    return unusable("a frame that is not a JPEG's bytes");
  const HeaderReading reading = read_image_header(raw_.data, raw_.total());
  if (!reading.header || reading.header->kind != ImageKind::kJpeg)
    return unusable(reading.header ? "a frame that is not a JPEG" : "a frame that is " + reading.problem);
  const ImageHeader& header = *reading.header;
  if (header.width != width_ || header.height != height_)
    return unusable("a frame of " + size_text(header.width, header.height) + ", not the announced " +
                    size_text(width_, height_));
  face_detector::check_image_size(header.width, header.height);
  try {
    check_decoding_cost(header);
  } catch (const std::exception& e) {
    return unusable(std::string("a frame that ") + e.what());
  }
  // A fresh image: the decoder leaves the one it is given as it was when the header fails.
  const cv::Mat bgr = cv::imdecode(raw_, cv::IMREAD_COLOR);
  if (bgr.empty()) return unusable("a frame that does not decode");
  if (bgr.cols != width_ || bgr.rows != height_) return unusable("a frame that decodes to another size");
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return Read::kFrame;
}

// The conversion OpenCV's V4L2 capture makes (YUYV to BGR, then to RGB here),
// in one step: the same coefficients, the channels in the other order.
CameraFrames::Read CameraFrames::from_yuyv(cv::Mat& rgb) {
  if (raw_.type() != CV_8UC2) return unusable("a frame that is not YUYV");
  if (raw_.cols != width_ || raw_.rows != height_)
    return unusable("a frame of " + size_text(raw_.cols, raw_.rows) + ", not the announced " +
                    size_text(width_, height_));
  face_detector::check_image_size(raw_.cols, raw_.rows);
  cv::cvtColor(raw_, rgb, cv::COLOR_YUV2RGB_YUYV);
  return Read::kFrame;
}

CameraFrames::Read CameraFrames::from_bgr(cv::Mat& rgb) {
  if (raw_.depth() != CV_8U || raw_.channels() != 3)
    throw std::runtime_error("the camera delivered a frame with " + std::to_string(raw_.channels()) +
                             " channels of depth " + std::to_string(raw_.depth()) + "; expected 8-bit blue-green-red");
  if (raw_.cols != width_ || raw_.rows != height_)
    return unusable("a frame of " + size_text(raw_.cols, raw_.rows) + ", not the announced " +
                    size_text(width_, height_));
  face_detector::check_image_size(raw_.cols, raw_.rows);  // before the conversion doubles it
  cv::cvtColor(raw_, rgb, cv::COLOR_BGR2RGB);
  return Read::kFrame;
}

}  // namespace presence
