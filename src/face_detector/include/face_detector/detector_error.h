#pragma once

#include <stdexcept>
#include <string>

namespace face_detector {

// Every failure of the face detector, at creation or at detection, is thrown
// as this type; the message names the cause (and the model path where one is
// involved).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// The model file could not be loaded although a path was given: it cannot be
// opened or read, is not a regular file, is not a valid model of the kind this
// engine runs, or goes over one of its budgets. A caller can tell this fault of
// the file from the others (the processor not supported, say) without reading
// the message.
class ModelLoadError : public Error {
 public:
  explicit ModelLoadError(const std::string& message) : Error(message) {}
};

// The model loaded but its network computes a value that is not a finite
// number (finite weights that overflow): no score or box can come of it. A
// fault of the model file like the others, found only when it runs.
class ModelOverflowError : public ModelLoadError {
 public:
  explicit ModelOverflowError(const std::string& message) : ModelLoadError(message) {}
};

}  // namespace face_detector
