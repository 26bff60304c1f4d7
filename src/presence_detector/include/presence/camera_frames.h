#pragma once

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace presence {

// How the capture hands over its frames, decided once before the first read.
enum class FrameEncoding {
  kBgr,   // 8-bit blue-green-red pixels, converted by the capture library or the system
  kYuyv,  // the camera's YUYV (4:2:2) bytes, converted here
  kJpeg,  // the camera's MJPEG bytes, checked and decoded here
};

// Asks the capture for its raw frames (CAP_PROP_CONVERT_RGB off) and reads
// their format (CAP_PROP_FOURCC): V4L2 then hands over MJPEG or YUYV bytes
// as the camera sent them, so that a frame that does not decode is seen as
// such, never as the picture before it. A capture that refuses raw frames
// (AVFoundation, whose frames the system has decoded already) keeps its BGR
// frames; a raw format not converted here is handed back to the library.
// The format itself is left as OpenCV's V4L2 chose it: at open it already
// prefers uncompressed formats (BGR24, RGB24, YUV 4:2:0, YUYV…) to MJPEG and
// keeps its choice when the size is set; setting CAP_PROP_FOURCC would
// initialise the device again.
FrameEncoding choose_frame_encoding(cv::VideoCapture& capture);

// The frames of one capture, each checked before it is decoded or scored.
class CameraFrames {
 public:
  // `width` × `height`: the resolution announced at start-up.
  CameraFrames(cv::VideoCapture& capture, FrameEncoding encoding, int width, int height);

  enum class Read {
    kFrame,     // `rgb` holds the frame, at the announced size
    kNone,      // the capture delivered nothing
    kUnusable,  // a frame came but cannot be scored (problem() says why)
  };
  // Throws for a frame that says the capture itself is unusable: pixels of
  // another kind, or the announced size over the detector's pixel budget.
  Read read(cv::Mat& rgb);
  const std::string& problem() const { return problem_; }

 private:
  Read unusable(const std::string& problem);
  Read from_jpeg(cv::Mat& rgb);
  Read from_yuyv(cv::Mat& rgb);
  Read from_bgr(cv::Mat& rgb);

  cv::VideoCapture& capture_;
  FrameEncoding encoding_;
  int width_, height_;
  cv::Mat raw_;
  std::string problem_;
};

}  // namespace presence
