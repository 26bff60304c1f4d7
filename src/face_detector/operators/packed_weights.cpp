#include "operators/packed_weights.h"

#include <algorithm>

#include "model_cost.h"

namespace face_detector {
namespace {

uint64_t round_up(uint64_t n, uint64_t tile) { return saturating_times((n + tile - 1) / tile, tile); }

}  // namespace

// Read from create_convolution2d_nhwc (src/operators/convolution-nhwc.c) and
// the microkernel tables of both XNNPACK versions a build may use: 2024-11-08
// (4ea82e5, built by clang on Linux and macOS; src/configs/) and 2022-02-16
// (ae108ef, Debian 12's package; src/init.c). Each pads to the
// tiles of the microkernel the processor gets; the tiles here are the largest
// of either version for x86-64 and arm64, so the figure is never below what
// the library takes:
// - one channel in and out, a 1 × 1 kernel at unit stride: per-channel scale
//   and bias (vmulcaddc), channels padded to 4;
// - one channel in and out otherwise: depthwise kernels, (taps + 1) floats a
//   channel. The 2024 version pads the taps to its smallest kernel of at
//   least that many (3, 4, 9, 25) or, for larger windows, to its multipass
//   tiles (at most 8 more), and the channels to 32 (AVX-512) or 16; the 2022
//   version has kernels for exactly 3, 4, 9 and 25 taps (channels padded to
//   16) and falls back to the matrix layout below for any other;
// - otherwise a matrix multiplication (GEMM, or IGEMM with a window):
//   outputs padded to 32 (nr: 32 with AVX-512 in 2024, 16 from AVX on, 8 with
//   SSE and NEON), inputs to 4 (kr × sr: 4 for the "s4" and "c4" kernels,
//   1 otherwise), and (taps × inputs + 1) floats per output.
// Each allocation is also rounded up to XNNPACK's alignment (at most 128 bytes).
// A 1-channel convolution over 65,536 inputs thus takes up to 32 times its filter.
uint64_t packed_convolution_bytes(uint64_t groups, uint64_t group_inputs, uint64_t group_outputs, uint64_t taps,
                                  bool unit_stride) {
  constexpr uint64_t kScaleChannelTile = 4, kDepthwiseChannelTile = 32, kOldDepthwiseChannelTile = 16;
  constexpr uint64_t kOutputTile = 32, kInputTile = 4, kAlignment = 128;
  const auto times = saturating_times;
  const auto plus = saturating_plus;
  const auto matrix_floats = [&](uint64_t inputs, uint64_t outputs) {
    return times(groups, times(round_up(outputs, kOutputTile), plus(times(taps, round_up(inputs, kInputTile)), 1)));
  };
  uint64_t floats = 0;
  if (group_inputs == 1 && group_outputs == 1 && taps == 1 && unit_stride) {
    floats = times(round_up(groups, kScaleChannelTile), 2);
  } else if (group_inputs == 1 && group_outputs == 1) {
    uint64_t padded_taps = plus(taps, 8);
    for (uint64_t tile : {3, 4, 9, 25})
      if (taps <= tile) {
        padded_taps = tile;
        break;
      }
    floats = times(round_up(groups, kDepthwiseChannelTile), plus(padded_taps, 1));
    const bool old_has_kernel = taps == 3 || taps == 4 || taps == 9 || taps == 25;
    floats = std::max(floats, old_has_kernel ? times(round_up(groups, kOldDepthwiseChannelTile), plus(taps, 1))
                                             : matrix_floats(1, 1));
  } else {
    floats = matrix_floats(group_inputs, group_outputs);
  }
  return plus(times(floats, sizeof(float)), kAlignment);
}

}  // namespace face_detector
