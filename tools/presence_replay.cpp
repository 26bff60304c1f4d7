// presence_replay VIDEO [camera_index]: the presence detector, start-up and
// sampling loop alike, with the camera replaced by a video file or image
// sequence (e.g. frames/%04d.png) that loops until the host stops it.

#include <cstdio>
#include <memory>

#include "process_lock.h"
#include "program.h"
#include "replay_capture.h"

int main(int argc, char** argv) {
  presence::close_inherited_descriptors();
  if (argc < 2) {
    std::fprintf(stderr, "presence_replay: no video given (usage: presence_replay VIDEO [camera_index])\n");
    return presence::kExitUsage;
  }
  const std::string video = argv[1];
  // The detector's own arguments: the program name, then the camera index if given.
  char* detector_argv[] = {argv[0], argc > 2 ? argv[2] : nullptr, nullptr};
  const int detector_argc = argc > 2 ? 2 : 1;

  presence::ProgramSetup setup;
  setup.program_name = "presence_replay";
  setup.program_dir = PD_PROGRAM_SOURCE_DIR;
  long frames = 0;
  setup.open_capture = [&](int) {
    auto capture = std::make_unique<ReplayCapture>(video, &frames);
    if (!capture->isOpened())
      std::fprintf(stderr, "presence_replay: cannot read %s; this build reads %s\n", video.c_str(),
                   readable_video_kinds().c_str());
    return capture;
  };
  setup.lock = presence::lock_process;  // locked as the detector is, after the resolution line
  const int status = presence::run_program(detector_argc, detector_argv, setup);
  // For benchmarks and hosts that measure: every delivered frame was processed.
  std::fprintf(stderr, "presence_replay: delivered %ld frames\n", frames);
  return status;
}
