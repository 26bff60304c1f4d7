#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model_cost.h"
#include "model_graph.h"
#include "tflite_model_generated.h"

namespace face_detector {

// What the file says of one tensor, before the operators give it a role.
struct FileTensor {
  const flatbuffers::String* name = nullptr;  // in the file's buffer, which outlives the reader
  tflite::TensorType type = tflite::TensorType::FLOAT32;
  uint32_t buffer = 0;             // index in the file's buffers
  const uint8_t* bytes = nullptr;  // constant data, or null
  size_t byte_count = 0;
  bool produced = false;  // written by an operator (or the graph input)
};

// The model's tensors: read and checked from the file into the graph's
// tensor list, with what the file says of each beside it, and their
// constants decoded to float32 once per buffer of the file. Every byte the
// engine keeps of them is charged to the budget tally. Failures throw
// ModelLoadError.
class TensorTable {
 public:
  TensorTable(std::vector<Tensor>& tensors, BudgetTally& tally) : tensors_(tensors), tally_(tally) {}

  void read(const tflite::Model& model, const flatbuffers::Vector<flatbuffers::Offset<tflite::Tensor>>& tensors);

  size_t size() const { return tensors_.size(); }
  Tensor& tensor(int index) { return tensors_[static_cast<size_t>(index)]; }
  FileTensor& file_tensor(int index) { return file_tensors_[static_cast<size_t>(index)]; }

  // `index` when a tensor of that index exists; else fails, naming `where`.
  int index(int32_t index, const std::string& where) const;

  // A constant as float32, decoded once per buffer of the file and shared by
  // every tensor that names that buffer: a small file can name one large
  // buffer thousands of times. `who` is charged for it; `tensor` is the
  // tensor whose data it is.
  std::shared_ptr<const std::vector<float>> float_constant(const FileTensor& source, const std::string& who,
                                                           size_t tensor);

  // Fails with "`who` goes over ..." when `broken` names a broken budget.
  static void within_budget(const std::string& broken, const std::string& who);

 private:
  std::vector<Tensor>& tensors_;
  BudgetTally& tally_;
  std::vector<FileTensor> file_tensors_;
  std::map<uint32_t, std::shared_ptr<const std::vector<float>>> float_buffers_, from_half_buffers_;
};

}  // namespace face_detector
