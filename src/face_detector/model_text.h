#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "tflite_model_generated.h"

namespace face_detector {

// How the reader quotes what a model file holds in its messages: the file is
// untrusted, so nothing of it is shown unbounded or unescaped.

// At most this much of a name from the file is kept or quoted: a name can be
// megabytes long, and one string can be named by every tensor.
constexpr size_t kQuotedNameBytes = 64;

// A name from the file as the engine keeps and quotes it: its first
// kQuotedNameBytes bytes, each byte outside printable ASCII (and the
// backslash) escaped, and "..." when it was cut. Empty for no name.
std::string quoted_name(const flatbuffers::String* name);

// "[1,128,128,3]".
std::string shape_text(const std::vector<size_t>& shape);

// The name of a tensor type the reader knows, or "an unsupported type".
std::string type_name(tflite::TensorType type);

}  // namespace face_detector
