// The engine's own letterbox resampler: the tensor OpenCV's warp and
// conversion give on x86-64, to the bit, and the same bits on any processor.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "face_detector/detector_error.h"
#include "opencv_letterbox.h"
#include "preprocess.h"

namespace fd = face_detector;

namespace {

constexpr size_t kTensorFloats = size_t{128} * 128 * 3;

#if defined(__x86_64__) || defined(_M_X64)
uint32_t bits_of(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
#endif

// Noise of a fixed seed (mt19937's output is the same everywhere), as a view
// into rows padded by a few pixels, so row stride and width differ.
cv::Mat noise_image(int width, int height) {
  cv::Mat padded(height, width + 5, CV_8UC3);
  std::mt19937 random(static_cast<uint32_t>(width * 7919 + height));
  for (int y = 0; y < padded.rows; ++y) {
    uint8_t* row = padded.ptr<uint8_t>(y);
    for (int i = 0; i < padded.cols * 3; ++i) row[i] = static_cast<uint8_t>(random() >> 24);
  }
  return padded(cv::Rect(2, 0, width, height));
}

uint64_t fnv1a(const std::vector<float>& values) {
  uint64_t hash = 14695981039346656037ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  for (size_t i = 0; i < values.size() * sizeof(float); ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

struct Case {
  int width, height;
  uint64_t digest;  // of the tensor OpenCV 4.6 gives on x86-64 for noise_image(width, height)
};

// Tiny and single-row or single-column images, where most taps fall outside;
// letterboxes with half-pixel offsets (sides differing by an odd number);
// squares whose side does not divide 128; camera sizes; and sizes whose
// matrix has tiny non-zero off-diagonal or perspective terms (the last three:
// where those terms move a tap, so the separable shortcut must not be taken).
const Case kCases[] = {
    {1, 1, 0x930df96a3d141a6full},      {1, 50, 0x18f10757cd0ed687ull},      {50, 1, 0x04e81386b977487full},
    {1, 19, 0x334dbe706da56275ull},     {19, 1, 0xd54e6d89b26d9585ull},      {7, 3, 0x46d8a78ede77578bull},
    {3, 500, 0x3057901e39ab2bb1ull},    {500, 3, 0xeb74f3ceab109728ull},     {66, 66, 0xa448911aee45ae50ull},
    {102, 102, 0x7a1cc11b75c15424ull},  {190, 190, 0xf5c59d0612f166c6ull},   {270, 270, 0xf7f2670581a34a58ull},
    {101, 100, 0x1079a275cebd53ceull},  {333, 200, 0x819c5f899d48d86dull},   {127, 64, 0x6c63f2dadd8f6053ull},
    {320, 240, 0x66381d48b4d984f6ull},  {240, 320, 0xc579924d6434a13cull},   {640, 480, 0x2bb05be0aabd9e60ull},
    {1280, 720, 0x523b686a3550da24ull}, {1920, 1080, 0x06fe316fcc845e1cull}, {1000, 999, 0xe080e00c9630276aull},
    {159, 161, 0x1c0fb37fb0c42a46ull},  {347, 347, 0xfbfea13ccebf9fa2ull},   {568, 569, 0x91c4eb3ac502fb4dull},
};

TEST(Preprocessing, GivesOpenCVsTensorBitForBitOnEveryProcessor) {
  std::vector<float> own(kTensorFloats), opencv(kTensorFloats);
  cv::Mat scratch;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const cv::Mat image = noise_image(c.width, c.height);
    ASSERT_GT(image.step[0], image.elemSize() * static_cast<size_t>(image.cols));  // padded rows
    const fd::Letterbox box = fd::image_to_tensor(image, own.data());
#if defined(__x86_64__) || defined(_M_X64)
    // OpenCV's own arm64 build departs from these bits; the recorded digests stand in for it there.
    opencv_letterbox_tensor(image, opencv.data(), scratch);
    size_t first = 0;
    while (first < kTensorFloats && bits_of(own[first]) == bits_of(opencv[first])) ++first;
    EXPECT_EQ(first, kTensorFloats) << "first difference at pixel (" << first / 3 % 128 << ", " << first / 3 / 128
                                    << ") channel " << first % 3 << ": " << own[first] << " vs OpenCV's "
                                    << opencv[first];
#endif
    EXPECT_EQ(fnv1a(own), c.digest) << std::hex << "0x" << fnv1a(own);
    const fd::Letterbox expected = fd::letterbox_for(c.width, c.height);
    EXPECT_EQ(box.left, expected.left);
    EXPECT_EQ(box.top, expected.top);
    EXPECT_EQ(box.side, expected.side);
    EXPECT_EQ(box.pad_x, expected.pad_x);
    EXPECT_EQ(box.pad_y, expected.pad_y);
  }
}

TEST(Preprocessing, LetterboxBorderIsMinusOneAndPixelsScaleToUnitRange) {
  const cv::Mat white(240, 320, CV_8UC3, cv::Scalar::all(255));
  std::vector<float> tensor(kTensorFloats);
  fd::image_to_tensor(white, tensor.data());
  EXPECT_EQ(tensor[0], -1.0f);                               // top border row
  EXPECT_FLOAT_EQ(tensor[size_t{64 * 128 + 64} * 3], 1.0f);  // centre
  EXPECT_EQ(tensor[(127 * 128 + 5) * 3 + 2], -1.0f);         // bottom border row
}

TEST(Preprocessing, RefusesImagesItCannotRead) {
  std::vector<float> tensor(kTensorFloats);
  for (const cv::Mat& image : {cv::Mat(), cv::Mat(4, 4, CV_8UC4), cv::Mat(4, 4, CV_8UC1), cv::Mat(4, 4, CV_16UC3)}) {
    SCOPED_TRACE(image.type());
    EXPECT_THROW(fd::image_to_tensor(image, tensor.data()), fd::Error);
  }
}

}  // namespace
