// The hint after "Could not open camera N" as macOS gives it, run on every
// system: there a camera that does not open is most often one the user has
// not let the starting application use, whatever the index.

#include <gtest/gtest.h>

#include "presence/camera_hint.h"

namespace {

TEST(CameraHintMacos, SendsTheUserToTheCameraPermissionOfTheStartingApplication) {
  const std::string hint = presence::camera_open_hint(0, "/dev");
  EXPECT_NE(hint.find("allow camera access for the application that started the detector"), std::string::npos);
  EXPECT_NE(hint.find("System Settings > Privacy & Security > Camera"), std::string::npos);
  EXPECT_EQ(hint.find("/dev"), std::string::npos) << "macOS has no video devices to name";
  for (const int index : {1, -1, 99}) EXPECT_EQ(presence::camera_open_hint(index, "/nowhere"), hint);
}

}  // namespace
