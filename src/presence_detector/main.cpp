// presence_detector [camera_index]: watches one camera and reports, about once
// a second, whether a face is in view, as JSON status lines on standard output.

#include "presence/camera_hint.h"
#include "presence/descriptors.h"
#include "presence/process_lock.h"
#include "presence/program.h"
#include "presence/stderr_relay.h"

int main(int argc, char** argv) {
  presence::close_inherited_descriptors();   // before anything of ours is open
  const presence::StandardErrorRelay relay;  // before anything writes to fd 2; finished at the end
  presence::ProgramSetup setup;
  setup.program_dir = PD_PROGRAM_SOURCE_DIR;  // where this file lies: the development layout's anchor
  setup.open_capture = presence::open_camera;
  setup.camera_hint = [](int camera_index) { return presence::camera_open_hint(camera_index); };
  setup.lock = presence::lock_process;
  return presence::run_program(argc, argv, setup);
}
