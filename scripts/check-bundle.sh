#!/usr/bin/env bash
# Installs the bundle from a build tree into a temporary prefix and checks that
# the bundled program finds the bundled model.
set -euo pipefail
build="$1"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/dist" >/dev/null
app="$work/dist/PresenceDetector.app/Contents"
[ -x "$app/MacOS/presence_detector" ]
[ -f "$app/Resources/mediapipe/models/blaze_face_short_range.tflite" ]
set +e
output="$(TMPDIR="$work" "$app/MacOS/presence_detector" 2>/dev/null)"
status=$?
set -e
echo "$output"
model_line="{\"info\": \"Model path: $(cd "$app" && pwd -P)/Resources/mediapipe/models/blaze_face_short_range.tflite\"}"
[ "$(sed -n 2p <<<"$output")" = "$model_line" ]
# Past the model: without a camera the run ends at the camera, with a camera it would sample.
if [ ! -e /dev/video0 ]; then
  [ "$(sed -n 3p <<<"$output")" = '{"error": "Could not open camera 0"}' ]
  [ "$status" -eq 1 ]
fi
