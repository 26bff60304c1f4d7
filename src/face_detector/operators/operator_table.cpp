/*
 * Finds an operator's unit by walking one table, either from the file's operator code or from a
 * graph operation's kind.
 */
#include "operators/operator_table.h"

#include <cstdlib>

namespace face_detector {
namespace {

const OperatorUnit* const kUnits[] = {
    &operators::kAdd,        &operators::kConcatenation, &operators::kConv2D, &operators::kDepthwiseConv2D,
    &operators::kDequantize, &operators::kMaxPool2D,     &operators::kPad,    &operators::kRelu,
    &operators::kReshape,
};

}  // namespace

const OperatorUnit* operator_unit(int32_t code) {
  for (const OperatorUnit* unit : kUnits)
    if (unit->code == code) return unit;
  return nullptr;
}

const OperatorUnit& operator_unit(OpKind kind) {
  // The in_graph test matters: the dequantize unit carries Relu as its kind and precedes kRelu, so
  // kind alone would pick it.
  for (const OperatorUnit* unit : kUnits)
    if (unit->in_graph && unit->kind == kind) return *unit;
  std::abort();  // every kind has its unit in the table
}

}  // namespace face_detector
