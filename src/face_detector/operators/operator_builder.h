#pragma once

#include <xnnpack.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "model_graph.h"

namespace face_detector {

// Where a tensor's values live while the network runs: `data` points at the
// first value, and one pixel (the innermost dimension of a 4-D tensor)
// follows the other every `pixel_stride` floats. A tensor that a channel pad
// only widens lives inside the padded tensor: its pixels are as far apart as
// the wider tensor's, so the pad needs no copy.
struct Storage {
  float* data = nullptr;
  size_t pixel_stride = 0;
};

// What an operator unit needs to turn its operation into XNNPACK operators
// (inference.cpp places the tensors and runs the operators in order).
class OperatorBuilder {
 public:
  using Setup = std::function<xnn_status(xnn_operator_t op, void* workspace)>;

  OperatorBuilder(const ModelGraph& graph, std::function<Storage(int)> storage)
      : graph_(graph), storage_(std::move(storage)) {}
  ~OperatorBuilder();
  OperatorBuilder(const OperatorBuilder&) = delete;
  OperatorBuilder& operator=(const OperatorBuilder&) = delete;
  OperatorBuilder(OperatorBuilder&&) = delete;
  OperatorBuilder& operator=(OperatorBuilder&&) = delete;

  const Tensor& tensor(int index) const { return graph_.tensors[static_cast<size_t>(index)]; }
  Storage storage(int tensor) const { return storage_(tensor); }
  // The storage of a tensor that must lie contiguous (its operator takes no strides).
  float* contiguous(int tensor) const;
  // A constant's float32 values.
  const float* constant(int tensor) const;

  // Takes `op` (created and sized), to run after those added before it;
  // `setup` (if any) binds it to the shared workspace once every operator's
  // need is known. `status` is the creating call's: on a failure the
  // operation named fails with ModelLoadError.
  void add(xnn_status status, xnn_operator_t op, const Operation& operation, Setup setup = nullptr);
  // The workspace an operator added asks for; one is shared by all.
  void need_workspace(size_t size, size_t alignment);
  // How many operators have been added.
  size_t size() const { return operators_.size(); }

  void check(xnn_status status, const Operation& operation) const;
  [[noreturn]] void fail(const std::string& why) const;

  // Hands the operators over in their order, each set up; the caller deletes them.
  std::vector<xnn_operator_t> finish(std::vector<char>& workspace, void*& aligned_workspace);

 private:
  const ModelGraph& graph_;
  std::function<Storage(int)> storage_;
  std::vector<std::pair<xnn_operator_t, Setup>> operators_;
  size_t workspace_size_ = 0, workspace_alignment_ = 1;
};

// The output range of a fused activation, as XNNPACK clamps it.
inline std::pair<float, float> clamp_range(Activation activation) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  switch (activation) {
    case Activation::Relu: return {0.0f, kInfinity};
    case Activation::ReluN1To1: return {-1.0f, 1.0f};
    case Activation::Relu6: return {0.0f, 6.0f};
    case Activation::None: break;
  }
  return {-kInfinity, kInfinity};
}

// XNNPACK's flag for TensorFlow's SAME padding, or none for VALID.
inline uint32_t padding_flags(Padding padding) {
  return padding == Padding::Same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
}

}  // namespace face_detector
