#include "model_text.h"

#include <algorithm>

namespace face_detector {

std::string quoted_name(const flatbuffers::String* name) {
  static const char kHex[] = "0123456789abcdef";
  if (!name) return "";
  const size_t shown = std::min<size_t>(name->size(), kQuotedNameBytes);
  std::string text;
  for (size_t i = 0; i < shown; ++i) {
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

std::string shape_text(const std::vector<size_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ",";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

std::string type_name(tflite::TensorType type) {
  switch (type) {
    case tflite::TensorType::FLOAT32:
    case tflite::TensorType::FLOAT16:
    case tflite::TensorType::INT32: return tflite::EnumNameTensorType(type);
  }
  return "an unsupported type";
}

}  // namespace face_detector
