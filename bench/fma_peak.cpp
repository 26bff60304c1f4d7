// The compute bound of one inference on this core: the model's convolution
// arithmetic (two floating-point operations per multiply-accumulate) at the
// core's fused multiply-add peak, measured here by independent chains of vector
// FMAs, enough of them to hide the instruction's latency, in the widest vectors
// the core has and XNNPACK uses (AVX-512F, else AVX2 + FMA3; NEON on arm64),
// chosen at run time. The benchmarks' figures are then read as multiples of
// this bound, and the report names the instruction set.
//
//   fma_peak --model MODEL.tflite --out FILE.json [--trials N] [--isa NAME]
//
// --isa measures a narrower set than the widest (avx2-fma3 on an AVX-512 core), for comparison.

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

// One loop per instruction set. Each is compiled for its own set through a target attribute, so the
// program itself needs no more than the baseline, and run only where cpuid says the core (and the
// operating system, for the wider registers) has it.
struct VectorUnit {
  const char* isa;        // the instruction set, as the reports name it
  int lanes;              // floats in one register
  int chains;             // independent accumulators
  float (*run)(int64_t);  // the chains' loop
  bool (*supported)();
};

#if defined(__x86_64__)
// AVX-512F: Zen 5 and recent Intel cores have two 512-bit FMA pipes of latency 4, so 12 of the 32
// registers keep both busy. XNNPACK takes its AVX-512 kernels on any core with AVX-512F.
constexpr int kAvx512Chains = 12;
__attribute__((target("avx512f"))) float run_avx512f(int64_t iterations) {
  __m512 acc[kAvx512Chains];
  for (int c = 0; c < kAvx512Chains; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c) * 0.001f);
  const __m512 scale = _mm512_set1_ps(0.999999f), offset = _mm512_set1_ps(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
    for (int c = 0; c < kAvx512Chains; ++c) acc[c] = _mm512_fmadd_ps(acc[c], scale, offset);
  }
  __m512 sum = acc[0];
  for (int c = 1; c < kAvx512Chains; ++c) sum = _mm512_add_ps(sum, acc[c]);
  return _mm512_cvtss_f32(sum);
}
bool has_avx512f() { return __builtin_cpu_supports("avx512f"); }

// AVX2 with FMA3: two FMA pipes of latency 4 or 5 on current cores, so 12 chains keep both busy.
constexpr int kAvx2Chains = 12;
__attribute__((target("avx2,fma"))) float run_avx2_fma3(int64_t iterations) {
  __m256 acc[kAvx2Chains];
  for (int c = 0; c < kAvx2Chains; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c) * 0.001f);
  const __m256 scale = _mm256_set1_ps(0.999999f), offset = _mm256_set1_ps(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
    for (int c = 0; c < kAvx2Chains; ++c) acc[c] = _mm256_fmadd_ps(acc[c], scale, offset);
  }
  __m256 sum = acc[0];
  for (int c = 1; c < kAvx2Chains; ++c) sum = _mm256_add_ps(sum, acc[c]);
  return _mm256_cvtss_f32(sum);
}
bool has_avx2_fma3() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

// Widest first: the bound is the one of the widest FMA that both the core and XNNPACK use.
constexpr VectorUnit kUnits[] = {
    {"avx512f", 16, kAvx512Chains, run_avx512f, has_avx512f},
    {"avx2-fma3", 8, kAvx2Chains, run_avx2_fma3, has_avx2_fma3},
};
#elif defined(__aarch64__)
// NEON: up to four FMA pipes of latency 4 (Apple's cores), so 24 chains of the 32 registers.
constexpr int kNeonChains = 24;
float run_neon(int64_t iterations) {
  float32x4_t acc[kNeonChains];
  for (int c = 0; c < kNeonChains; ++c) acc[c] = vdupq_n_f32(static_cast<float>(c) * 0.001f);
  const float32x4_t scale = vdupq_n_f32(0.999999f), offset = vdupq_n_f32(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
    for (int c = 0; c < kNeonChains; ++c) acc[c] = vfmaq_f32(offset, acc[c], scale);
  }
  float32x4_t sum = acc[0];
  for (int c = 1; c < kNeonChains; ++c) sum = vaddq_f32(sum, acc[c]);
  return vgetq_lane_f32(sum, 0);
}
bool always() { return true; }
constexpr VectorUnit kUnits[] = {{"neon-fma", 4, kNeonChains, run_neon, always}};
#else
#error "fma_peak measures x86-64 (AVX-512F, AVX2 + FMA3) and arm64 (NEON) cores"
#endif

// The widest unit this core has (or the one named, if the core has it), or nullptr.
const VectorUnit* chosen_unit(const std::string& isa) {
  for (const VectorUnit& unit : kUnits) {
    if (unit.supported() && (isa.empty() || isa == unit.isa)) return &unit;
  }
  return nullptr;
}

// Where the chains' result goes, so that the compiler keeps them.
volatile float g_sink;

double seconds_of(const VectorUnit& unit, int64_t iterations) {
  const auto start = Clock::now();
  g_sink = unit.run(iterations);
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
  std::string model, out, isa;
  int trials = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--model")
      model = value;
    else if (key == "--out")
      out = value;
    else if (key == "--isa")
      isa = value;
    else if (key == "--trials")
      trials = std::atoi(value.c_str());
    else
      fail("unknown option " + key);
  }
  if (model.empty() || out.empty() || trials < 1)
    fail("usage: fma_peak --model MODEL.tflite --out FILE.json [--trials N] [--isa NAME]");
  const VectorUnit* const found = chosen_unit(isa);
  if (found == nullptr && !isa.empty()) fail("this processor has no " + isa + ", or fma_peak does not know it");
  if (found == nullptr) fail("this processor has no vector FMA that fma_peak knows (AVX-512F, AVX2 + FMA3, NEON)");
  const VectorUnit& unit = *found;

  // Vector units that were idle run slower for a few milliseconds: warm up for 0.2 s, then
  // size each trial to about 20 ms.
  int64_t iterations = 1 << 16;
  const auto warm_until = Clock::now() + std::chrono::milliseconds(200);
  double seconds = 0;
  while (Clock::now() < warm_until) seconds = seconds_of(unit, iterations);
  iterations = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(iterations) * 0.02 / seconds));
  std::vector<double> gflops;
  for (int t = 0; t < trials; ++t) {
    const double s = seconds_of(unit, iterations);
    gflops.push_back(static_cast<double>(iterations) * unit.chains * unit.lanes * 2.0 / s / 1e9);
  }
  std::sort(gflops.begin(), gflops.end());
  const double peak = gflops[gflops.size() / 2];

  const double flop = model_flop(model);
  const double bound_ms = flop / (peak * 1e9) * 1e3;
  std::printf("FMA peak of one core: %.1f GFLOP/s (median of %d, %.1f-%.1f; %s, %d floats, %d chains)\n", peak, trials,
              gflops.front(), gflops.back(), unit.isa, unit.lanes, unit.chains);
  std::printf("model: %.1f MFLOP of convolutions a frame; compute bound %.3f ms\n", flop / 1e6, bound_ms);
  std::ofstream json(out);
  json << "{\"fma_peak_gflops\": " << peak << ", \"fma_peak_min_gflops\": " << gflops.front()
       << ", \"fma_peak_max_gflops\": " << gflops.back() << ", \"model_mflop\": " << flop / 1e6
       << ", \"compute_bound_ms\": " << bound_ms << ", \"isa\": \"" << unit.isa << "\", \"lanes\": " << unit.lanes
       << ", \"chains\": " << unit.chains << "}\n";
  if (!json) fail("cannot write " + out);
  return 0;
}
