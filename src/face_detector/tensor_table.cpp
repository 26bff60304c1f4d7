/*
 * Turns the tensor list of a TFLite model into the graph's tensors and a parallel list of file
 * facts. One pass checks the type, shape and buffer of each tensor in turn, then hands FLOAT32
 * constants to a decoder that keeps one shared copy per buffer. Sizes are charged to the shared
 * tally as they become known, and a broken budget, like a failed check, ends the load with an
 * exception.
 */
#include "tensor_table.h"

#include <cmath>
#include <cstring>

#include "face_detector/detector_error.h"
#include "half_float.h"
#include "model_text.h"

namespace face_detector {
namespace {

using tflite::TensorType;

// Bounds that keep a hostile file from asking for unbounded work or memory;
// the face model stays far below each of them.
constexpr size_t kMaxRank = 4;
constexpr size_t kMaxDim = 1u << 16;
constexpr size_t kMaxElements = 1u << 22;
constexpr size_t kMaxTensors = 1u << 14;

[[noreturn]] void fail(const std::string& why) { throw ModelLoadError(why); }

}  // namespace

void TensorTable::within_budget(const std::string& broken, const std::string& who) {
  if (!broken.empty()) fail(who + " " + broken);
}

// -1, TFLite's mark for an omitted optional input, fails here too, so a caller that accepts one
// has to test for it first.
int TensorTable::index(int32_t index, const std::string& where) const {
  if (index < 0 || static_cast<size_t>(index) >= tensors_.size())
    fail(where + " refers to tensor " + std::to_string(index) + ", which does not exist");
  return index;
}

void TensorTable::read(const tflite::Model& model,
                       const flatbuffers::Vector<flatbuffers::Offset<tflite::Tensor>>& tensors) {
  if (tensors.size() > kMaxTensors) fail("too many tensors");
  const auto* buffers = model.buffers();
  // What the engine keeps of each tensor counts as constant data too.
  within_budget(tally_.add_constant_bytes(uint64_t{tensors.size()} * (sizeof(Tensor) + sizeof(FileTensor))),
                "the tensor table");
  // Allocated only once the charge above has passed. Both lists get their full size before the
  // loop, so the references taken in it stay valid and one index serves both.
  tensors_.resize(tensors.size());
  file_tensors_.resize(tensors.size());
  for (flatbuffers::uoffset_t i = 0; i < tensors.size(); ++i) {
    const tflite::Tensor& t = *tensors.Get(i);
    Tensor& tensor = tensors_[i];
    FileTensor& info = file_tensors_[i];
    const std::string label = "tensor " + std::to_string(i);
    info.name = t.name();
    tensor.name = quoted_name(t.name());
    if (t.sparsity()) fail(label + " is sparse, which this engine does not run");
    if (t.is_variable()) fail(label + " is a variable, which this engine does not run");
    info.type = t.type();
    if (info.type != TensorType::FLOAT32 && info.type != TensorType::FLOAT16 && info.type != TensorType::INT32)
      fail(label + " has type " + type_name(info.type));
    if (t.shape()) {
      if (t.shape()->size() > kMaxRank) fail(label + " has more than 4 dimensions");
      // The limit is tested after each factor, so the product never passes 2^22 * 2^16 = 2^38 and
      // cannot wrap a 64-bit size_t.
      size_t elements = 1;
      for (int32_t d : *t.shape()) {
        if (d < 1 || static_cast<size_t>(d) > kMaxDim) fail(label + " has a dimension of " + std::to_string(d));
        tensor.shape.push_back(static_cast<size_t>(d));
        elements *= static_cast<size_t>(d);
        if (elements > kMaxElements) fail(label + " is too large");
      }
    }
    within_budget(tally_.add_constant_bytes(tensor.name.capacity() + tensor.shape.capacity() * sizeof(size_t)), label);
    if (t.buffer() == 0) continue;  // buffer 0 is the format's empty sentinel
    if (!buffers || t.buffer() >= buffers->size())
      fail(label + " refers to buffer " + std::to_string(t.buffer()) + ", which does not exist");
    const tflite::Buffer* buffer = buffers->Get(t.buffer());
    if (buffer->offset() > 1 || buffer->size() > 0) fail(label + " keeps its data outside the flatbuffer");
    if (!buffer->data() || buffer->data()->size() == 0) continue;
    // For shape {1, 128, 128, 3}, 49152 elements, the buffer must hold 196608 bytes, or 98304 as
    // FLOAT16.
    const size_t element_size = info.type == TensorType::FLOAT16 ? 2 : 4;
    if (buffer->data()->size() != tensor.element_count() * element_size)
      fail(label + " has " + std::to_string(buffer->data()->size()) + " bytes of data for shape " +
           shape_text(tensor.shape));
    info.buffer = t.buffer();
    info.bytes = buffer->data()->data();
    info.byte_count = buffer->data()->size();
    tensor.is_constant = true;
    // FLOAT16 and INT32 constants keep just the pointer into the file here; `data` is not filled
    // for them.
    if (info.type == TensorType::FLOAT32) tensor.data = float_constant(info, label, i);
  }
}

std::shared_ptr<const std::vector<float>> TensorTable::float_constant(const FileTensor& source, const std::string& who,
                                                                      size_t tensor) {
  const bool half = source.type == TensorType::FLOAT16;
  // The same bytes give different values by type: 8 of them are four halves or two floats. Hence a
  // cache for each reading.
  auto& decoded = half ? from_half_buffers_ : float_buffers_;
  const auto found = decoded.find(source.buffer);
  if (found != decoded.end()) return found->second;
  const size_t count = source.byte_count / (half ? sizeof(uint16_t) : sizeof(float));
  // Charged by decoded size before allocating: 2000 bytes of halves become 1000 floats, 4000
  // bytes.
  within_budget(tally_.add_constant_bytes(count * sizeof(float)), who);
  auto values = std::make_shared<std::vector<float>>(count);
  if (half) {
    for (size_t i = 0; i < count; ++i) {
      uint16_t bits;
      // memcpy, because the file's bytes need not be aligned for uint16_t.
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
      fail("tensor " + std::to_string(tensor) + " '" + tensors_[tensor].name + "' holds " +
           (std::isnan((*values)[i]) ? "NaN" : "an infinity") + " at element " + std::to_string(i) +
           "; a constant must be a finite number");
  // Cached only after the finite check, so a later hit needs neither a second check nor a second
  // charge.
  decoded.emplace(source.buffer, values);
  return values;
}

}  // namespace face_detector
