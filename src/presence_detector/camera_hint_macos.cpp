// The camera hint on macOS: a camera that did not open is, most often, one the
// user has not let the application use (AVFoundation says no more). Nothing
// here is Apple's, so the tests run it on every system.

#include "camera_hint.h"

namespace presence {

std::string camera_open_hint(int, const std::string&) {
  return "if the camera exists, allow camera access for the application that started the detector (the terminal "
         "or the host application) in System Settings > Privacy & Security > Camera";
}

}  // namespace presence
