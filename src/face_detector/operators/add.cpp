// ADD: two tensors of one shape added element by element, its activation fused.

#include "operator_reader.h"
#include "operators/operator_builder.h"
#include "operators/operator_table.h"
#include "operators/xnnpack_calls.h"

namespace face_detector {
namespace {

bool read(OperatorReader& r, Operation& operation) {
  r.expect_counts(2, 2);
  // The options may be absent, and activation code 0 then stands in; options of another type still
  // fail.
  const auto* o = r.options<tflite::AddOptions>("add options", false);
  operation.kind = OpKind::Add;
  operation.activation = r.fused_activation(o ? o->fused_activation_function() : int8_t{0});
  const int a = r.activation_input(0);
  const int b = r.activation_input(1);
  // The shapes must match exactly, so nothing is broadcast: [1, 16, 16, 88] plus [1, 1, 1, 88] is
  // refused.
  r.expect_shape(r.tensor(b), r.tensor(a).shape);
  operation.inputs = {a, b};
  operation.output = r.claim_output();
  r.expect_shape(r.tensor(operation.output), r.tensor(a).shape);
  return true;
}

void build(OperatorBuilder& b, const Operation& op) {
  const auto [low, high] = clamp_range(op.activation);
  // The tensors go in as bare pointers without a pixel stride, so all three must lie contiguous,
  // in keeping with the unit's traits of 0.
  add_addition(b, op, b.tensor(op.output).shape, b.contiguous(op.inputs[0]), b.contiguous(op.inputs[1]),
               b.contiguous(op.output), low, high);
}

}  // namespace

const OperatorUnit operators::kAdd{
    static_cast<int32_t>(tflite::BuiltinOperator::ADD), "ADD", true, OpKind::Add, read, nullptr, build, 0};

}  // namespace face_detector
