// The operator table (src/face_detector/operators/operator_table.cpp).

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model_cost.h"
#include "operators/operator_table.h"
#include "tflite_model_generated.h"

namespace {

namespace fd = face_detector;
using fd::tflite::BuiltinOperator;

// Each code the engine runs finds its own unit, named as the format names the
// code, and each kind of the graph finds the unit that makes it.
TEST(OperatorTable, EachCodeAndEachKindFindsItsOwnUnit) {
  const BuiltinOperator codes[] = {BuiltinOperator::ADD,        BuiltinOperator::CONCATENATION,
                                   BuiltinOperator::CONV_2D,    BuiltinOperator::DEPTHWISE_CONV_2D,
                                   BuiltinOperator::DEQUANTIZE, BuiltinOperator::MAX_POOL_2D,
                                   BuiltinOperator::PAD,        BuiltinOperator::RELU,
                                   BuiltinOperator::RESHAPE};
  std::set<fd::OpKind> kinds;
  for (BuiltinOperator code : codes) {
    const fd::OperatorUnit* unit = fd::operator_unit(static_cast<int32_t>(code));
    ASSERT_NE(unit, nullptr) << fd::tflite::EnumNameBuiltinOperator(code);
    EXPECT_EQ(unit->code, static_cast<int32_t>(code));
    EXPECT_STREQ(unit->name, fd::tflite::EnumNameBuiltinOperator(code));
    if (!unit->in_graph) continue;
    EXPECT_EQ(&fd::operator_unit(unit->kind), unit) << unit->name;
    EXPECT_STREQ(fd::kind_name(unit->kind), unit->name);
    kinds.insert(unit->kind);
  }
  EXPECT_EQ(kinds.size(), 8u);  // every OpKind
  // AVERAGE_POOL_2D, TANH and CUSTOM in the model format: none the engine runs.
  for (int32_t other : {1, 28, 32, -1}) EXPECT_EQ(fd::operator_unit(other), nullptr) << other;
}

}  // namespace
