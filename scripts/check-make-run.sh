#!/usr/bin/env bash
# make run on a machine without a camera, with a build tree's program (the build step itself not
# remade): the detector's own error line, then the hint as the last line, no make noise, and a
# status that is not 0. Skipped (77) where the camera opens.
#   check-make-run.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"; root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
touch "$work/presence_detector.stop"  # should the camera open, the run ends at once
status=0
# As a user types it, not as a make of the caller's (whose flags and level would be passed on).
TMPDIR="$work" OPENCV_AVFOUNDATION_SKIP_AUTH=1 env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
  make -C "$root" --no-print-directory -o build run \
  BUILD_DIR="$build" >"$work/out" 2>"$work/err" || status=$?
cat "$work/out"; cat "$work/err" >&2
fail() { echo "check-make-run: $*" >&2; exit 1; }
if grep -qx '{"info": "Camera 0 opened successfully"}' "$work/out"; then
  echo "check-make-run: camera 0 opened here; skipped" >&2
  exit 77
fi
[ "$status" -ne 0 ] || fail "make run ended with status 0"
[ "$(tail -n 1 "$work/out")" = '{"error": "Could not open camera 0"}' ] || fail "the detector's error line is not the last status line"
! grep -q '^make' "$work/out" || fail "make wrote on standard output"
! grep -Eq '^make(\[[0-9]+\])?: ' "$work/err" || fail "make's own message on standard error"
grep -q '^presence_detector: ' "$work/err" || fail "no line of the detector's own"
case "$(tail -n 1 "$work/err")" in
  "make run: without a camera: make demo, or $build/tools/presence_replay VIDEO"*) ;;
  *) fail "the hint is not the last line" ;;
esac
