// The hint after "Could not open camera N", on a device directory made by the test.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "presence/camera_hint.h"
#include "temp_dir.h"

using presence::camera_open_hint;

namespace {

TEST(CameraHint, NamesTheDevicesThereAreOrWhyTheOneAskedForDidNotOpen) {
  TempDir devices("camera-hint");
  const std::string& dir = devices.path();
  EXPECT_EQ(camera_open_hint(0, dir), "no video device (" + dir +
                                          "/video*) on this system: is a camera connected, "
                                          "and its driver loaded?");
  // Only video0 and video2 may be listed: the other names lack a number, have something other than
  // digits after "video", or lack that prefix. Plain empty files serve as devices here.
  for (const char* name : {"video0", "video2", "video", "videox", "video1a", "vbi0"}) std::ofstream(dir + "/" + name);
  const std::string present = dir + "/video0, " + dir + "/video2";
  // Index 1 falls in the gap between the two devices and -1 can never match a name, yet both get
  // the same wording.
  for (const int index : {1, -1}) {
    std::string expected = "no " + dir + "/video" + std::to_string(index);
    expected.append("; the video devices here are ").append(present);
    expected.append(" (a camera's index is the N of /dev/videoN)");
    EXPECT_EQ(camera_open_hint(index, dir), expected);
  }
  // rfind with position 0 is a prefix test, so the rest of the sentence stays free to change.
  EXPECT_EQ(camera_open_hint(2, dir).rfind(dir + "/video2 is there and open to this user but did not start", 0), 0u);
}

TEST(CameraHint, ADeviceThisUserCannotOpenIsNamedWithItsGroup) {
  TempDir devices("camera-hint");
  const std::string device = devices.path() + "/video0";
  std::ofstream(device) << "";
  ASSERT_EQ(chmod(device.c_str(), 0600), 0);
  std::string hint;
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(device.c_str(), 0), 0);
    hint = camera_open_hint(0, devices.path());
    // Mode 0 denies even the owner. The file's group depends on who runs the test, so the
    // comparison ends at the opening quote before its name.
    EXPECT_EQ(hint.rfind(device + " cannot be opened by this user (mode 0000, group '", 0), 0u) << hint;
    return;
  }
  // Root opens anything: the device is root's, asked about by another user.
  ASSERT_EQ(chmod(devices.path().c_str(), 0755), 0);
  // Giving up root cannot be undone, so a child does it and sends the hint back through this pipe.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once setuid has dropped root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const std::string text = camera_open_hint(0, devices.path());
    _exit(write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  // While the parent holds its own write end, read never returns 0 and the loop below would not
  // end.
  close(report[1]);
  char buffer[1024];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof buffer)) > 0) hint.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(hint, device +
                      " cannot be opened by this user (mode 0600, group 'root'); add the user to the group "
                      "'root' and log in again");
}

}  // namespace
