// RESHAPE (src/face_detector/operators/reshape.cpp): every other case ends in
// one, from NHWC heads into the outputs' shapes; its plain evaluation is here.

#include "operator_golden.h"

namespace operator_golden {
namespace {

void evaluate(Evaluation& e, const fd::Operation& op) { e.result(op) = e.value(op.inputs[0]); }

[[maybe_unused]] const bool kRegistered = register_reference(fd::OpKind::Reshape, evaluate);

}  // namespace
}  // namespace operator_golden
