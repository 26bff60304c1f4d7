#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "face_detector/detection.h"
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

// Where the model comes from: a file, or its bytes in memory (exactly one).
struct BaseOptions {
  std::string model_asset_path;
  std::string model_asset_buffer;  // a whole .tflite file; copied by the engine as it needs
};

enum class RunningMode { IMAGE, VIDEO };

struct FaceDetectorOptions {
  BaseOptions base_options;
  RunningMode running_mode = RunningMode::IMAGE;
  float min_detection_confidence = 0.5f;
  float min_suppression_threshold = 0.3f;
};

// One thread at a time: detect() and detect_for_video() write the detector's
// own buffers, so concurrent calls on one detector race. Separate detectors
// are independent.
class FaceDetector {
 public:
  // Reads the whole model (from its file, or from memory), checks it against
  // the engine's budgets and builds the inference runtime, which allocates
  // and packs every weight: make one detector and keep it, not one per image. Throws ModelLoadError for a model that
  // cannot be loaded (its message names the model and the cause), Error otherwise.
  static std::unique_ptr<FaceDetector> create_from_options(const FaceDetectorOptions& options);
  ~FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;
  FaceDetector(FaceDetector&&) = delete;
  FaceDetector& operator=(FaceDetector&&) = delete;

  // IMAGE mode. Throws Error for an image it does not take (not 8-bit RGB, or
  // over check_image_size's budget), and ModelOverflowError (a ModelLoadError)
  // for a model that computes a non-finite value.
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
