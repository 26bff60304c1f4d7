// The slim OpenCV's JPEG decoder gives the same BGR bytes, to the bit, as the
// decoder of OpenCV 4.6 as released (libjpeg's RGB rows, swapped to BGR by
// OpenCV). Replay videos and MJPEG cameras go through this decoder, so any
// change to it would change what the detector sees.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

uint64_t digest_of(const cv::Mat& image) {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&hash](uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
  for (int value : {image.rows, image.cols, image.type()}) {
    for (int shift = 0; shift < 32; shift += 8) add(static_cast<uint8_t>(value >> shift));
  }
  const size_t row_bytes = image.cols * image.elemSize();
  for (int y = 0; y < image.rows; ++y) {
    const uint8_t* row = image.ptr<uint8_t>(y);
    for (size_t i = 0; i < row_bytes; ++i) add(row[i]);
  }
  return hash;
}

std::vector<uchar> jpeg_of(const cv::Mat& image, int quality) {
  std::vector<uchar> encoded;
  EXPECT_TRUE(cv::imencode(".jpg", image, encoded, {cv::IMWRITE_JPEG_QUALITY, quality}));
  return encoded;
}

cv::Mat photograph(const char* name, int flags) {
  cv::Mat image = cv::imread(std::string(PD_TEST_IMAGE_DIR) + "/" + name, flags);
  EXPECT_FALSE(image.empty()) << name;
  return image;
}

// Each photograph encoded in colour at two qualities and in grey, each decoded
// in colour; the digests were recorded with OpenCV's unmodified decoder.
TEST(JpegDecoding, ThePhotographsDecodeToTheRecordedBgrBytes) {
  const struct {
    const char* image;
    uint64_t colour_95;
    uint64_t colour_75;
    uint64_t grey_95;
  } photographs[] = {
      {"astronaut.png", 0x4035dab96a265505ull, 0xc63d6f4c92f1e33eull, 0xa7aeed1d3b0af73eull},
      {"camera.png", 0xd3f808f4dc0890e8ull, 0x4471e5835a26fe45ull, 0xd3f808f4dc0890e8ull},
      {"chelsea.png", 0xc2dff1b99bbb7871ull, 0xae6f27e90d3ad438ull, 0x27ed3d12c013a377ull},
      {"coffee.png", 0x03c8c8e35d94abd5ull, 0xf05a61f8aa054110ull, 0xd72517574057de5dull},
      {"motorcycle_left.png", 0x0c2ccf850cb2876bull, 0x5121380279d316b3ull, 0x5062f7cbb23d6114ull},
      {"rocket.jpg", 0xf54b6cb15031024bull, 0x195fe5859f67a16dull, 0x537f973eebb72dc5ull},
  };
  for (const auto& p : photographs) {
    SCOPED_TRACE(p.image);
    const cv::Mat colour = photograph(p.image, cv::IMREAD_COLOR);
    const cv::Mat grey = photograph(p.image, cv::IMREAD_GRAYSCALE);
    const cv::Mat colour_95 = cv::imdecode(jpeg_of(colour, 95), cv::IMREAD_COLOR);
    const cv::Mat colour_75 = cv::imdecode(jpeg_of(colour, 75), cv::IMREAD_COLOR);
    const cv::Mat grey_95 = cv::imdecode(jpeg_of(grey, 95), cv::IMREAD_COLOR);
    ASSERT_EQ(colour_95.type(), CV_8UC3);
    ASSERT_EQ(grey_95.size(), grey.size());
    EXPECT_EQ(digest_of(colour_95), p.colour_95) << std::hex << "colour 95: 0x" << digest_of(colour_95);
    EXPECT_EQ(digest_of(colour_75), p.colour_75) << std::hex << "colour 75: 0x" << digest_of(colour_75);
    EXPECT_EQ(digest_of(grey_95), p.grey_95) << std::hex << "grey 95: 0x" << digest_of(grey_95);
  }
}

// The one photograph that is a JPEG file, as the camera's own encoder made it.
TEST(JpegDecoding, AJpegFileDecodesToTheRecordedBgrBytes) {
  const cv::Mat rocket = photograph("rocket.jpg", cv::IMREAD_COLOR);
  EXPECT_EQ(digest_of(rocket), 0x3b8d0d69726b024full) << std::hex << "0x" << digest_of(rocket);
}

}  // namespace
