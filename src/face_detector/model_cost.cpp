#include "model_cost.h"

#include <algorithm>
#include <limits>

#include "model_budgets.h"

namespace face_detector {
namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// Saturating, so that a hostile shape reads as "too much", never as a small wrapped number.
uint64_t times(uint64_t a, uint64_t b) {
  if (a != 0 && b > kSaturated / a) return kSaturated;
  return a * b;
}
uint64_t plus(uint64_t a, uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

uint64_t elements(const Tensor& tensor) {
  uint64_t n = 1;
  for (size_t d : tensor.shape) n = times(n, d);
  return n;
}

// N × H × W of an NHWC tensor.
uint64_t pixels(const Tensor& tensor) {
  if (tensor.shape.size() != 4) return elements(tensor);
  return times(times(tensor.shape[0], tensor.shape[1]), tensor.shape[2]);
}

uint64_t round_up(uint64_t n, uint64_t tile) { return times((n + tile - 1) / tile, tile); }

// The packed filter and bias that XNNPACK allocates for one convolution, as
// `groups` groups of `group_inputs` to `group_outputs` channels with `taps`
// kernel taps. Read from create_convolution2d_nhwc (src/operators/
// convolution-nhwc.c) and the microkernel tables of both XNNPACK versions a
// build may use: 2024-11-08 (4ea82e5, built by clang on Linux; src/configs/)
// and 2022-02-16 (ae108ef, Debian 12's package and the macOS build;
// src/init.c). Each pads to the tiles of the microkernel the processor gets;
// the tiles here are the largest of either version for x86-64 and arm64, so
// the figure is never below what the library takes:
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

std::string over(const Budget& budget, uint64_t needed) {
  return "goes over the budget for " + std::string(budget.name) + ": " + std::to_string(needed) + " " + budget.unit +
         " against a budget of " + std::to_string(budget.limit);
}

// Adds `amount` to `total`; the message when the sum goes over `budget`.
std::string charge(uint64_t& total, uint64_t amount, const Budget& budget) {
  total = plus(total, amount);
  return total > budget.limit ? over(budget, total) : std::string();
}

}  // namespace

const char* kind_name(OpKind kind) {
  switch (kind) {
    case OpKind::Conv2D: return "CONV_2D";
    case OpKind::DepthwiseConv2D: return "DEPTHWISE_CONV_2D";
    case OpKind::Add: return "ADD";
    case OpKind::Relu: return "RELU";
    case OpKind::Pad: return "PAD";
    case OpKind::MaxPool2D: return "MAX_POOL_2D";
    case OpKind::Reshape: return "RESHAPE";
    case OpKind::Concatenation: return "CONCATENATION";
  }
  return "an unknown operator";
}

OperationCost operation_cost(const Operation& operation, const std::vector<Tensor>& tensors) {
  OperationCost cost;
  const Tensor& output = tensors[operation.output];
  const uint64_t outputs = elements(output);
  cost.activation_bytes = times(outputs, sizeof(float));
  cost.macs = outputs;
  const uint64_t taps = times(operation.filter_h, operation.filter_w);
  const bool unit_stride = operation.stride_h == 1 && operation.stride_w == 1;
  const auto channels = [&](int tensor) -> uint64_t {
    const Tensor& t = tensors[tensor];
    return t.shape.size() == 4 ? t.shape[3] : 1;
  };
  switch (operation.kind) {
    case OpKind::Conv2D: {
      const uint64_t in_channels = channels(operation.inputs[0]);
      cost.macs = times(times(outputs, taps), in_channels);
      cost.window_taps = times(pixels(output), taps);
      cost.weight_bytes = packed_convolution_bytes(1, in_channels, channels(operation.output), taps, unit_stride);
      break;
    }
    case OpKind::DepthwiseConv2D:
      cost.macs = times(outputs, taps);
      cost.window_taps = times(pixels(output), taps);
      cost.weight_bytes =
          packed_convolution_bytes(channels(operation.inputs[0]), 1, operation.depth_multiplier, taps, unit_stride);
      break;
    case OpKind::MaxPool2D:
      cost.macs = times(outputs, taps);
      cost.window_taps = times(pixels(output), taps);
      break;
    case OpKind::Add:
    case OpKind::Relu:
    case OpKind::Pad:
    case OpKind::Reshape:
    case OpKind::Concatenation: break;
  }
  return cost;
}

std::string BudgetTally::add_constant_bytes(uint64_t bytes) {
  return charge(constant_bytes_, bytes, budgets::kConstantBytes);
}

std::string BudgetTally::add_activation_bytes(uint64_t bytes) {
  return charge(activation_bytes_, bytes, budgets::kActivationBytes);
}

std::string BudgetTally::add_operation(const OperationCost& cost) {
  if (cost.window_taps > budgets::kOperatorWindowTaps.limit)
    return over(budgets::kOperatorWindowTaps, cost.window_taps);
  if (cost.macs > budgets::kOperatorMacs.limit) return over(budgets::kOperatorMacs, cost.macs);
  const std::string totals[] = {charge(macs_, cost.macs, budgets::kTotalMacs),
                                charge(window_taps_, cost.window_taps, budgets::kTotalWindowTaps),
                                charge(weight_bytes_, cost.weight_bytes, budgets::kPackedWeightBytes),
                                add_activation_bytes(cost.activation_bytes)};
  for (const std::string& broken : totals)
    if (!broken.empty()) return broken;
  return "";
}

}  // namespace face_detector
