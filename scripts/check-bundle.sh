#!/usr/bin/env bash
# Installs the bundle from a build tree into a temporary prefix and checks that
# the bundled program finds the bundled model, both there and after the bundle
# is moved into a folder whose name holds a backslash and a space, a quote and
# non-ASCII characters.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="$1"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/dist" >/dev/null

check_bundle() {
  local app="$1/PresenceDetector.app/Contents"
  [ -x "$app/MacOS/presence_detector" ]
  [ -f "$app/Resources/$pd_model_path" ]
  # A stop request waits in advance, so the run ends either way: at the camera when it
  # does not open, at the first stop test when it does. (The variable keeps OpenCV on
  # macOS from asking for camera permission.)
  touch "$work/presence_detector.stop"
  local output status
  set +e
  output="$(TMPDIR="$work" OPENCV_AVFOUNDATION_SKIP_AUTH=1 "$app/MacOS/presence_detector" 2>/dev/null)"
  status=$?
  set -e
  echo "$output"
  # The status line carries the path as a JSON string: backslashes and quotes escaped.
  local model_path
  model_path="$(cd "$app" && pwd -P)/Resources/$pd_model_path"
  model_path="$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' <<<"$model_path")"
  [ "$(sed -n 2p <<<"$output")" = "{\"info\": \"Model path: $model_path\"}" ]
  case "$(sed -n 3p <<<"$output")" in
    '{"error": "Could not open camera 0"}') [ "$status" -eq 1 ] ;;
    '{"info": "Camera 0 opened successfully"}')
      [ "$status" -eq 0 ] && [ "$(tail -n 1 <<<"$output")" = '{"info": "Presence detector exited"}' ] ;;
    *) echo "check-bundle: unexpected third line" >&2; exit 1 ;;
  esac
}

check_bundle "$work/dist"
odd="$work/odd \\ \"näme ✓"
mkdir "$odd"
mv "$work/dist" "$odd/dist"
check_bundle "$odd/dist"
