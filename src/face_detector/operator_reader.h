#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "model_graph.h"
#include "tensor_table.h"
#include "tflite_model_generated.h"

namespace face_detector {

// One operator of the file as its unit reads it (operators/): the checks
// that every operator shares, each failing with ModelLoadError as
// "operator <index>: <why>".
class OperatorReader {
 public:
  OperatorReader(const tflite::Operator& op, size_t index, TensorTable& tensors)
      : op_(op), index_(index), tensors_(tensors) {}

  [[noreturn]] void fail(const std::string& why) const;

  const tflite::Operator& op() const { return op_; }
  std::string label() const { return "operator " + std::to_string(index_); }
  size_t input_count() const { return op_.inputs()->size(); }
  Tensor& tensor(int index) { return tensors_.tensor(index); }
  FileTensor& file_tensor(int index) { return tensors_.file_tensor(index); }
  TensorTable& tensors() { return tensors_; }

  // Between `min_inputs` and `max_inputs` inputs, and one output.
  void expect_counts(size_t min_inputs, size_t max_inputs) const;

  // Input `position`, which earlier operators (or the graph input) have computed.
  int activation_input(size_t position);
  // Input `position`, a constant of `type`.
  int constant_input(size_t position, tflite::TensorType type);
  // The output tensor's index, unchecked (for an operator folded into a constant).
  int output_index() const;
  // The output of a computing operator: a float32 tensor nothing else writes.
  int claim_output();

  void expect_rank(const Tensor& tensor, size_t rank) const;
  void expect_shape(const Tensor& tensor, const std::vector<size_t>& shape) const;

  // The operator's options of type `Options`; null when absent and not `required`.
  template <typename Options>
  const Options* options(const char* name, bool required) const {
    const Options* o = op_.builtin_options_as<Options>();
    if (!o && (required || op_.builtin_options_type() != tflite::BuiltinOptions::NONE))
      fail(std::string("lacks its ") + name);
    return o;
  }

  Activation fused_activation(int8_t code) const;
  Padding padding(int8_t code) const;
  // A count of 1 to the largest dimension a tensor may have.
  uint32_t positive(int32_t value, const char* what) const;
  // A padding amount of 0 to the largest dimension.
  size_t padding_amount(int32_t before, int32_t after) const;

  // The output extent of a window over `in` values.
  size_t window_output(size_t in, size_t window, size_t stride, size_t dilation, Padding p) const;

  // The options that convolutions and pooling share: padding, strides,
  // dilations where the options have them, and the fused activation.
  template <typename Options>
  void read_window_options(const Options& o, Operation& operation) const {
    operation.padding = padding(o.padding());
    operation.stride_h = positive(o.stride_h(), "a stride of");
    operation.stride_w = positive(o.stride_w(), "a stride of");
    if constexpr (!std::is_same_v<Options, tflite::Pool2DOptions>) {
      operation.dilation_h = positive(o.dilation_h_factor(), "a dilation of");
      operation.dilation_w = positive(o.dilation_w_factor(), "a dilation of");
    }
    operation.activation = fused_activation(o.fused_activation_function());
  }

  // The output shape of a convolution or pooling `operation` over `input`.
  std::vector<size_t> window_output_shape(const Tensor& input, const Operation& operation, size_t channels) const;

  // What both convolutions read first: three inputs (the activation, a
  // float32 filter and bias), input and filter of rank 4.
  struct ConvolutionInputs {
    int input;
    int filter;
    int bias;
  };
  ConvolutionInputs convolution_inputs();
  // What both read last, once the filter's layout is checked: its window
  // (dimensions 1 and 2), a bias of `out_channels`, and the output's shape.
  void finish_convolution(const ConvolutionInputs& inputs, size_t out_channels, Operation& operation);

 private:
  const tflite::Operator& op_;
  size_t index_;
  TensorTable& tensors_;
};

}  // namespace face_detector
