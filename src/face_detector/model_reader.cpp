/*
 * Turns the bytes of a model file into a checked ModelGraph. parse_model verifies the flatbuffer,
 * then GraphReader walks its single subgraph: tensors, input, operators, outputs. The steps share
 * the tensor table, whose produced flags record which tensors have a value so far, and the tally,
 * which is charged as the graph grows. A failed check throws ModelLoadError, so a graph is
 * returned only when the whole walk succeeds.
 */
#include "model_reader.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "face_detector/detector_error.h"
#include "model_cost.h"
#include "model_file.h"
#include "model_shape.h"
#include "model_text.h"
#include "operator_reader.h"
#include "operators/operator_table.h"
#include "tensor_table.h"
#include "tflite_model_generated.h"

namespace face_detector {
namespace {

namespace fb = face_detector::tflite;

constexpr size_t kMaxOperators = 1u << 12;

// The tensor shapes the engine is built for.
const std::vector<size_t> kInputShape{1, kTensorSize, kTensorSize, kTensorChannels};
// [1,896,16]: each anchor has 4 box values and 2 × 6 keypoint coordinates.
const std::vector<size_t> kRegressorsShape{1, kAnchorCount, kValuesPerAnchor};
const std::vector<size_t> kClassificatorsShape{1, kAnchorCount, 1};

// A tensor without a name matches nothing.
bool has_name(const flatbuffers::String* name, const char* expected) { return name && name->string_view() == expected; }

[[noreturn]] void fail(const std::string& why) { throw ModelLoadError(why); }

// The graph of the file's one subgraph: its tensors (tensor_table.cpp), its
// input, each operator read by its unit (operators/) and charged to the
// budgets, and its two outputs.
class GraphReader {
 public:
  // tensors_ is built from graph_ and tally_, so both must stay declared before it: members are
  // initialised in declaration order. The model is held by reference and must outlive the reader.
  explicit GraphReader(const fb::Model& model) : model_(model), tensors_(graph_.tensors, tally_) {}

  // Call it once, as it moves the graph out. The order is fixed: operators look up tensors that
  // must already be read, the input must count as produced before the first operator reads it, and
  // the outputs can be judged only after the last operator has run through its checks.
  ModelGraph read() {
    const auto* subgraphs = model_.subgraphs();
    if (!subgraphs || subgraphs->size() != 1) fail("expected exactly one subgraph");
    const fb::SubGraph* subgraph = subgraphs->Get(0);
    if (!subgraph->tensors() || !subgraph->inputs() || !subgraph->outputs() || !subgraph->operators())
      fail("the subgraph lacks tensors, inputs, outputs or operators");
    tensors_.read(model_, *subgraph->tensors());
    read_input(*subgraph->inputs());
    const auto& operators = *subgraph->operators();
    if (operators.size() > kMaxOperators) fail("too many operators");
    // Charged before the reserve below allocates the table.
    TensorTable::within_budget(tally_.add_constant_bytes(uint64_t{operators.size()} * sizeof(Operation)),
                               "the operator table");
    graph_.operations.reserve(operators.size());
    // File order becomes execution order: an operator that reads a tensor computed only by a later
    // one is refused.
    for (flatbuffers::uoffset_t i = 0; i < operators.size(); ++i) read_operator(i, *operators.Get(i));
    read_outputs(*subgraph->outputs());
    // The move is explicit because graph_ is a member, which a plain return would copy.
    return std::move(graph_);
  }

 private:
  void read_input(const flatbuffers::Vector<int32_t>& inputs) {
    if (inputs.size() != 1) fail("expected exactly one input tensor");
    const int index = tensors_.index(inputs.Get(0), "the subgraph input");
    const Tensor& tensor = tensors_.tensor(index);
    if (tensors_.file_tensor(index).type != fb::TensorType::FLOAT32 || tensor.is_constant ||
        tensor.shape != kInputShape)
      fail("the input must be a float32 tensor of shape " + shape_text(kInputShape) + ", not " +
           shape_text(tensor.shape));
    // Lets operators read the input, and makes claim_output refuse an operator that would write
    // over it.
    tensors_.file_tensor(index).produced = true;
    graph_.input = index;
    TensorTable::within_budget(tally_.add_activation_bytes(tensor.element_count() * sizeof(float)), "the input");
  }

  void read_outputs(const flatbuffers::Vector<int32_t>& outputs) {
    // Outputs may come in either order, since they are matched by name and shape; one that matches
    // neither is passed over, and its absence shows below as an index still at -1.
    for (int32_t raw : outputs) {
      const int index = tensors_.index(raw, "a subgraph output");
      const Tensor& tensor = tensors_.tensor(index);
      const flatbuffers::String* name = tensors_.file_tensor(index).name;
      if (has_name(name, "regressors") && tensor.shape == kRegressorsShape) graph_.regressors = index;
      if (has_name(name, "classificators") && tensor.shape == kClassificatorsShape) graph_.classificators = index;
    }
    if (graph_.regressors < 0 || graph_.classificators < 0)
      fail("expected outputs 'regressors' " + shape_text(kRegressorsShape) + " and 'classificators' " +
           shape_text(kClassificatorsShape));
    // A matching name and shape do not prove that the tensor is ever written.
    for (int index : {graph_.regressors, graph_.classificators})
      if (!tensors_.file_tensor(index).produced || tensors_.tensor(index).is_constant)
        fail("output '" + tensors_.tensor(index).name + "' is not computed by any operator");
  }

  // With 150 in the wide field and 127 in the byte the result is 150; with 0 and 3 it is 3. The
  // index is checked here because the flatbuffer verifier does not relate it to the code table.
  int32_t builtin_code(const fb::Operator& op, const OperatorReader& reader) const {
    const auto* codes = model_.operator_codes();
    if (!codes || op.opcode_index() >= codes->size()) reader.fail("refers to an operator code that does not exist");
    const fb::OperatorCode& code = *codes->Get(op.opcode_index());
    if (code.custom_code()) reader.fail("is the custom operator '" + quoted_name(code.custom_code()) + "'");
    // Newer files keep the code in a 32-bit field and older ones in a byte; take the larger, as the format says.
    return std::max<int32_t>(static_cast<int32_t>(code.builtin_code()), code.deprecated_builtin_code());
  }

  void read_operator(size_t index, const fb::Operator& op) {
    OperatorReader reader(op, index, tensors_);
    const int32_t code = builtin_code(op, reader);
    const OperatorUnit* unit = operator_unit(code);
    if (!unit) reader.fail("is operator code " + std::to_string(code) + ", which this engine does not run");
    Operation operation;
    // When the unit returns false, no operation is appended and none of the charges below are
    // made.
    if (!unit->read(reader, operation)) return;
    const std::string who = reader.label() + " (" + unit->name + ")";
    // Needs the operation filled in, as the cost is computed from its output index and the
    // tensors' shapes.
    TensorTable::within_budget(tally_.add_operation(operation_cost(operation, graph_.tensors)), who);
    // Capacity rather than size, because that is the memory the vectors hold, and the move below
    // hands over the same buffers.
    TensorTable::within_budget(
        tally_.add_constant_bytes(operation.inputs.capacity() * sizeof(int) +
                                  (operation.pad_before.capacity() + operation.pad_after.capacity()) * sizeof(size_t)),
        who);
    graph_.operations.push_back(std::move(operation));
  }

  const fb::Model& model_;
  ModelGraph graph_;
  BudgetTally tally_;
  TensorTable tensors_;
};

}  // namespace

ModelGraph parse_model(const uint8_t* data, size_t size) {
  // The identifier occupies bytes 4 to 7, after the root offset, so it can be read only from a
  // buffer of at least 8 bytes.
  if (size < 8) throw ModelLoadError("the file is too short to be a TensorFlow Lite model");
  if (size > kMaxModelFileBytes) throw ModelLoadError("the file is too large");
  if (!fb::ModelBufferHasIdentifier(data)) throw ModelLoadError("not a TensorFlow Lite model (no TFL3 identifier)");
  // The limits on nesting and table count bound the verifier's own work. It must pass before
  // GetModel's result is used, because the generated accessors follow offsets without checking
  // them against the buffer.
  flatbuffers::Verifier verifier(data, size, /*max_depth=*/64, /*max_tables=*/1u << 20);
  if (!fb::VerifyModelBuffer(verifier)) throw ModelLoadError("the TensorFlow Lite flatbuffer is corrupt or truncated");
  return GraphReader(*fb::GetModel(data)).read();
}

}  // namespace face_detector
