#pragma once

#include <cstdint>
#include <vector>

namespace face_detector {

// Every operator the engine runs is one unit (operators/<name>.cpp) that
// holds all the engine knows of it: how the reader checks it and infers its
// output shape, what it costs (with the weights XNNPACK packs for it), and
// how it is handed to XNNPACK. This table lists them; the reader refuses an
// operator it lacks. Adding an operator takes its unit, a line in the table
// (operator_table.cpp) and, when the graph keeps it, a kind here.

// The kinds of operation a checked graph holds.
enum class OpKind { Conv2D, DepthwiseConv2D, Add, Relu, Pad, MaxPool2D, Reshape, Concatenation };

struct Operation;
struct OperationCost;
struct Tensor;
class OperatorReader;
class OperatorBuilder;

struct OperatorUnit {
  int32_t code;      // the model format's builtin operator code
  const char* name;  // as the model format spells it
  // The kind of the operation it becomes; an operator folded away when the
  // model loads (a dequantization of a constant) has none.
  bool in_graph;
  OpKind kind;

  // Checks the file's operator and fills `operation`, its output shape held
  // to the output tensor's. False when the graph keeps no operation for it.
  bool (*read)(OperatorReader& reader, Operation& operation);

  // What the operation costs beyond writing its output tensor, which every
  // operation pays (model_cost.cpp adds that); null when that is all.
  void (*cost)(const Operation& operation, const std::vector<Tensor>& tensors, OperationCost& cost);

  // Adds the XNNPACK operators that run the operation; null for one that
  // needs none (a reshape shares its input's storage, a concatenation of
  // the outputs has each part written in place) or that is folded away.
  void (*build)(OperatorBuilder& builder, const Operation& operation);

  // How the inference may place the operation's tensors (OperatorTraits).
  unsigned traits;
};

// What an operation's XNNPACK operators can do with where its tensors lie.
enum OperatorTraits : unsigned {
  kReadsStrided = 1u << 0,   // its activation input's pixels may lie any number of floats apart
  kWritesStrided = 1u << 1,  // so may its output's
  kTakesClamp = 1u << 2,     // it clamps its own output: a RELU after it can be folded into it
  kSameStorage = 1u << 3,    // its output is its input in another shape, in the same storage
};

// The unit of a builtin operator code, or null for one this engine does not run.
const OperatorUnit* operator_unit(int32_t code);

// The unit whose operations are of `kind`.
const OperatorUnit& operator_unit(OpKind kind);

// Each unit, defined in its file.
namespace operators {
extern const OperatorUnit kAdd;
extern const OperatorUnit kConcatenation;
extern const OperatorUnit kConv2D;
extern const OperatorUnit kDepthwiseConv2D;
extern const OperatorUnit kDequantize;
extern const OperatorUnit kMaxPool2D;
extern const OperatorUnit kPad;
extern const OperatorUnit kRelu;
extern const OperatorUnit kReshape;
}  // namespace operators

}  // namespace face_detector
