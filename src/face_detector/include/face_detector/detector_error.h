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

}  // namespace face_detector
