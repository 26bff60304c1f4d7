// DEQUANTIZE of a float16 constant: folded into a float32 constant when the
// model loads, instead of converted at every inference; the graph keeps no
// operation for it.

#include "operator_reader.h"
#include "operators/operator_table.h"

namespace face_detector {
namespace {

bool read(OperatorReader& r, Operation& /*folded into a constant*/) {
  r.expect_counts(1, 1);
  const int in = r.constant_input(0, tflite::TensorType::FLOAT16);
  const int out = r.output_index();
  Tensor& target = r.tensor(out);
  if (target.is_constant || r.file_tensor(out).produced || r.file_tensor(out).type != tflite::TensorType::FLOAT32)
    r.fail("dequantizes into a tensor that is not a fresh float32 tensor");
  r.expect_shape(target, r.tensor(in).shape);
  target.data = r.tensors().float_constant(r.file_tensor(in), r.label() + " (DEQUANTIZE)", static_cast<size_t>(in));
  target.is_constant = true;
  return false;
}

}  // namespace

const OperatorUnit operators::kDequantize{static_cast<int32_t>(tflite::BuiltinOperator::DEQUANTIZE),
                                          "DEQUANTIZE",
                                          false,
                                          OpKind::Relu,
                                          read,
                                          nullptr,
                                          nullptr,
                                          0};

}  // namespace face_detector
