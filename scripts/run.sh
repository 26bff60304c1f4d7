#!/usr/bin/env bash
# make run: the detector on one camera, as built in BUILD_DIR. When the camera does not open, the
# detector's own lines come first (its error line, and on standard error what it found), then
# what to try next: the replay, which needs no camera, and the camera checks. Exits with the
# detector's status.
#   run.sh BUILD_DIR [CAMERA]
set -uo pipefail
build="${1:?usage: run.sh BUILD_DIR [CAMERA]}"; camera="${2:-0}"
program="$build/src/presence_detector/presence_detector"
echo "$program $camera"
status=0
"$program" "$camera" || status=$?
if [ "$status" -eq 1 ]; then
  {
    echo "make run: the detector ended with status 1: no model, or camera $camera did not open (its lines above say which)."
    if [ "$(uname -s)" = Darwin ]; then
      echo "make run: on a first run macOS asks for camera access for this terminal, and the open fails before the" \
        "answer: allow it (System Settings, Privacy & Security, Camera) and run make run again."
    else
      echo "make run: another camera: make run CAMERA=N; the camera path on a real V4L2 driver, in a small VM:" \
        "make camera-check."
    fi
    echo "make run: without a camera: make demo, or $build/tools/presence_replay VIDEO (an MJPG AVI or an image" \
      "sequence, replayed as camera 0)."
  } >&2
fi
exit "$status"
