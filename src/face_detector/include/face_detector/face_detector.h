#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "face_detector/detector_error.h"

// A face detector for the BlazeFace short-range model: reads the model file
// itself, runs the network on XNNPACK, and applies the detector's letterbox
// pre-processing and anchor decoding, weighted suppression and projection.
// Failures throw face_detector::Error.
namespace face_detector {

enum class ImageFormat { SRGB };

// An image handed to the detector. SRGB: 8-bit, 3 channels, red-green-blue,
// any size; rows may be padded. The pixels are shared, not copied.
class Image {
 public:
  Image(ImageFormat image_format, cv::Mat data) : image_format_(image_format), data_(std::move(data)) {}
  ImageFormat image_format() const { return image_format_; }
  const cv::Mat& data() const { return data_; }
  int width() const { return data_.cols; }
  int height() const { return data_.rows; }

 private:
  ImageFormat image_format_;
  cv::Mat data_;
};

// Throws Error when a width × height image (or camera frame) has more pixels
// than the detector takes: 4096 × 4096 (16,777,216). Tools that decode files
// call it with the size from the file's header, before decoding; detect() and
// detect_for_video() call it on every image.
void check_image_size(int64_t width, int64_t height);

struct BaseOptions {
  std::string model_asset_path;
};

enum class RunningMode { IMAGE, VIDEO };

struct FaceDetectorOptions {
  BaseOptions base_options;
  RunningMode running_mode = RunningMode::IMAGE;
  float min_detection_confidence = 0.5f;
  float min_suppression_threshold = 0.3f;
};

struct BoundingBox {
  int origin_x = 0;
  int origin_y = 0;
  int width = 0;
  int height = 0;
};

struct Category {
  int index = 0;
  float score = 0.0f;
};

// Normalised to the image: (0,0) top left, (1,1) bottom right; not clamped.
struct NormalizedKeypoint {
  float x = 0.0f;
  float y = 0.0f;
};

struct Detection {
  BoundingBox bounding_box;
  std::vector<Category> categories;          // one: the face score
  std::vector<NormalizedKeypoint> keypoints;  // right eye, left eye, nose tip, mouth, right ear, left ear
};

struct FaceDetectorResult {
  std::vector<Detection> detections;
};

// One thread at a time: detect() and detect_for_video() write the detector's
// own buffers, so concurrent calls on one detector race. Separate detectors
// are independent.
class FaceDetector {
 public:
  static std::unique_ptr<FaceDetector> create_from_options(const FaceDetectorOptions& options);
  ~FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  // IMAGE mode.
  FaceDetectorResult detect(const Image& image);
  // VIDEO mode. Frames are independent (no tracking), so a timestamp that is
  // not later than the previous one is accepted: a wall clock set back must
  // not end a long-running detector.
  FaceDetectorResult detect_for_video(const Image& image, int64_t timestamp_ms);

 private:
  struct Engine;
  FaceDetector(const FaceDetectorOptions& options, std::unique_ptr<Engine> engine);
  FaceDetectorResult run(const Image& image);

  FaceDetectorOptions options_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace face_detector
