// Per-frame cost of the face detector: detect() on camera-sized frames
// (pre- and post-processing included), the network inference alone, and the
// pre-processing alone beside OpenCV's warp and conversion that it replaces.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector/face_detector.h"
#include "inference.h"
#include "model_file.h"
#include "model_reader.h"
#include "model_shape.h"
#include "opencv_letterbox.h"
#include "preprocess.h"

namespace {

// Registers timing loops with Google Benchmark and runs them from main. Each loop's setup, such as
// loading the photograph or parsing the model, comes before iteration over the state, so its cost
// stays out of the figures. The detection and pre-processing loops take their pixels from
// test_frame, while the inference loop fills the input tensor itself and needs no image.
std::string model_path() { return PD_MODEL_PATH; }

// A photograph with a face, scaled to the frame size, so post-processing has
// work to do. Without it the figures would measure something else: fail.
cv::Mat test_frame(int width, int height) {
  const char* const path = PD_TEST_IMAGE_DIR "/astronaut.png";
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  // imread reports failure by returning an empty matrix, so this test catches a missing or
  // undecodable file.
  if (bgr.empty()) {
    (void)std::fprintf(stderr, "engine_bench: cannot read the test photograph %s\n", path);
    std::exit(1);
  }
  cv::Mat rgb, frame;
  // imread delivers BGR, but BM_Detect labels the frame SRGB, so the channels are swapped first.
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // Stretches to exactly width by height without keeping the aspect ratio; INTER_AREA averages
  // source pixels when shrinking.
  cv::resize(rgb, frame, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  return frame;
}

void BM_Detect(benchmark::State& state, int width, int height) {
  // Zero makes OpenCV run its parallel sections sequentially; the setting is process-wide.
  cv::setNumThreads(0);
  face_detector::FaceDetectorOptions options;
  options.base_options.model_asset_path = model_path();
  auto detector = face_detector::FaceDetector::create_from_options(options);
  const face_detector::Image image(face_detector::ImageFormat::SRGB, test_frame(width, height));
  size_t faces = 0;
  for (auto _ : state) {
    auto result = detector->detect(image);
    faces += result.detections.size();
    benchmark::DoNotOptimize(result);
  }
  // Average over all iterations: 200 iterations finding one face each give 1.0, and 0 would show
  // that no detections came out.
  state.counters["faces_per_frame"] = static_cast<double>(faces) / static_cast<double>(state.iterations());
}

void BM_Inference(benchmark::State& state) {
  const std::vector<uint8_t> bytes = face_detector::read_model_file(model_path());
  face_detector::Inference inference(face_detector::parse_model(bytes.data(), bytes.size()));
  // A repeating ramp: i = 0 gives -1.0, i = 254 about 0.992, and i = 255 starts again at -1.0.
  for (int i = 0; i < face_detector::kTensorSize * face_detector::kTensorSize * face_detector::kTensorChannels; ++i)
    inference.input()[i] = static_cast<float>((i % 255) / 127.5 - 1.0);
  for (auto _ : state) {
    inference.run();
    benchmark::DoNotOptimize(inference.classificators());
  }
}

void BM_Preprocess(benchmark::State& state, int width, int height) {
  const cv::Mat frame = test_frame(width, height);
  // Allocated once outside the loop; the cast makes the whole product size_t arithmetic.
  std::vector<float> tensor(static_cast<size_t>(face_detector::kTensorSize) * face_detector::kTensorSize *
                            face_detector::kTensorChannels);
  for (auto _ : state) {
    benchmark::DoNotOptimize(face_detector::image_to_tensor(frame, tensor.data()));
    // Forces pending writes to memory, so the compiler cannot drop the stores into tensor.
    benchmark::ClobberMemory();
  }
}

void BM_PreprocessOpenCV(benchmark::State& state, int width, int height) {
  cv::setNumThreads(0);
  const cv::Mat frame = test_frame(width, height);
  std::vector<float> tensor(static_cast<size_t>(face_detector::kTensorSize) * face_detector::kTensorSize *
                            face_detector::kTensorChannels);
  cv::Mat scratch;
  for (auto _ : state) {
    opencv_letterbox_tensor(frame, tensor.data(), scratch);
    benchmark::ClobberMemory();
  }
}
}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_Detect/320x240", BM_Detect, 320, 240)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Detect/640x480", BM_Detect, 640, 480)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Inference", BM_Inference)->Unit(benchmark::kMillisecond);
  // Registers both implementations for each size, giving pairs such as BM_Preprocess/320x240 and
  // BM_PreprocessOpenCV/320x240.
  for (const auto& [name, width, height] : {std::tuple{"320x240", 320, 240}, std::tuple{"1280x720", 1280, 720}}) {
    benchmark::RegisterBenchmark((std::string("BM_Preprocess/") + name).c_str(), BM_Preprocess, width, height)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("BM_PreprocessOpenCV/") + name).c_str(), BM_PreprocessOpenCV, width,
                                 height)
        ->Unit(benchmark::kMicrosecond);
  }
  // Initialize removes the flags it recognizes from argv, so it must precede the check for
  // leftovers, which exits with 1 before anything is measured.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
