// RESHAPE: the same elements in the output tensor's own shape (the optional
// shape input is not needed: the output tensor states it). It runs nothing:
// the output is its input's storage.

#include "model_text.h"
#include "operator_reader.h"
#include "operators/operator_builder.h"
#include "operators/operator_table.h"
#include "operators/xnnpack_calls.h"

namespace face_detector {
namespace {

bool read(OperatorReader& r, Operation& operation) {
  r.expect_counts(1, 2);
  operation.kind = OpKind::Reshape;
  const int in = r.activation_input(0);
  operation.inputs = {in};
  operation.output = r.claim_output();
  const Tensor& output = r.tensor(operation.output);
  if (output.shape.empty() || output.element_count() != r.tensor(in).element_count())
    r.fail("reshapes " + shape_text(r.tensor(in).shape) + " into " + shape_text(output.shape));
  return true;
}

}  // namespace

const OperatorUnit operators::kReshape{static_cast<int32_t>(tflite::BuiltinOperator::RESHAPE),
                                       "RESHAPE",
                                       true,
                                       OpKind::Reshape,
                                       read,
                                       nullptr,
                                       nullptr,
                                       kSameStorage};

}  // namespace face_detector
