#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "operators/operator_table.h"

namespace face_detector {

// The network as read from the model file, checked and reduced to what the
// inference engine runs: float32 activations, float32 constants (float16
// constants are already converted), and the operations in execution order.

enum class Padding { Same, Valid };

enum class Activation { None, Relu, ReluN1To1, Relu6 };

struct Tensor {
  std::string name;
  std::vector<size_t> shape;
  bool is_constant = false;
  // Only for float32 constants; tensors that share a buffer in the file share it here.
  std::shared_ptr<const std::vector<float>> data;

  size_t element_count() const {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    return n;
  }
};

struct Operation {
  OpKind kind = OpKind::Relu;
  std::vector<int> inputs;  // tensor indices
  int output = -1;

  // Convolution and pooling.
  Padding padding = Padding::Same;
  uint32_t stride_h = 1, stride_w = 1;
  uint32_t filter_h = 1, filter_w = 1;  // pooling window
  uint32_t dilation_h = 1, dilation_w = 1;
  uint32_t depth_multiplier = 1;
  Activation activation = Activation::None;

  // Pad: zero padding per dimension.
  std::vector<size_t> pad_before, pad_after;

  // Concatenation.
  size_t axis = 0;
};

struct ModelGraph {
  std::vector<Tensor> tensors;
  std::vector<Operation> operations;
  int input = -1;
  int regressors = -1;
  int classificators = -1;
};

}  // namespace face_detector
