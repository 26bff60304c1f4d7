#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model_graph.h"

namespace face_detector {

// Reads a TensorFlow Lite face detection model and checks everything the
// engine relies on: the flatbuffer's integrity, every index and size, and that
// each operator, type, shape and option is one the engine runs. Throws Error
// naming `source` (the model path) and the cause.
ModelGraph read_model_file(const std::string& path);
ModelGraph parse_model(const uint8_t* data, size_t size, const std::string& source);

}  // namespace face_detector
