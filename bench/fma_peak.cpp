// The compute bound of one inference on this core: the model's convolution
// arithmetic (two floating-point operations per multiply-accumulate) at the
// core's fused multiply-add peak, measured here by independent chains of vector
// FMAs, enough of them to hide the instruction's latency. The benchmarks'
// figures are then read as multiples of this bound.
//
//   fma_peak --model MODEL.tflite --out FILE.json [--trials N]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "model_cost.h"
#include "model_file.h"
#include "model_reader.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  (void)std::fprintf(stderr, "fma_peak: %s\n", message.c_str());
  std::exit(1);
}

#if defined(__x86_64__)
// AVX2 with FMA3: two FMA pipes of latency 4 or 5 on current cores, so 12 chains keep both busy.
constexpr const char* kVectorName = "avx2-fma3, 8 floats";
constexpr int kLanes = 8;
constexpr int kChains = 12;
__attribute__((target("avx2,fma"))) float run_chains(int64_t iterations) {
  __m256 acc[kChains];
  for (int c = 0; c < kChains; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c) * 0.001f);
  const __m256 scale = _mm256_set1_ps(0.999999f), offset = _mm256_set1_ps(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
    for (int c = 0; c < kChains; ++c) acc[c] = _mm256_fmadd_ps(acc[c], scale, offset);
  }
  __m256 sum = acc[0];
  for (int c = 1; c < kChains; ++c) sum = _mm256_add_ps(sum, acc[c]);
  return _mm256_cvtss_f32(sum);
}
bool supported() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#elif defined(__aarch64__)
// NEON: up to four FMA pipes of latency 4 (Apple's cores), so 24 chains of the 32 registers.
constexpr const char* kVectorName = "neon, 4 floats";
constexpr int kLanes = 4;
constexpr int kChains = 24;
float run_chains(int64_t iterations) {
  float32x4_t acc[kChains];
  for (int c = 0; c < kChains; ++c) acc[c] = vdupq_n_f32(static_cast<float>(c) * 0.001f);
  const float32x4_t scale = vdupq_n_f32(0.999999f), offset = vdupq_n_f32(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
    for (int c = 0; c < kChains; ++c) acc[c] = vfmaq_f32(offset, acc[c], scale);
  }
  float32x4_t sum = acc[0];
  for (int c = 1; c < kChains; ++c) sum = vaddq_f32(sum, acc[c]);
  return vgetq_lane_f32(sum, 0);
}
bool supported() { return true; }
#else
#error "fma_peak measures x86-64 (AVX2, FMA3) and arm64 (NEON) cores"
#endif

// Where the chains' result goes, so that the compiler keeps them.
volatile float g_sink;

double seconds_of(int64_t iterations) {
  const auto start = Clock::now();
  g_sink = run_chains(iterations);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Multiply-accumulates of the convolutions; element-wise work, padding and pooling are not FMAs.
double model_flop(const std::string& path) {
  const std::vector<uint8_t> bytes = face_detector::read_model_file(path);
  const face_detector::ModelGraph graph = face_detector::parse_model(bytes.data(), bytes.size());
  double macs = 0;
  for (const auto& op : graph.operations) {
    if (op.kind == face_detector::OpKind::Conv2D || op.kind == face_detector::OpKind::DepthwiseConv2D)
      macs += static_cast<double>(face_detector::operation_cost(op, graph.tensors).macs);
  }
  return 2.0 * macs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, out;
  int trials = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--model")
      model = value;
    else if (key == "--out")
      out = value;
    else if (key == "--trials")
      trials = std::atoi(value.c_str());
    else
      fail("unknown option " + key);
  }
  if (model.empty() || out.empty() || trials < 1)
    fail("usage: fma_peak --model MODEL.tflite --out FILE.json [--trials N]");
  if (!supported()) fail("this processor lacks AVX2 and FMA3");

  // Vector units that were idle run slower for a few milliseconds: warm up for 0.2 s, then
  // size each trial to about 20 ms.
  int64_t iterations = 1 << 16;
  const auto warm_until = Clock::now() + std::chrono::milliseconds(200);
  double seconds = 0;
  while (Clock::now() < warm_until) seconds = seconds_of(iterations);
  iterations = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(iterations) * 0.02 / seconds));
  std::vector<double> gflops;
  for (int t = 0; t < trials; ++t) {
    const double s = seconds_of(iterations);
    gflops.push_back(static_cast<double>(iterations) * kChains * kLanes * 2.0 / s / 1e9);
  }
  std::sort(gflops.begin(), gflops.end());
  const double peak = gflops[gflops.size() / 2];

  const double flop = model_flop(model);
  const double bound_ms = flop / (peak * 1e9) * 1e3;
  std::printf("FMA peak of one core: %.1f GFLOP/s (median of %d, %.1f-%.1f; %s, %d chains)\n", peak, trials,
              gflops.front(), gflops.back(), kVectorName, kChains);
  std::printf("model: %.1f MFLOP of convolutions a frame; compute bound %.3f ms\n", flop / 1e6, bound_ms);
  std::ofstream json(out);
  json << "{\"fma_peak_gflops\": " << peak << ", \"fma_peak_min_gflops\": " << gflops.front()
       << ", \"fma_peak_max_gflops\": " << gflops.back() << ", \"model_mflop\": " << flop / 1e6
       << ", \"compute_bound_ms\": " << bound_ms << ", \"vector\": \"" << kVectorName << "\", \"chains\": " << kChains
       << "}\n";
  if (!json) fail("cannot write " + out);
  return 0;
}
