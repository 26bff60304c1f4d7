// MAX_POOL_2D: the largest value of each window, channel by channel.

#include "model_cost.h"
#include "operator_reader.h"
#include "operators/operator_builder.h"
#include "operators/operator_table.h"
#include "operators/xnnpack_calls.h"

namespace face_detector {
namespace {

bool read(OperatorReader& r, Operation& operation) {
  r.expect_counts(1, 1);
  const auto* o = r.options<tflite::Pool2DOptions>("pooling options", true);
  operation.kind = OpKind::MaxPool2D;
  // Pooling options have no dilations, so this leaves the operation's dilation fields as they
  // were.
  r.read_window_options(*o, operation);
  // The window comes from the options, as there is no filter tensor; it must be set before
  // window_output_shape reads it.
  operation.filter_h = r.positive(o->filter_height(), "a pooling window of");
  operation.filter_w = r.positive(o->filter_width(), "a pooling window of");
  const int in = r.activation_input(0);
  const Tensor& input = r.tensor(in);
  // The rank is checked before shape[3] is read for the output's channels, which pooling keeps
  // equal to the input's.
  r.expect_rank(input, 4);
  operation.inputs = {in};
  operation.output = r.claim_output();
  r.expect_shape(r.tensor(operation.output), r.window_output_shape(input, operation, input.shape[3]));
  return true;
}

// One comparison per tap and output.
void cost(const Operation& operation, const std::vector<Tensor>& tensors, OperationCost& cost) {
  const Tensor& output = tensors[operation.output];
  const uint64_t taps = saturating_times(operation.filter_h, operation.filter_w);
  // Two by two windows with a [1, 32, 32, 48] output cost 49,152 × 4 = 196,608. The weight bytes
  // are left alone, since pooling has no constants.
  cost.macs = saturating_times(saturating_elements(output), taps);
  cost.window_taps = saturating_times(saturating_pixels(output), taps);
}

void build(OperatorBuilder& b, const Operation& op) {
  const auto [low, high] = clamp_range(op.activation);
  add_max_pooling(b, op, b.tensor(op.inputs[0]).shape, b.storage(op.inputs[0]), b.storage(op.output), low, high);
}

}  // namespace

// The clamp trait holds because build passes the activation's range to the pooling itself, and the
// strided ones because it passes storages.
const OperatorUnit operators::kMaxPool2D{static_cast<int32_t>(tflite::BuiltinOperator::MAX_POOL_2D),
                                         "MAX_POOL_2D",
                                         true,
                                         OpKind::MaxPool2D,
                                         read,
                                         cost,
                                         build,
                                         kReadsStrided | kWritesStrided | kTakesClamp};

}  // namespace face_detector
