/*
 * Writes a test video from two photographs: a still frame of the first, repeated, then one of the
 * second. frame_from() brings each to the size the writer was opened with. Photographs are read
 * before the writer opens, so an unreadable one creates no file.
 */
#include "demo_video.h"

#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace {

const cv::Size kFrameSize(320, 240);
// Used for both the file's rate and the frame counts, which keeps the lengths in seconds right.
constexpr double kFps = 15.0;

// A 320x240 frame from the photograph: its centre cut at 4:3 when it is large
// enough, scaled down otherwise.
cv::Mat frame_from(const cv::Mat& photo, int top) {
  if (photo.cols >= kFrameSize.width && photo.rows >= kFrameSize.height) {
    const int left = (photo.cols - kFrameSize.width) / 2;
    // For a 600x400 photograph, left is 140 and top may be 0 to 160.
    const int y = std::clamp(top, 0, photo.rows - kFrameSize.height);
    // The cut is only a view into the photograph; clone() gives the frame its own pixels.
    return photo(cv::Rect(left, y, kFrameSize.width, kFrameSize.height)).clone();
  }
  cv::Mat scaled;
  cv::resize(photo, scaled, kFrameSize, 0, 0, cv::INTER_AREA);
  return scaled;
}

}  // namespace

bool write_demo_video(const std::string& video_path, const std::string& face_photo, const std::string& empty_photo,
                      double face_seconds, double empty_seconds) {
  const cv::Mat face = cv::imread(face_photo, cv::IMREAD_COLOR);
  const cv::Mat empty = cv::imread(empty_photo, cv::IMREAD_COLOR);
  if (face.empty() || empty.empty()) return false;
  cv::VideoWriter writer(video_path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kFps,
                         kFrameSize);
  if (!writer.isOpened()) return false;
  const cv::Mat face_frame = frame_from(face, 0);
  const cv::Mat empty_frame = frame_from(empty, (empty.rows - kFrameSize.height) / 2);
  // Part frames are dropped: 2.0 seconds give 30 frames, 0.1 seconds give 1.
  for (int i = 0; i < static_cast<int>(face_seconds * kFps); ++i) writer.write(face_frame);
  for (int i = 0; i < static_cast<int>(empty_seconds * kFps); ++i) writer.write(empty_frame);
  writer.release();
  return true;
}
