/*
 * Formats names, shapes and tensor types from a model file for error messages.
 */
#include "model_text.h"

#include <algorithm>

#include "terminal_text.h"

namespace face_detector {

std::string quoted_name(const flatbuffers::String* name) {
  if (!name) return "";
  // Cut before escaping, so the limit counts the file's bytes and the escaped result may be
  // longer.
  const size_t shown = std::min<size_t>(name->size(), kQuotedNameBytes);
  std::string quoted = text::printable(std::string(name->c_str(), shown));
  if (shown < name->size()) quoted += "...";
  return quoted;
}

std::string shape_text(const std::vector<size_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ",";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

std::string type_name(tflite::TensorType type) {
  // The file can hold a number that the enum does not list; it falls through to the text below.
  switch (type) {
    case tflite::TensorType::FLOAT32:
    case tflite::TensorType::FLOAT16:
    case tflite::TensorType::INT32: return tflite::EnumNameTensorType(type);
  }
  return "an unsupported type";
}

}  // namespace face_detector
