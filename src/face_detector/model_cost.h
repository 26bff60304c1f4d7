#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_graph.h"

namespace face_detector {

// What one operation costs the engine, from the shapes alone.
struct OperationCost {
  uint64_t macs = 0;              // multiply-accumulates a frame (comparisons, additions and copies count as one)
  uint64_t window_taps = 0;       // kernel taps × output pixels: convolution and pooling
  uint64_t activation_bytes = 0;  // the output tensor
  uint64_t weight_bytes = 0;      // filter and bias as the inference library packs its own copy: padded to its tiles
};

// The output tensor, which every operation writes (one value at a time), and
// what the operation's unit (operators/) adds for its own work.
OperationCost operation_cost(const Operation& operation, const std::vector<Tensor>& tensors);

// The short name of an operation's kind, as the model format spells it.
const char* kind_name(OpKind kind);

// Saturating arithmetic for the units' costs, so that a hostile shape reads
// as "too much", never as a small wrapped number.
uint64_t saturating_times(uint64_t a, uint64_t b);
uint64_t saturating_plus(uint64_t a, uint64_t b);
uint64_t saturating_elements(const Tensor& tensor);
// N × H × W of an NHWC tensor; the elements of any other.
uint64_t saturating_pixels(const Tensor& tensor);
// The channels of an NHWC tensor; 1 for any other.
uint64_t channels_of(const Tensor& tensor);

// Running totals of one model against the budgets. Each add returns an empty
// string, or the first budget that the addition breaks, in words.
class BudgetTally {
 public:
  std::string add_constant_bytes(uint64_t bytes);
  std::string add_activation_bytes(uint64_t bytes);
  std::string add_operation(const OperationCost& cost);

 private:
  uint64_t constant_bytes_ = 0;
  uint64_t activation_bytes_ = 0;
  uint64_t weight_bytes_ = 0;
  uint64_t macs_ = 0;
  uint64_t window_taps_ = 0;
};

}  // namespace face_detector
