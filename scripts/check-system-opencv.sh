#!/usr/bin/env bash
# The build against the system's shared OpenCV, kept from rotting: one end-to-end run
# of the replay on it, and detect_faces output on the test photographs byte-identical
# to the slim build's.
#   scripts/check-system-opencv.sh SYSTEM_BUILD_DIR SLIM_BUILD_DIR
set -euo pipefail
system_build="$1"
slim_build="$2"
"$system_build/tests/end_to_end_test" --gtest_brief=1 \
  --gtest_filter=EndToEnd.ReplayScoresFacesThenNoneAndStopsOnRequest

images=("$system_build"/test-images/*.png "$system_build"/test-images/*.jpg)
[ "${#images[@]}" -eq 6 ] || { echo "check-system-opencv: expected 6 photographs, found ${#images[@]}" >&2; exit 1; }
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
"$slim_build/tools/detect_faces" --min-confidence 0.05 "${images[@]}" >"$work/slim.jsonl" 2>/dev/null
"$system_build/tools/detect_faces" --min-confidence 0.05 "${images[@]}" >"$work/system.jsonl" 2>/dev/null
# Both must have seen the photographs: a line each, and faces found in them.
[ "$(grep -c '"score"' "$work/slim.jsonl")" -eq 6 ] ||
  { echo "check-system-opencv: the slim build did not find a face in every photograph" >&2; exit 1; }
if ! cmp -s "$work/slim.jsonl" "$work/system.jsonl"; then
  echo "check-system-opencv: detect_faces differs between the slim and the system OpenCV:" >&2
  diff "$work/slim.jsonl" "$work/system.jsonl" >&2 || true
  exit 1
fi
echo "check-system-opencv: detect_faces output identical on ${#images[@]} photographs"
