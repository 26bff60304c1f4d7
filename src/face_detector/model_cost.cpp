#include "model_cost.h"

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

// The packed filter and bias that XNNPACK allocates for one convolution
// (create_convolution2d_nhwc in its src/operators/convolution-nhwc.c, at the
// pinned commit), as `groups` groups of `group_inputs` to `group_outputs`
// channels. It picks one of three layouts, each padded to the tiles of the
// microkernel that the processor gets (src/init.c); the tiles here are the
// largest of those for x86-64 and arm64, so the figure is never below what
// the library takes on either:
// - one channel in and out, a 1 × 1 kernel at unit stride: per-channel scale
//   and bias, channels padded to 4 (every vmulcaddc kernel is c4);
// - one channel in and out and a kernel of 3, 4, 9 or 25 taps, which have
//   depthwise kernels: (taps + 1) floats per channel, channels padded to 16
//   (AVX, FMA3 and AVX-512; 8 with SSE and NEON);
// - otherwise a matrix multiplication (GEMM, or IGEMM with a kernel window):
//   outputs padded to 16 (nr: 16 from AVX on, 8 with SSE and NEON), inputs
//   to 4 (kr × sr: 4 for the "s4" kernels chosen on Zen and some arm64
//   cores, 1 otherwise), and (taps × inputs + 1) floats per output.
// A 1-channel convolution over 65,536 inputs thus takes 16 times its filter.
uint64_t packed_convolution_bytes(uint64_t groups, uint64_t group_inputs, uint64_t group_outputs, uint64_t taps,
                                  bool unit_stride) {
  constexpr uint64_t kScaleChannelTile = 4, kDepthwiseChannelTile = 16, kOutputTile = 16, kInputTile = 4;
  uint64_t floats = 0;
  if (group_inputs == 1 && group_outputs == 1 && taps == 1 && unit_stride) {
    floats = times(round_up(groups, kScaleChannelTile), 2);
  } else if (group_inputs == 1 && group_outputs == 1 && (taps == 3 || taps == 4 || taps == 9 || taps == 25)) {
    floats = times(round_up(groups, kDepthwiseChannelTile), taps + 1);
  } else {
    const uint64_t per_output = plus(times(taps, round_up(group_inputs, kInputTile)), 1);
    floats = times(groups, times(round_up(group_outputs, kOutputTile), per_output));
  }
  return times(floats, sizeof(float));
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
      cost.weight_bytes = packed_convolution_bytes(channels(operation.inputs[0]), 1, operation.depth_multiplier, taps,
                                                   unit_stride);
      break;
    case OpKind::MaxPool2D:
      cost.macs = times(outputs, taps);
      cost.window_taps = times(pixels(output), taps);
      break;
    case OpKind::Add:
    case OpKind::Relu:
    case OpKind::Pad:
    case OpKind::Reshape:
    case OpKind::Concatenation:
      break;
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
  if (cost.window_taps > budgets::kOperatorWindowTaps.limit) return over(budgets::kOperatorWindowTaps, cost.window_taps);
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
