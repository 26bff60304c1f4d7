// The camera hint on Linux: the V4L2 devices under the device directory.
// Plain POSIX calls, so the tests run it on every system.

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "camera_hint.h"

namespace presence {

namespace {

// The numbers of the videoN entries in `device_dir`, in order.
std::vector<int> video_devices(const std::string& device_dir) {
  std::vector<int> numbers;
  DIR* listing = ::opendir(device_dir.c_str());
  if (!listing) return numbers;
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) continue;
    if (name.find_first_not_of("0123456789", 5) != std::string::npos) continue;
    numbers.push_back(std::atoi(name.c_str() + 5));
  }
  ::closedir(listing);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string group_name(gid_t gid) {
  if (const struct group* entry = ::getgrgid(gid)) return entry->gr_name;
  return std::to_string(gid);
}

}  // namespace

std::string camera_open_hint(int camera_index, const std::string& device_dir) {
  const std::string device = device_dir + "/video" + std::to_string(camera_index);
  struct stat info {};
  if (camera_index >= 0 && ::stat(device.c_str(), &info) == 0) {
    if (::access(device.c_str(), R_OK | W_OK) != 0) {
      char mode[8];
      // At most four octal digits: the buffer always holds them.
      (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      const std::string group = group_name(info.st_gid);
      return device + " cannot be opened by this user (mode " + mode + ", group '" + group +
             "'); add the user to the group '" + group + "' and log in again";
    }
    return device +
           " is there and open to this user but did not start as a camera: another program may be using it, "
           "or it is not a capture device (try another index)";
  }
  const std::vector<int> numbers = video_devices(device_dir);
  if (numbers.empty())
    return "no video device (" + device_dir + "/video*) on this system: is a camera connected, and its driver loaded?";
  std::string present;
  for (const int number : numbers)
    present += (present.empty() ? "" : ", ") + device_dir + "/video" + std::to_string(number);
  return "no " + device + "; the video devices here are " + present + " (a camera's index is the N of /dev/videoN)";
}

}  // namespace presence
