// PAD: zeros before and after each dimension, the amounts an int32 constant
// of shape [rank, 2].

#include <cstring>

#include "operator_reader.h"
#include "operators/operator_builder.h"
#include "operators/operator_table.h"
#include "operators/xnnpack_calls.h"

namespace face_detector {
namespace {

bool read(OperatorReader& r, Operation& operation) {
  r.expect_counts(2, 2);
  operation.kind = OpKind::Pad;
  const int in = r.activation_input(0);
  const int paddings = r.constant_input(1, tflite::TensorType::INT32);
  const std::vector<size_t> in_shape = r.tensor(in).shape;
  r.expect_shape(r.tensor(paddings), {in_shape.size(), 2});
  std::vector<size_t> out_shape = in_shape;
  const uint8_t* bytes = r.file_tensor(paddings).bytes;
  for (size_t d = 0; d < in_shape.size(); ++d) {
    int32_t before, after;
    std::memcpy(&before, bytes + 8 * d, 4);
    std::memcpy(&after, bytes + 8 * d + 4, 4);
    out_shape[d] += r.padding_amount(before, after);
    operation.pad_before.push_back(static_cast<size_t>(before));
    operation.pad_after.push_back(static_cast<size_t>(after));
  }
  operation.inputs = {in};
  operation.output = r.claim_output();
  r.expect_shape(r.tensor(operation.output), out_shape);
  return true;
}

// A copy with zeros around it, where the inference cannot have the padded
// tensor's producer write into it instead (inference.cpp).
void build(OperatorBuilder& b, const Operation& op) {
  add_constant_pad(b, op, b.tensor(op.inputs[0]).shape, op.pad_before, op.pad_after, b.contiguous(op.inputs[0]),
                   b.contiguous(op.output));
}

}  // namespace

const OperatorUnit operators::kPad{
    static_cast<int32_t>(tflite::BuiltinOperator::PAD), "PAD", true, OpKind::Pad, read, nullptr, build, 0};

}  // namespace face_detector
