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
  switch (operation.kind) {
    case OpKind::Conv2D: {
      const Tensor& input = tensors[operation.inputs[0]];
      const uint64_t in_channels = input.shape.size() == 4 ? input.shape[3] : 1;
      cost.macs = times(times(outputs, taps), in_channels);
      cost.window_taps = times(pixels(output), taps);
      break;
    }
    case OpKind::DepthwiseConv2D:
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
  if (operation.kind == OpKind::Conv2D || operation.kind == OpKind::DepthwiseConv2D)
    for (size_t i = 1; i < operation.inputs.size(); ++i)
      cost.weight_bytes = plus(cost.weight_bytes, times(elements(tensors[operation.inputs[i]]), sizeof(float)));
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
