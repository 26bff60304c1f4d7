#pragma once

// Builds TensorFlow Lite model files with FlatBufferBuilder against the
// engine's own schema, for the tests and the fuzzer's seeds.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "tflite_model_generated.h"

namespace test_models {

namespace t = face_detector::tflite;

// finish() casts these to the schema's operator enum, so the values must equal the schema's own.
// Negative numbers are left free for custom operators.
enum Code : int32_t { kConv2D = 3, kDepthwiseConv2D = 4, kDequantize = 6, kMaxPool2D = 17, kRelu = 19, kReshape = 22 };
// Cast to the schema's tensor type in tensor(), so these values must match it too.
enum Type : int8_t { kFloat32 = 0, kFloat16 = 1 };
enum PaddingCode : int8_t { kSame = 0, kValid = 1 };

// Writes a model file with FlatBufferBuilder against the engine's own schema:
// a valid face network (two 1×1 heads on the input, stride 16, reshaped into
// the outputs) plus whatever a case adds in front of it.
class ModelMaker {
 public:
  ModelMaker() { buffers_.push_back(t::CreateBuffer(b_)); }  // buffer 0: the format's empty sentinel

  uint32_t buffer(const void* bytes, size_t size) {
    // Applies to the vector created next, so it must stay directly before CreateVector; the bytes
    // then start on a 16-byte boundary in the file.
    b_.ForceVectorAlignment(size, 1, 16);
    const auto data = b_.CreateVector(static_cast<const uint8_t*>(bytes), size);
    buffers_.push_back(t::CreateBuffer(b_, data));
    return static_cast<uint32_t>(buffers_.size() - 1);
  }
  // The temporary vector lives until the call returns, and the builder has copied its bytes by
  // then.
  uint32_t zeros(size_t bytes) { return buffer(std::vector<uint8_t>(bytes, 0).data(), bytes); }
  uint32_t floats(size_t count, float value) {
    const std::vector<float> values(count, value);
    return buffer(values.data(), count * sizeof(float));
  }

  int tensor(const std::vector<int32_t>& shape, uint32_t buffer = 0, int8_t type = kFloat32,
             const std::string& name = "") {
    return tensor(shape, buffer, type, b_.CreateString(name.empty() ? "t" + std::to_string(tensors_.size()) : name));
  }
  // A tensor named by a string made once with name(), which many tensors may share.
  int tensor(const std::vector<int32_t>& shape, uint32_t buffer, int8_t type,
             flatbuffers::Offset<flatbuffers::String> name) {
    const auto dims = b_.CreateVector(shape);
    tensors_.push_back(t::CreateTensor(b_, dims, static_cast<t::TensorType>(type), buffer, name));
    return static_cast<int>(tensors_.size() - 1);
  }
  flatbuffers::Offset<flatbuffers::String> name(const std::string& text) { return b_.CreateString(text); }
  // A float32 constant with a buffer of its own, every element `value`.
  int constant(const std::vector<int32_t>& shape, float value = 0.0f) {
    size_t count = 1;
    for (int32_t d : shape) count *= static_cast<size_t>(d);
    return tensor(shape, floats(count, value));
  }
  // The value of every weight of the two heads' filters (0 unless set).
  void set_head_weight(float value) { regressor_weight_ = classificator_weight_ = value; }
  // The same for one head only.
  void set_regressor_weight(float value) { regressor_weight_ = value; }
  void set_classificator_weight(float value) { classificator_weight_ = value; }
  int input() const { return 0; }

  // `stride_w`, when not 0, is the stride across; `stride` is then the one down.
  int conv(int in, const std::vector<int32_t>& filter_shape, const std::vector<int32_t>& out_shape, int stride,
           int filter = -1, int stride_w = 0) {
    if (filter < 0) filter = constant(filter_shape);
    const int bias = constant({filter_shape[0]});
    const int out = tensor(out_shape);
    op(kConv2D, {in, filter, bias}, out, t::BuiltinOptions::Conv2DOptions,
       t::CreateConv2DOptions(b_, kSame, stride_w ? stride_w : stride, stride).Union());
    return out;
  }
  int max_pool(int in, int window, const std::vector<int32_t>& out_shape) {
    const int out = tensor(out_shape);
    op(kMaxPool2D, {in}, out, t::BuiltinOptions::Pool2DOptions,
       t::CreatePool2DOptions(b_, kSame, 1, 1, window, window).Union());
    return out;
  }
  int relu(int in, const std::vector<int32_t>& shape) {
    const int out = tensor(shape);
    op(kRelu, {in}, out);
    return out;
  }
  int dequantize(int in, const std::vector<int32_t>& shape) {
    const int out = tensor(shape);
    op(kDequantize, {in}, out);
    return out;
  }
  int reshape(int in, const std::vector<int32_t>& shape) {
    const int out = tensor(shape);
    op(kReshape, {in}, out);
    return out;
  }
  // An operator the format leaves to the application, by its name.
  int custom(const std::string& custom_name, int in, const std::vector<int32_t>& shape) {
    custom_names_.push_back(b_.CreateString(custom_name));
    const int out = tensor(shape);
    op(-static_cast<int32_t>(custom_names_.size()), {in}, out);
    return out;
  }

  std::vector<uint8_t> finish() {
    const int regressors = heads(224, {1, 896, 16}, "regressors", regressor_weight_);
    const int classificators = heads(14, {1, 896, 1}, "classificators", classificator_weight_);
    std::vector<flatbuffers::Offset<t::OperatorCode>> codes;
    for (const auto& [code, index] : opcodes_) {
      codes.resize(std::max<size_t>(codes.size(), index + 1));
      codes[index] =
          code < 0 ? t::CreateOperatorCode(b_, 0, custom_names_[static_cast<size_t>(-code - 1)])
                   : t::CreateOperatorCode(b_, static_cast<int8_t>(code), 0, 1, static_cast<t::BuiltinOperator>(code));
    }
    const auto subgraph = t::CreateSubGraph(b_, b_.CreateVector(tensors_), b_.CreateVector(std::vector<int32_t>{0}),
                                            b_.CreateVector(std::vector<int32_t>{regressors, classificators}),
                                            b_.CreateVector(operators_));
    const auto model = t::CreateModel(b_, 3, b_.CreateVector(codes), b_.CreateVector(std::vector{subgraph}), 0,
                                      b_.CreateVector(buffers_));
    t::FinishModelBuffer(b_, model);
    return std::vector<uint8_t>(b_.GetBufferPointer(), b_.GetBufferPointer() + b_.GetSize());
  }

 private:
  int heads(int32_t channels, const std::vector<int32_t>& shape, const std::string& name, float weight) {
    const int filter = constant({channels, 1, 1, 3}, weight);
    const int features = conv(input(), {channels, 1, 1, 3}, {1, 8, 8, channels}, 16, filter);
    const int out = tensor(shape, 0, kFloat32, name);
    op(kReshape, {features}, out);
    return out;
  }

  // emplace leaves a known code as it is, so operators of one kind share an index, while a new
  // code takes the current count as its index.
  void op(int32_t code, const std::vector<int32_t>& inputs, int output,
          t::BuiltinOptions type = t::BuiltinOptions::NONE, flatbuffers::Offset<void> options = 0) {
    const auto found = opcodes_.emplace(code, static_cast<uint32_t>(opcodes_.size())).first;
    operators_.push_back(t::CreateOperator(b_, found->second, b_.CreateVector(inputs),
                                           b_.CreateVector(std::vector<int32_t>{output}), type, options));
  }

  flatbuffers::FlatBufferBuilder b_;
  std::vector<flatbuffers::Offset<t::Buffer>> buffers_;
  std::vector<flatbuffers::Offset<t::Tensor>> tensors_{t::CreateTensor(
      b_, b_.CreateVector(std::vector<int32_t>{1, 128, 128, 3}), t::TensorType::FLOAT32, 0, b_.CreateString("input"))};
  std::vector<flatbuffers::Offset<t::Operator>> operators_;
  std::map<int32_t, uint32_t> opcodes_;  // builtin codes, and -1 - i for custom_names_[i]
  std::vector<flatbuffers::Offset<flatbuffers::String>> custom_names_;
  float regressor_weight_ = 0.0f, classificator_weight_ = 0.0f;
};

}  // namespace test_models
