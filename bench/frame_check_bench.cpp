// What the checks of a camera frame cost beside the rest of its way to the
// detector, on a 320x240 frame cut from a test photograph: the header walk and
// cost check of an MJPEG frame, its decoding to RGB, and a YUYV frame's
// conversion to RGB. The whole program's time per frame is program_bench's.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "avi_frames.h"
#include "presence/image_header.h"

namespace {

cv::Mat camera_picture() {
  cv::Mat photo = cv::imread(std::string(PD_TEST_IMAGE_DIR) + "/astronaut.png", cv::IMREAD_COLOR);
  cv::resize(photo, photo, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
  return photo;
}

std::vector<unsigned char> camera_jpeg() {
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", camera_picture(), jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
  return jpeg;
}

void BM_MjpegFrameChecks(benchmark::State& state) {
  const std::vector<unsigned char> jpeg = camera_jpeg();
  for (auto _ : state) {
    const presence::ImageHeader header = presence::checked_image_header(jpeg.data(), jpeg.size());
    benchmark::DoNotOptimize(header);
  }
  state.counters["bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_MjpegFrameChecks);

void BM_MjpegFrameDecodeToRgb(benchmark::State& state) {
  const std::vector<unsigned char> jpeg = camera_jpeg();
  cv::Mat rgb;
  for (auto _ : state) {
    const cv::Mat bgr = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    benchmark::DoNotOptimize(rgb.data);
  }
}
BENCHMARK(BM_MjpegFrameDecodeToRgb);

void BM_YuyvFrameToRgb(benchmark::State& state) {
  const cv::Mat picture = camera_picture();
  std::vector<unsigned char> yuyv = bgr_to_yuyv(picture.ptr(), 320, 240);
  const cv::Mat frame(240, 320, CV_8UC2, yuyv.data());
  cv::Mat rgb;
  for (auto _ : state) {
    cv::cvtColor(frame, rgb, cv::COLOR_YUV2RGB_YUYV);
    benchmark::DoNotOptimize(rgb.data);
  }
}
BENCHMARK(BM_YuyvFrameToRgb);

}  // namespace

BENCHMARK_MAIN();
