// presence_replay [--unplug-after SECONDS] [--fps N] VIDEO [camera_index]: the
// presence detector, start-up and sampling loop alike, with the camera replaced
// by an AVI file of MJPG or YUY2 frames or an image sequence (e.g.
// frames/%04d.png) that loops until the host stops it. --unplug-after makes
// every read fail at once from SECONDS after the camera opened, as an
// unplugged camera's does; --fps plays the frames at N a second instead of the
// file's rate (15 for a sequence).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "path_text.h"
#include "presence/descriptors.h"
#include "presence/model_location.h"
#include "presence/process_lock.h"
#include "presence/program.h"
#include "presence/stderr_relay.h"
#include "replay_capture.h"

namespace {

// The options' bounds: a day, at most; a frame every ten seconds to a thousand a second.
constexpr double kLongestUnplugAfter = 86400.0, kLowestFps = 0.1, kHighestFps = 1000.0;
constexpr const char* kUsage = "usage: presence_replay [--unplug-after SECONDS] [--fps N] VIDEO [camera_index]";

int usage_error(const std::string& problem) {
  (void)std::fprintf(stderr, "presence_replay: %s (%s)\n", problem.c_str(), kUsage);
  return presence::kExitUsage;
}

std::optional<double> parse_number(const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  presence::close_inherited_descriptors();
  const presence::StandardErrorRelay relay;  // finished on every return below
  int first = 1;
  std::optional<double> unplug_after, fps;
  for (; first < argc && std::string(argv[first]).rfind("--", 0) == 0; first += 2) {
    const std::string option = argv[first];
    const char* value = first + 1 < argc ? argv[first + 1] : "";
    const std::optional<double> number = parse_number(value);
    if (option == "--unplug-after") {
      if (!number || !(*number >= 0.0 && *number <= kLongestUnplugAfter))
        return usage_error("--unplug-after takes a number of seconds from 0 to 86400");
      unplug_after = number;
    } else if (option == "--fps") {
      if (!number || !(*number >= kLowestFps && *number <= kHighestFps))
        return usage_error("--fps takes a rate from 0.1 to 1000 frames a second");
      fps = number;
    } else {
      return usage_error("unknown option " + option);
    }
  }
  if (argc <= first) return usage_error("no video given");
  const std::string video = argv[first];
  // The detector's own arguments: the program name, then the camera index if given.
  char* detector_argv[] = {argv[0], argc > first + 1 ? argv[first + 1] : nullptr, nullptr};
  const int detector_argc = argc > first + 1 ? 2 : 1;

  presence::ProgramSetup setup;
  setup.program_name = "presence_replay";
  setup.program_dir = PD_PROGRAM_SOURCE_DIR;
  long frames = 0;
  std::string open_problem;
  setup.open_capture = [&](int) {
    auto capture = std::make_unique<ReplayCapture>(video, &frames, fps);
    if (unplug_after) capture->unplug_after(*unplug_after);
    open_problem = capture->open_problem();
    return capture;
  };
  // Said after the error line, as the camera's hint is: why the video did not open.
  setup.camera_hint = [&open_problem](int) { return open_problem; };
  setup.lock = presence::lock_process;  // locked as the detector is, after the resolution line
  // Reopened at its end: the one thing still read once locked (an image sequence: its directory).
  setup.readable_after_lock = {presence::path_exists(video) ? video : text::parent_directory(video)};
  const int status = presence::run_program(detector_argc, detector_argv, setup);
  // For benchmarks and hosts that measure: every delivered frame was processed.
  (void)std::fprintf(stderr, "presence_replay: delivered %ld frames\n", frames);
  return status;
}
