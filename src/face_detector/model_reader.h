#pragma once

#include <cstddef>
#include <cstdint>

#include "model_graph.h"

namespace face_detector {

// Reads a TensorFlow Lite face detection model and checks everything the
// engine relies on: the flatbuffer's integrity, every index and size, and that
// each operator, type, shape and option is one the engine runs, within the
// budgets. Throws ModelLoadError with the cause (the caller names the model).
ModelGraph parse_model(const uint8_t* data, size_t size);

}  // namespace face_detector
