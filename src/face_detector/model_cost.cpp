/*
 * Prices operations from tensor shapes and adds the prices to one model's running totals.
 * operation_cost fills in what holds for any operation, then lets the operation's unit adjust the
 * figures; BudgetTally tests the per-operator limits and then the sums. A broken budget comes back
 * as a non-empty message, so the caller decides how to fail.
 */
#include "model_cost.h"

#include <limits>

#include "model_budgets.h"
#include "operators/operator_table.h"

namespace face_detector {
namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

std::string over(const Budget& budget, uint64_t needed) {
  return "goes over the budget for " + std::string(budget.name) + ": " + std::to_string(needed) + " " + budget.unit +
         " against a budget of " + std::to_string(budget.limit);
}

// Adds `amount` to `total`; the message when the sum goes over `budget`.
std::string charge(uint64_t& total, uint64_t amount, const Budget& budget) {
  // The total keeps the amount that broke the budget, so later charges to it fail too.
  total = saturating_plus(total, amount);
  return total > budget.limit ? over(budget, total) : std::string();
}

}  // namespace

uint64_t saturating_times(uint64_t a, uint64_t b) {
  // Dividing tests for overflow without causing it: for a = 2^33 and b = 2^31 the quotient is 2^31
  // - 1, so the result saturates where the product would wrap to 0.
  if (a != 0 && b > kSaturated / a) return kSaturated;
  return a * b;
}

uint64_t saturating_plus(uint64_t a, uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

uint64_t saturating_elements(const Tensor& tensor) {
  uint64_t n = 1;
  for (size_t d : tensor.shape) n = saturating_times(n, d);
  return n;
}

uint64_t saturating_pixels(const Tensor& tensor) {
  if (tensor.shape.size() != 4) return saturating_elements(tensor);
  return saturating_times(saturating_times(tensor.shape[0], tensor.shape[1]), tensor.shape[2]);
}

uint64_t channels_of(const Tensor& tensor) { return tensor.shape.size() == 4 ? tensor.shape[3] : 1; }

const char* kind_name(OpKind kind) { return operator_unit(kind).name; }

OperationCost operation_cost(const Operation& operation, const std::vector<Tensor>& tensors) {
  OperationCost cost;
  const uint64_t outputs = saturating_elements(tensors[operation.output]);
  cost.activation_bytes = saturating_times(outputs, sizeof(float));
  cost.macs = outputs;
  const OperatorUnit& unit = operator_unit(operation.kind);
  if (unit.cost) unit.cost(operation, tensors, cost);
  return cost;
}

std::string BudgetTally::add_constant_bytes(uint64_t bytes) {
  return charge(constant_bytes_, bytes, budgets::kConstantBytes);
}

std::string BudgetTally::add_activation_bytes(uint64_t bytes) {
  return charge(activation_bytes_, bytes, budgets::kActivationBytes);
}

std::string BudgetTally::add_operation(const OperationCost& cost) {
  // Tested before any total changes, so an operator refused here leaves the tally as it was.
  if (cost.window_taps > budgets::kOperatorWindowTaps.limit)
    return over(budgets::kOperatorWindowTaps, cost.window_taps);
  if (cost.macs > budgets::kOperatorMacs.limit) return over(budgets::kOperatorMacs, cost.macs);
  // All four charges are made, left to right, before the loop returns the first that failed.
  const std::string totals[] = {charge(macs_, cost.macs, budgets::kTotalMacs),
                                charge(window_taps_, cost.window_taps, budgets::kTotalWindowTaps),
                                charge(weight_bytes_, cost.weight_bytes, budgets::kPackedWeightBytes),
                                add_activation_bytes(cost.activation_bytes)};
  for (const std::string& broken : totals)
    if (!broken.empty()) return broken;
  return "";
}

}  // namespace face_detector
