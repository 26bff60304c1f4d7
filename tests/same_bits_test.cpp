// The detector's answers to the bit, as its x86-64 build gives them: every
// processor and compiler the detector is built for must give the same, so a
// test run on one machine speaks for the others. The digests cover every score,
// box and keypoint at a low threshold, where many weak candidates survive.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector/face_detector.h"

namespace fd = face_detector;

namespace {

class Digest {
 public:
  template <typename T>
  void add(T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) hash_ = (hash_ ^ b) * 1099511628211ull;
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;
};

uint64_t digest_of(const fd::FaceDetectorResult& result) {
  Digest digest;
  for (const fd::Detection& d : result.detections) {
    digest.add(d.bounding_box.origin_x);
    digest.add(d.bounding_box.origin_y);
    digest.add(d.bounding_box.width);
    digest.add(d.bounding_box.height);
    for (const auto& category : d.categories) digest.add(category.score);
    for (const auto& keypoint : d.keypoints) {
      digest.add(keypoint.x);
      digest.add(keypoint.y);
    }
  }
  return digest.value();
}

// The scores' exp is the engine's own, correctly rounded. On rocket.jpg one
// candidate above the threshold (anchor 638, raw score -2.4624) has an e^x
// that glibc's expf rounds the other way (0.5011 units in the last place off):
// its weight in the merge, and so the digest, differ from a build on glibc's
// expf in the last bits; nothing printed to six decimals changes.
TEST(SameBits, DetectionsOnThePhotographsMatchTheRecordedDigests) {
  const struct {
    const char* image;
    uint64_t digest;
  } photographs[] = {
      {"astronaut.png", 0x58abd3f4de47d4acull}, {"camera.png", 0x92811dda7c57ca4bull},
      {"chelsea.png", 0xb778ed6165da7817ull},   {"coffee.png", 0x8497b68e0eff6666ull},
      {"rocket.jpg", 0x30e206d0874e1374ull},    {"motorcycle_left.png", 0x2d8004c1509e4651ull},
  };
  fd::FaceDetectorOptions options;
  options.base_options.model_asset_path = PD_MODEL_PATH;
  options.min_detection_confidence = 0.05f;
  auto detector = fd::FaceDetector::create_from_options(options);
  for (const auto& photograph : photographs) {
    SCOPED_TRACE(photograph.image);
    const cv::Mat bgr = cv::imread(std::string(PD_TEST_IMAGE_DIR) + "/" + photograph.image, cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty());
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const fd::FaceDetectorResult result = detector->detect(fd::Image(fd::ImageFormat::SRGB, rgb));
    EXPECT_FALSE(result.detections.empty());
    EXPECT_EQ(digest_of(result), photograph.digest) << std::hex << "0x" << digest_of(result);
  }
}

}  // namespace
