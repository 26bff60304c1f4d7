/*
 * Turns the bytes of a TensorFlow Lite flatbuffer into a ModelGraph, or throws ModelLoadError at
 * the first thing the engine cannot run. parse_model checks the buffer's structure before
 * GraphReader walks it; the reader then takes tensors, graph input, operators in file order and
 * outputs, each step relying on what the earlier ones recorded. One index addresses both
 * graph_.tensors, which the caller receives, and file_tensors_, which holds facts needed only
 * while reading. A tensor gains a value either by being constant or by being marked produced, and
 * operators may read only tensors that already have one. A single tally is charged along the way,
 * so the limits apply to the model as a whole.
 */
#include "model_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "face_detector/detector_error.h"
#include "half_float.h"
#include "model_cost.h"
#include "model_file.h"
#include "model_shape.h"
#include "tflite_model_generated.h"

namespace face_detector {
namespace {

namespace fb = face_detector::tflite;

// Bounds that keep a hostile file from asking for unbounded work or memory;
// the face model stays far below each of them.
constexpr size_t kMaxRank = 4;
// Bounds strides, dilations, pooling windows and paddings as well as tensor dimensions, so sums
// and products of two such values fit easily in a 64-bit size_t.
constexpr size_t kMaxDim = 1u << 16;
// 4,194,304 elements, which is 16 MiB for one float32 tensor.
constexpr size_t kMaxElements = 1u << 22;
constexpr size_t kMaxTensors = 1u << 14;
constexpr size_t kMaxOperators = 1u << 12;

using fb::BuiltinOperator;
using fb::TensorType;

// The tensor shapes the engine is built for.
const std::vector<size_t> kInputShape{1, kTensorSize, kTensorSize, kTensorChannels};
// An output must match one of these exactly, rank included: a classificators tensor of shape
// [1,kAnchorCount] without the trailing 1 is not accepted.
const std::vector<size_t> kRegressorsShape{1, kAnchorCount, kValuesPerAnchor};
const std::vector<size_t> kClassificatorsShape{1, kAnchorCount, 1};

// The flatbuffer verifier does not check enum values, so a type can be a number the schema lacks.
// Such values, and types the reader does not admit, fall through the switch to the general
// wording.
std::string type_name(TensorType type) {
  switch (type) {
    case TensorType::FLOAT32:
    case TensorType::FLOAT16:
    case TensorType::INT32: return fb::EnumNameTensorType(type);
  }
  return "an unsupported type";
}

// For error messages: {1,64,64,24} becomes "[1,64,64,24]" and a scalar, which has no dimensions,
// becomes "[]".
std::string shape_text(const std::vector<size_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ",";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// At most this much of a name from the file is kept or quoted: a name can be
// megabytes long, and one string can be named by every tensor.
constexpr size_t kQuotedNameBytes = 64;

// A name from the file as the engine keeps and quotes it: its first
// kQuotedNameBytes bytes, each byte outside printable ASCII (and the
// backslash) escaped, and "..." when it was cut.
std::string quoted_name(const flatbuffers::String* name) {
  // A newline, 0x0A, comes out as the four characters \x0a: the high half 0 picks '0' and the low
  // half 10 picks 'a'. The backslash is doubled so that an escape can be told from the same
  // characters in the name itself. With every byte escaped, 64 bytes grow to 256 characters, plus
  // the dots.
  static const char kHex[] = "0123456789abcdef";
  if (!name) return "";
  const size_t shown = std::min<size_t>(name->size(), kQuotedNameBytes);
  std::string text;
  for (size_t i = 0; i < shown; ++i) {
    // Made unsigned first: where char is signed, a byte such as 0xE9 would be negative, and its
    // shift below would give a negative index into kHex.
    const auto c = static_cast<unsigned char>(name->Get(static_cast<flatbuffers::uoffset_t>(i)));
    if (c == '\\') {
      text += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xF];
    }
  }
  if (shown < name->size()) text += "...";
  return text;
}

// Compares the whole raw name from the file, not the cut and escaped copy in Tensor::name. A
// missing name matches nothing.
bool has_name(const flatbuffers::String* name, const char* expected) { return name && name->string_view() == expected; }

// What the file says of one tensor, before the operators give it a role.
struct FileTensor {
  const flatbuffers::String* name = nullptr;  // in the file's buffer, which outlives the reader
  TensorType type = TensorType::FLOAT32;
  uint32_t buffer = 0;             // index in the file's buffers
  // Set together with buffer and byte_count, and only for constants stored in the file. A tensor
  // filled by DEQUANTIZE is constant too, but its values are in Tensor::data and this stays null.
  const uint8_t* bytes = nullptr;  // constant data, or null
  size_t byte_count = 0;
  bool produced = false;  // written by an operator (or the graph input)
};

// Reads one model once: read() moves the graph out, so an instance must not be read again. It
// keeps a reference to the model, whose buffer must stay alive until read() returns.
class GraphReader {
 public:
  explicit GraphReader(const fb::Model& model) : model_(model) {}

  ModelGraph read() {
    const auto* subgraphs = model_.subgraphs();
    if (!subgraphs || subgraphs->size() != 1) fail("expected exactly one subgraph");
    const fb::SubGraph* subgraph = subgraphs->Get(0);
    if (!subgraph->tensors() || !subgraph->inputs() || !subgraph->outputs() || !subgraph->operators())
      fail("the subgraph lacks tensors, inputs, outputs or operators");
    // The order matters. tensor_index checks against the table that read_tensors sizes, the first
    // operator can read the input only after read_input has marked it produced, and read_outputs
    // asks whether the operators produced its tensors.
    read_tensors(*subgraph->tensors());
    read_input(*subgraph->inputs());
    const auto& operators = *subgraph->operators();
    if (operators.size() > kMaxOperators) fail("too many operators");
    // Charged before the reserve, so an excessive table is refused before it is allocated. The
    // count is widened to 64 bits before the multiplication.
    within_budget(tally_.add_constant_bytes(uint64_t{operators.size()} * sizeof(Operation)), "the operator table");
    // An upper bound, since a DEQUANTIZE operator adds no operation.
    graph_.operations.reserve(operators.size());
    for (flatbuffers::uoffset_t i = 0; i < operators.size(); ++i) read_operator(i, *operators.Get(i));
    read_outputs(*subgraph->outputs());
    // The move must be spelled out: returning a member would otherwise copy the whole graph, names
    // and shapes included.
    return std::move(graph_);
  }

 private:
  // Being noreturn, it lets callers use a pointer or index directly after the check that guards
  // it.
  [[noreturn]] void fail(const std::string& why) const { throw ModelLoadError(why); }
  // The index is the operator's position in the file, as in "operator 3: has 2 inputs".
  [[noreturn]] void fail_op(size_t index, const std::string& why) const {
    fail("operator " + std::to_string(index) + ": " + why);
  }

  void read_tensors(const flatbuffers::Vector<flatbuffers::Offset<fb::Tensor>>& tensors) {
    if (tensors.size() > kMaxTensors) fail("too many tensors");
    const auto* buffers = model_.buffers();
    // What the engine keeps of each tensor counts as constant data too.
    within_budget(tally_.add_constant_bytes(uint64_t{tensors.size()} * (sizeof(Tensor) + sizeof(FileTensor))),
                  "the tensor table");
    // Both tables get their final size here and are not resized while reading, so references to
    // their elements, such as those held during a convolution check, stay valid.
    graph_.tensors.resize(tensors.size());
    file_tensors_.resize(tensors.size());
    for (flatbuffers::uoffset_t i = 0; i < tensors.size(); ++i) {
      const fb::Tensor& t = *tensors.Get(i);
      Tensor& tensor = graph_.tensors[i];
      FileTensor& info = file_tensors_[i];
      const std::string label = "tensor " + std::to_string(i);
      info.name = t.name();
      tensor.name = quoted_name(t.name());
      if (t.sparsity()) fail(label + " is sparse, which this engine does not run");
      if (t.is_variable()) fail(label + " is a variable, which this engine does not run");
      info.type = t.type();
      if (info.type != TensorType::FLOAT32 && info.type != TensorType::FLOAT16 && info.type != TensorType::INT32)
        fail(label + " has type " + type_name(info.type));
      // A tensor without a shape is kept as a scalar: its shape stays empty and element_count()
      // gives 1.
      if (t.shape()) {
        if (t.shape()->size() > kMaxRank) fail(label + " has more than 4 dimensions");
        size_t elements = 1;
        for (int32_t d : *t.shape()) {
          if (d < 1 || static_cast<size_t>(d) > kMaxDim) fail(label + " has a dimension of " + std::to_string(d));
          tensor.shape.push_back(static_cast<size_t>(d));
          elements *= static_cast<size_t>(d);
          // Tested after each factor rather than once at the end. The product before a
          // multiplication is at most 2^22 and a dimension at most 2^16, so it reaches at most
          // 2^38 before it is refused and cannot wrap in 64 bits.
          if (elements > kMaxElements) fail(label + " is too large");
        }
      }
      // Uses capacity, not size, because the capacity is what the string and vector really hold in
      // memory.
      within_budget(tally_.add_constant_bytes(tensor.name.capacity() + tensor.shape.capacity() * sizeof(size_t)),
                    label);
      if (t.buffer() == 0) continue;  // buffer 0 is the format's empty sentinel
      if (!buffers || t.buffer() >= buffers->size())
        fail(label + " refers to buffer " + std::to_string(t.buffer()) + ", which does not exist");
      const fb::Buffer* buffer = buffers->Get(t.buffer());
      // Offsets 0 and 1 both count as no external data here; anything larger, or a nonzero size,
      // means that the values lie elsewhere in the file.
      if (buffer->offset() > 1 || buffer->size() > 0) fail(label + " keeps its data outside the flatbuffer");
      // No data means not a constant: the tensor is left for the graph input, an operator or a
      // DEQUANTIZE to fill.
      if (!buffer->data() || buffer->data()->size() == 0) continue;
      // The other two admitted types, FLOAT32 and INT32, both take 4 bytes. A FLOAT16 tensor of
      // shape [2,3] must therefore have exactly 12 bytes. Later code copies from the buffer
      // without checking its length again and depends on this match, so a new type needs its size
      // here.
      const size_t element_size = info.type == TensorType::FLOAT16 ? 2 : 4;
      if (buffer->data()->size() != tensor.element_count() * element_size)
        fail(label + " has " + std::to_string(buffer->data()->size()) + " bytes of data for shape " +
             shape_text(tensor.shape));
      info.buffer = t.buffer();
      info.bytes = buffer->data()->data();
      info.byte_count = buffer->data()->size();
      tensor.is_constant = true;
      // The other constants keep a null Tensor::data. FLOAT16 values wait for the DEQUANTIZE that
      // uses them, and INT32 values are read straight from info.bytes by read_pad.
      if (info.type == TensorType::FLOAT32) tensor.data = float_constant(info, label, i);
    }
  }

  // A constant as float32, decoded once per buffer of the file and shared by
  // every tensor that names that buffer: a small file can name one large
  // buffer thousands of times.
  // `who` is charged for it; `tensor` is the tensor whose data it is.
  std::shared_ptr<const std::vector<float>> float_constant(const FileTensor& source, const std::string& who,
                                                           size_t tensor) {
    const bool half = source.type == TensorType::FLOAT16;
    // One cache for each source type, because two tensors may name the same buffer with different
    // types. Eight bytes are two float32 values but four float16 values, so a single map keyed by
    // buffer would hand one of them the wrong numbers and length.
    auto& decoded = half ? from_half_buffers_ : float_buffers_;
    const auto found = decoded.find(source.buffer);
    // A hit is neither charged nor checked again: the vector was charged when it was created, and
    // it entered the cache only after all its values proved finite.
    if (found != decoded.end()) return found->second;
    const size_t count = source.byte_count / (half ? sizeof(uint16_t) : sizeof(float));
    // Charged at the float32 size, before the allocation. A float16 buffer of 1000 bytes holds 500
    // values and is charged 2000.
    within_budget(tally_.add_constant_bytes(count * sizeof(float)), who);
    auto values = std::make_shared<std::vector<float>>(count);
    if (half) {
      for (size_t i = 0; i < count; ++i) {
        uint16_t bits;
        // Copied rather than read through a uint16_t pointer, since the bytes in the file need not
        // be aligned for that type.
        std::memcpy(&bits, source.bytes + 2 * i, sizeof bits);
        (*values)[i] = half_to_float(bits);
      }
    } else {
      std::memcpy(values->data(), source.bytes, source.byte_count);
    }
    // A weight of inf or NaN makes every result it reaches one too: no score
    // or box could be trusted, and inf is not even a JSON number.
    for (size_t i = 0; i < count; ++i)
      if (!std::isfinite((*values)[i]))
        fail("tensor " + std::to_string(tensor) + " '" + graph_.tensors[tensor].name + "' holds " +
             (std::isnan((*values)[i]) ? "NaN" : "an infinity") + " at element " + std::to_string(i) +
             "; a constant must be a finite number");
    decoded.emplace(source.buffer, values);
    return values;
  }

  // Takes the text that a BudgetTally add returned: empty passes, anything else becomes the load
  // error with `who` in front. The amount has already been added to the tally by then.
  void within_budget(const std::string& broken, const std::string& who) const {
    if (!broken.empty()) fail(who + " " + broken);
  }

  // Negative indices are refused, including the -1 by which the format marks an omitted optional
  // input, so a convolution must name its bias.
  int tensor_index(int32_t index, const std::string& where) const {
    if (index < 0 || static_cast<size_t>(index) >= graph_.tensors.size())
      fail(where + " refers to tensor " + std::to_string(index) + ", which does not exist");
    return index;
  }

  void read_input(const flatbuffers::Vector<int32_t>& inputs) {
    if (inputs.size() != 1) fail("expected exactly one input tensor");
    const int index = tensor_index(inputs.Get(0), "the subgraph input");
    const Tensor& tensor = graph_.tensors[index];
    if (file_tensors_[index].type != TensorType::FLOAT32 || tensor.is_constant || tensor.shape != kInputShape)
      fail("the input must be a float32 tensor of shape " + shape_text(kInputShape) + ", not " +
           shape_text(tensor.shape));
    // The input counts as computed from the start. Operators may read it, and claim_output refuses
    // one that would write over it.
    file_tensors_[index].produced = true;
    graph_.input = index;
    // Charged here because the input is no operation's output, and so add_operation never sees it.
    within_budget(tally_.add_activation_bytes(tensor.element_count() * sizeof(float)), "the input");
  }

  void read_outputs(const flatbuffers::Vector<int32_t>& outputs) {
    // Outputs are found by name and shape together, so their order in the file does not matter and
    // other outputs are ignored. If two entries match, the later one wins.
    for (int32_t raw : outputs) {
      const int index = tensor_index(raw, "a subgraph output");
      const Tensor& tensor = graph_.tensors[index];
      const flatbuffers::String* name = file_tensors_[index].name;
      if (has_name(name, "regressors") && tensor.shape == kRegressorsShape) graph_.regressors = index;
      if (has_name(name, "classificators") && tensor.shape == kClassificatorsShape) graph_.classificators = index;
    }
    if (graph_.regressors < 0 || graph_.classificators < 0)
      fail("expected outputs 'regressors' " + shape_text(kRegressorsShape) + " and 'classificators' " +
           shape_text(kClassificatorsShape));
    // A matching name and shape are not enough. An output filled by DEQUANTIZE is constant, and
    // one that no operator writes was never produced; either would give a result that does not
    // depend on the image.
    for (int index : {graph_.regressors, graph_.classificators})
      if (!file_tensors_[index].produced || graph_.tensors[index].is_constant)
        fail("output '" + graph_.tensors[index].name + "' is not computed by any operator");
  }

  // The result may be a number that the enum does not define; check_for answers null for it and
  // read_operator reports it. The op's code index is only a position in the model's code table, so
  // it is checked before use.
  BuiltinOperator builtin_code(const fb::Operator& op, size_t index) const {
    const auto* codes = model_.operator_codes();
    if (!codes || op.opcode_index() >= codes->size()) fail_op(index, "refers to an operator code that does not exist");
    const fb::OperatorCode& code = *codes->Get(op.opcode_index());
    if (code.custom_code()) fail_op(index, "is the custom operator '" + quoted_name(code.custom_code()) + "'");
    // Newer files keep the code in a 32-bit field and older ones in a byte; take the larger, as the format says.
    return static_cast<BuiltinOperator>(
        std::max<int32_t>(static_cast<int32_t>(code.builtin_code()), code.deprecated_builtin_code()));
  }

  // An input that earlier operators (or the graph input) have computed.
  int activation_input(const fb::Operator& op, flatbuffers::uoffset_t position, size_t index) const {
    // Call expect_counts first: this reads op.inputs() without a null or length check. Because a
    // tensor is marked produced only when its writer has been read, accepting just produced
    // tensors also proves that the file order can be executed and that the graph has no cycle.
    const int t = tensor_index(op.inputs()->Get(position), "operator " + std::to_string(index));
    if (graph_.tensors[t].is_constant || !file_tensors_[t].produced)
      fail_op(index, "reads tensor " + std::to_string(t) + " before anything computes it");
    if (file_tensors_[t].type != TensorType::FLOAT32)
      fail_op(index, "reads a tensor of " + type_name(file_tensors_[t].type));
    return t;
  }

  // Also accepts what an earlier DEQUANTIZE filled, since that tensor is marked constant and has
  // type FLOAT32. The DEQUANTIZE must therefore come before the operator that uses its weights.
  // The precondition on expect_counts is the same as for activation_input.
  int constant_input(const fb::Operator& op, flatbuffers::uoffset_t position, size_t index, TensorType type) const {
    const int t = tensor_index(op.inputs()->Get(position), "operator " + std::to_string(index));
    if (!graph_.tensors[t].is_constant) fail_op(index, "expects tensor " + std::to_string(t) + " to be constant");
    if (file_tensors_[t].type != type)
      fail_op(index, "expects tensor " + std::to_string(t) + " to be " + type_name(type) + ", not " +
                         type_name(file_tensors_[t].type));
    return t;
  }

  static Activation activation_of(int8_t code, bool& ok) {
    ok = true;
    switch (code) {
      case 0: return Activation::None;
      case 1: return Activation::Relu;
      case 2: return Activation::ReluN1To1;
      case 3: return Activation::Relu6;
      default: ok = false; return Activation::None;
    }
  }

  Activation fused_activation(int8_t code, size_t index) const {
    bool ok = false;
    const Activation activation = activation_of(code, ok);
    if (!ok) fail_op(index, "has an unsupported fused activation " + std::to_string(code));
    return activation;
  }

  // For an unknown code this returns Same with ok false, so the result means nothing until ok has
  // been tested.
  static Padding padding_of(int8_t code, bool& ok) {
    ok = code == 0 || code == 1;
    return code == 1 ? Padding::Valid : Padding::Same;
  }

  Padding padding(int8_t code, size_t index) const {
    bool ok = false;
    const Padding p = padding_of(code, ok);
    if (!ok) fail_op(index, "has an unsupported padding " + std::to_string(code));
    return p;
  }

  // The lower limit of 1 matters to window_output, which divides by the stride and subtracts 1
  // from the window; a zero would divide by zero or wrap around.
  uint32_t positive(int32_t value, const char* what, size_t index) const {
    if (value < 1 || static_cast<size_t>(value) > kMaxDim)
      fail_op(index, std::string("has ") + what + " " + std::to_string(value));
    return static_cast<uint32_t>(value);
  }

  // Output length along one axis. Same padding rounds up: 128 inputs at stride 2 give (128 + 1) /
  // 2 = 64, whatever the window. Valid padding counts only windows that fit: a window of 3 with
  // dilation 2 spans (3 - 1) * 2 + 1 = 5, so 16 inputs at stride 1 give (16 - 5) / 1 + 1 = 12. An
  // input shorter than the span leaves 0, which is refused.
  size_t window_output(size_t in, size_t window, size_t stride, size_t dilation, Padding p, size_t index) const {
    const size_t effective = (window - 1) * dilation + 1;
    size_t out = 0;
    if (p == Padding::Same) {
      out = (in + stride - 1) / stride;
    } else if (in >= effective) {
      out = (in - effective) / stride + 1;
    }
    if (out == 0) fail_op(index, "has a window larger than its input");
    return out;
  }

  void expect_rank(const Tensor& tensor, size_t rank, size_t index) const {
    if (tensor.shape.size() != rank)
      fail_op(index, "expects a tensor of rank " + std::to_string(rank) + ", not " + shape_text(tensor.shape));
  }

  // An exact comparison with no broadcasting: [8] does not match [1,8].
  void expect_shape(const Tensor& tensor, const std::vector<size_t>& shape, size_t index) const {
    if (tensor.shape != shape)
      fail_op(index, "expects shape " + shape_text(shape) + " for tensor '" + tensor.name + "', not " +
                         shape_text(tensor.shape));
  }

  // Each read_ method runs this before it touches its tensors, because the input and output
  // helpers dereference both lists. The single output is what lets claim_output take element 0.
  void expect_counts(const fb::Operator& op, size_t min_inputs, size_t max_inputs, size_t index) const {
    if (!op.inputs() || !op.outputs()) fail_op(index, "lacks its inputs or outputs");
    if (op.inputs()->size() < min_inputs || op.inputs()->size() > max_inputs)
      fail_op(index, "has " + std::to_string(op.inputs()->size()) + " inputs");
    if (op.outputs()->size() != 1) fail_op(index, "has " + std::to_string(op.outputs()->size()) + " outputs");
  }

  template <typename Options>
  const Options* options(const fb::Operator& op, size_t index, const char* name, bool required) const {
    // The typed accessor gives null when the operator carries options of another kind. That is an
    // error even where options are optional, so a null result means that there are none at all;
    // only callers passing required as false have to handle it.
    const Options* o = op.builtin_options_as<Options>();
    if (!o && (required || op.builtin_options_type() != fb::BuiltinOptions::NONE))
      fail_op(index, std::string("lacks its ") + name);
    return o;
  }

  // Reads and checks one operator, filling `operation`; false when the graph
  // keeps no operation for it (a dequantization is folded into its constant).
  using OperatorCheck = bool (GraphReader::*)(const fb::Operator& op, size_t index, Operation& operation);

  // The check of each operator this engine runs, by its code; null for any other.
  static OperatorCheck check_for(BuiltinOperator code) {
    // To support another operator, add a row here and a read_ method that fills the kind, inputs
    // and output and returns true.
    static const std::pair<BuiltinOperator, OperatorCheck> kChecks[] = {
        {BuiltinOperator::ADD, &GraphReader::read_add},
        {BuiltinOperator::CONCATENATION, &GraphReader::read_concatenation},
        {BuiltinOperator::CONV_2D, &GraphReader::read_convolution},
        {BuiltinOperator::DEPTHWISE_CONV_2D, &GraphReader::read_depthwise_convolution},
        {BuiltinOperator::DEQUANTIZE, &GraphReader::read_dequantize},
        {BuiltinOperator::MAX_POOL_2D, &GraphReader::read_max_pool},
        {BuiltinOperator::RELU, &GraphReader::read_relu},
        {BuiltinOperator::RESHAPE, &GraphReader::read_reshape},
        {BuiltinOperator::PAD, &GraphReader::read_pad},
    };
    for (const auto& [known, check] : kChecks)
      if (known == code) return check;
    return nullptr;
  }

  void read_operator(size_t index, const fb::Operator& op) {
    const BuiltinOperator code = builtin_code(op, index);
    const OperatorCheck check = check_for(code);
    if (!check)
      fail_op(index,
              "is operator code " + std::to_string(static_cast<int32_t>(code)) + ", which this engine does not run");
    Operation operation;
    // On false the operator leaves no entry, so positions in graph_.operations can fall behind the
    // file: if operator 0 is a DEQUANTIZE, operator 1 becomes operations[0]. Messages keep using
    // the file's index.
    if (!(this->*check)(op, index, operation)) return;
    const std::string who = "operator " + std::to_string(index) + " (" + kind_name(operation.kind) + ")";
    // Comes after the check, so the cost is computed from shapes already found to agree with one
    // another.
    within_budget(tally_.add_operation(operation_cost(operation, graph_.tensors)), who);
    within_budget(
        tally_.add_constant_bytes(operation.inputs.capacity() * sizeof(int) +
                                  (operation.pad_before.capacity() + operation.pad_after.capacity()) * sizeof(size_t)),
        who);
    graph_.operations.push_back(std::move(operation));
  }

  // The output tensor of a computing operator; it must not be written twice.
  int claim_output(const fb::Operator& op, size_t index) {
    // Call this after the operator's inputs have been looked up. Claiming first would mark the
    // output produced, and an operator naming one tensor as both input and output would then pass
    // activation_input.
    const int t = tensor_index(op.outputs()->Get(0), "operator " + std::to_string(index));
    FileTensor& info = file_tensors_[t];
    if (graph_.tensors[t].is_constant || info.produced) fail_op(index, "writes a tensor that already has a value");
    if (info.type != TensorType::FLOAT32) fail_op(index, "writes a tensor of " + type_name(info.type));
    // From here on later operators may read the tensor, and a second writer is refused.
    info.produced = true;
    return t;
  }

  bool read_dequantize(const fb::Operator& op, size_t index, Operation& /*folded into a constant*/) {
    expect_counts(op, 1, 1, index);
    const int in = constant_input(op, 0, index, TensorType::FLOAT16);
    const int out = tensor_index(op.outputs()->Get(0), "operator " + std::to_string(index));
    Tensor& target = graph_.tensors[out];
    // The target must have no value yet and, being FLOAT32, can later serve as a filter or bias. A
    // second DEQUANTIZE into the same tensor fails here because the first made it constant.
    if (target.is_constant || file_tensors_[out].produced || file_tensors_[out].type != TensorType::FLOAT32)
      fail_op(index, "dequantizes into a tensor that is not a fresh float32 tensor");
    // Equal shapes mean that the decoded vector has exactly as many values as the target has
    // elements.
    expect_shape(target, graph_.tensors[in].shape, index);
    // Constant weights: convert once here instead of at every inference.
    target.data = float_constant(file_tensors_[in], "operator " + std::to_string(index) + " (DEQUANTIZE)",
                                 static_cast<size_t>(in));
    // Marked constant and not produced: constant_input then accepts the tensor, while
    // activation_input and claim_output refuse it.
    target.is_constant = true;
    return false;
  }

  // The options that convolutions and pooling share: padding, strides,
  // dilations where the options have them, and the fused activation.
  template <typename Options>
  void read_window_options(const Options& o, size_t index, Operation& operation) const {
    operation.padding = padding(o.padding(), index);
    operation.stride_h = positive(o.stride_h(), "a stride of", index);
    operation.stride_w = positive(o.stride_w(), "a stride of", index);
    // Pooling options have no dilation accessors, so this has to be decided at compile time; an
    // ordinary if would not compile for them. Pooling keeps the default dilation of 1.
    if constexpr (!std::is_same_v<Options, fb::Pool2DOptions>) {
      operation.dilation_h = positive(o.dilation_h_factor(), "a dilation of", index);
      operation.dilation_w = positive(o.dilation_w_factor(), "a dilation of", index);
    }
    operation.activation = fused_activation(o.fused_activation_function(), index);
  }

  bool read_convolution(const fb::Operator& op, size_t index, Operation& operation) {
    return read_any_convolution(op, index, operation, false);
  }
  bool read_depthwise_convolution(const fb::Operator& op, size_t index, Operation& operation) {
    return read_any_convolution(op, index, operation, true);
  }

  // The two kinds differ in filter layout. A plain filter is [output channels, height, width,
  // input channels]; a depthwise one is [1, height, width, output channels]. Height and width sit
  // at positions 1 and 2 in both, so the code after the branches is shared.
  bool read_any_convolution(const fb::Operator& op, size_t index, Operation& operation, bool depthwise) {
    expect_counts(op, 3, 3, index);
    const int in = activation_input(op, 0, index);
    const int filter = constant_input(op, 1, index, TensorType::FLOAT32);
    const int bias = constant_input(op, 2, index, TensorType::FLOAT32);
    const Tensor& input = graph_.tensors[in];
    const Tensor& weights = graph_.tensors[filter];
    expect_rank(input, 4, index);
    expect_rank(weights, 4, index);
    size_t out_channels = 0;
    if (depthwise) {
      const auto* o = options<fb::DepthwiseConv2DOptions>(op, index, "depthwise convolution options", true);
      operation.kind = OpKind::DepthwiseConv2D;
      read_window_options(*o, index, operation);
      operation.depth_multiplier = positive(o->depth_multiplier(), "a depth multiplier of", index);
      // With 24 input channels and a multiplier of 2, the filter's last dimension must be 48, as
      // must the bias length and the output's channels.
      out_channels = input.shape[3] * operation.depth_multiplier;
      if (weights.shape[0] != 1 || weights.shape[3] != out_channels)
        fail_op(index, "has a depthwise filter of shape " + shape_text(weights.shape) + " for " +
                           std::to_string(input.shape[3]) + " input channels");
    } else {
      const auto* o = options<fb::Conv2DOptions>(op, index, "convolution options", true);
      operation.kind = OpKind::Conv2D;
      read_window_options(*o, index, operation);
      out_channels = weights.shape[0];
      // Requires the filter to span all input channels, which rules out grouped convolutions.
      if (weights.shape[3] != input.shape[3])
        fail_op(index, "has a filter of shape " + shape_text(weights.shape) + " for " + std::to_string(input.shape[3]) +
                           " input channels");
    }
    // The narrowing loses nothing, as read_tensors limits each dimension to kMaxDim.
    operation.filter_h = static_cast<uint32_t>(weights.shape[1]);
    operation.filter_w = static_cast<uint32_t>(weights.shape[2]);
    expect_shape(graph_.tensors[bias], {out_channels}, index);
    operation.inputs = {in, filter, bias};
    operation.output = claim_output(op, index);
    // The file states an output shape of its own, and it has to equal the one computed here. An
    // input of [1,128,128,3] with a [24,5,5,3] filter, stride 2 and Same padding must write
    // [1,64,64,24].
    expect_shape(graph_.tensors[operation.output],
                 {input.shape[0],
                  window_output(input.shape[1], operation.filter_h, operation.stride_h, operation.dilation_h,
                                operation.padding, index),
                  window_output(input.shape[2], operation.filter_w, operation.stride_w, operation.dilation_w,
                                operation.padding, index),
                  out_channels},
                 index);
    return true;
  }

  bool read_add(const fb::Operator& op, size_t index, Operation& operation) {
    expect_counts(op, 2, 2, index);
    const auto* o = options<fb::AddOptions>(op, index, "add options", false);
    operation.kind = OpKind::Add;
    // Without options the code defaults to 0, which means no activation.
    operation.activation = fused_activation(o ? o->fused_activation_function() : int8_t{0}, index);
    const int a = activation_input(op, 0, index);
    const int b = activation_input(op, 1, index);
    // Both inputs must have the same shape, so an addition that relies on broadcasting is refused.
    // The same tensor may be given twice.
    expect_shape(graph_.tensors[b], graph_.tensors[a].shape, index);
    operation.inputs = {a, b};
    operation.output = claim_output(op, index);
    expect_shape(graph_.tensors[operation.output], graph_.tensors[a].shape, index);
    return true;
  }

  bool read_relu(const fb::Operator& op, size_t index, Operation& operation) {
    expect_counts(op, 1, 1, index);
    operation.kind = OpKind::Relu;
    const int in = activation_input(op, 0, index);
    operation.inputs = {in};
    operation.output = claim_output(op, index);
    expect_shape(graph_.tensors[operation.output], graph_.tensors[in].shape, index);
    return true;
  }

  bool read_pad(const fb::Operator& op, size_t index, Operation& operation) {
    expect_counts(op, 2, 2, index);
    operation.kind = OpKind::Pad;
    const int in = activation_input(op, 0, index);
    const int paddings = constant_input(op, 1, index, TensorType::INT32);
    const std::vector<size_t>& in_shape = graph_.tensors[in].shape;
    // One row of two INT32 values for each input dimension. Together with the byte count checked
    // in read_tensors, this guarantees the 8 bytes per dimension that the loop copies.
    expect_shape(graph_.tensors[paddings], {in_shape.size(), 2}, index);
    std::vector<size_t> out_shape = in_shape;
    // Not null here: an INT32 constant can only come from the file, as DEQUANTIZE fills FLOAT32
    // tensors alone.
    const uint8_t* bytes = file_tensors_[paddings].bytes;
    for (size_t d = 0; d < in_shape.size(); ++d) {
      int32_t before, after;
      // Row d starts at byte 8 * d, so for d = 1 the padding before is in bytes 8 to 11 and the
      // padding after in bytes 12 to 15.
      std::memcpy(&before, bytes + 8 * d, 4);
      std::memcpy(&after, bytes + 8 * d + 4, 4);
      // Checked while still signed: a negative value cast to size_t would become huge. With 0
      // before and 1 after, a dimension of 64 grows to 65.
      if (before < 0 || after < 0 || static_cast<size_t>(before) > kMaxDim || static_cast<size_t>(after) > kMaxDim)
        fail_op(index, "has a padding of " + std::to_string(before) + "," + std::to_string(after));
      operation.pad_before.push_back(static_cast<size_t>(before));
      operation.pad_after.push_back(static_cast<size_t>(after));
      out_shape[d] += static_cast<size_t>(before) + static_cast<size_t>(after);
    }
    // The paddings tensor is left out, since its values now live in pad_before and pad_after.
    operation.inputs = {in};
    operation.output = claim_output(op, index);
    expect_shape(graph_.tensors[operation.output], out_shape, index);
    return true;
  }

  bool read_max_pool(const fb::Operator& op, size_t index, Operation& operation) {
    expect_counts(op, 1, 1, index);
    const auto* o = options<fb::Pool2DOptions>(op, index, "pooling options", true);
    operation.kind = OpKind::MaxPool2D;
    read_window_options(*o, index, operation);
    operation.filter_h = positive(o->filter_height(), "a pooling window of", index);
    operation.filter_w = positive(o->filter_width(), "a pooling window of", index);
    const int in = activation_input(op, 0, index);
    const Tensor& input = graph_.tensors[in];
    expect_rank(input, 4, index);
    operation.inputs = {in};
    operation.output = claim_output(op, index);
    // Pooling works on each channel separately, so batch and channels carry over. A 2 by 2 window
    // with stride 2 turns [1,64,64,24] into [1,32,32,24].
    expect_shape(graph_.tensors[operation.output],
                 {input.shape[0],
                  window_output(input.shape[1], operation.filter_h, operation.stride_h, 1, operation.padding, index),
                  window_output(input.shape[2], operation.filter_w, operation.stride_w, 1, operation.padding, index),
                  input.shape[3]},
                 index);
    return true;
  }

  bool read_reshape(const fb::Operator& op, size_t index, Operation& operation) {
    // The optional second input, which would give the new shape, is accepted but not read.
    expect_counts(op, 1, 2, index);
    operation.kind = OpKind::Reshape;
    const int in = activation_input(op, 0, index);
    operation.inputs = {in};
    operation.output = claim_output(op, index);
    // The output tensor's own shape is the new shape; it only has to hold the same elements.
    const Tensor& output = graph_.tensors[operation.output];
    // The empty shape is refused separately, because its element count of 1 would match a
    // one-element input. [1,16,16,2] may become [1,512,1], as both hold 512 elements.
    if (output.shape.empty() || output.element_count() != graph_.tensors[in].element_count())
      fail_op(index, "reshapes " + shape_text(graph_.tensors[in].shape) + " into " + shape_text(output.shape));
    return true;
  }

  bool read_concatenation(const fb::Operator& op, size_t index, Operation& operation) {
    expect_counts(op, 1, 16, index);
    const auto* o = options<fb::ConcatenationOptions>(op, index, "concatenation options", true);
    operation.kind = OpKind::Concatenation;
    if (fused_activation(o->fused_activation_function(), index) != Activation::None)
      fail_op(index, "has a fused activation, which this engine does not run on a concatenation");
    const int first = activation_input(op, 0, index);
    const std::vector<size_t> first_shape = graph_.tensors[first].shape;
    const int64_t rank = static_cast<int64_t>(first_shape.size());
    int64_t axis = o->axis();
    // A negative axis counts from the end: -1 with rank 3 becomes 2. For a scalar the rank is 0,
    // so the range test below refuses every axis.
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) fail_op(index, "has axis " + std::to_string(o->axis()));
    operation.axis = static_cast<size_t>(axis);
    std::vector<size_t> out_shape = first_shape;
    // Starts from zero because the loop below visits the first input again and adds its length
    // too. Joining [1,512,1] and [1,384,1] on axis 1 gives 512 + 384 = 896, so the output must be
    // [1,896,1].
    out_shape[operation.axis] = 0;
    for (flatbuffers::uoffset_t i = 0; i < op.inputs()->size(); ++i) {
      const int t = activation_input(op, i, index);
      const std::vector<size_t>& shape = graph_.tensors[t].shape;
      // Must come before the loop over dimensions, which indexes first_shape with positions taken
      // from the other shape.
      if (shape.size() != first_shape.size()) fail_op(index, "joins tensors of different ranks");
      for (size_t d = 0; d < shape.size(); ++d)
        if (d != operation.axis && shape[d] != first_shape[d]) fail_op(index, "joins tensors of different shapes");
      out_shape[operation.axis] += shape[operation.axis];
      operation.inputs.push_back(t);
    }
    operation.output = claim_output(op, index);
    expect_shape(graph_.tensors[operation.output], out_shape, index);
    return true;
  }

  const fb::Model& model_;
  ModelGraph graph_;
  std::vector<FileTensor> file_tensors_;
  // Keyed by the file's buffer index. The maps disappear with the reader, while the vectors live
  // on through the tensors that share them.
  std::map<uint32_t, std::shared_ptr<const std::vector<float>>> float_buffers_, from_half_buffers_;
  BudgetTally tally_;
};

}  // namespace

ModelGraph parse_model(const uint8_t* data, size_t size) {
  // The identifier occupies bytes 4 to 7, after the 4-byte root offset, so the next check but one
  // needs at least 8 bytes to read.
  if (size < 8) throw ModelLoadError("the file is too short to be a TensorFlow Lite model");
  // Repeats the limit of read_model_file, because this function accepts bytes from any source.
  if (size > kMaxModelFileBytes) throw ModelLoadError("the file is too large");
  if (!fb::ModelBufferHasIdentifier(data)) throw ModelLoadError("not a TensorFlow Lite model (no TFL3 identifier)");
  // Limits on nesting depth and table count bound the verifier's own work, as tables in a
  // flatbuffer can be referred to more than once.
  flatbuffers::Verifier verifier(data, size, /*max_depth=*/64, /*max_tables=*/1u << 20);
  // Establishes that offsets, vectors and strings lie within the buffer, which the generated
  // accessors assume. It does not know what the numbers mean, so tensor, buffer and operator code
  // indices are checked by GraphReader.
  if (!fb::VerifyModelBuffer(verifier)) throw ModelLoadError("the TensorFlow Lite flatbuffer is corrupt or truncated");
  // The returned graph owns its names, shapes and decoded values; pointers into `data` stay in the
  // temporary reader and end with it. The caller may free the buffer afterwards.
  return GraphReader(*fb::GetModel(data)).read();
}

}  // namespace face_detector
