#!/usr/bin/env bash
# Shows the whole protocol once without a camera: presence_replay on a video of
# a face and then none, stopped after about ten seconds (DEMO_SECONDS) through
# the stop file. The status lines, the narration and then the replay's standard
# error (kept in BUILD/demo/replay.stderr) go to standard output, so that
# standard error carries only a failure of the demo itself. Fails unless the
# detector exits with status 0.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
seconds="${DEMO_SECONDS:-10}"
root="$(cd "$(dirname "$0")/.." && pwd)"
demo="$build/demo"
mkdir -p "$demo"
"$root/scripts/fetch-test-images.sh" "$build/test-images"
"$build/tools/make_demo_video" "$demo/faces-then-none.avi" "$build/test-images/astronaut.png" \
  "$build/test-images/coffee.png" 3 3
export TMPDIR="$demo"
rm -f "$demo/presence_detector.stop"
echo "# presence_replay $demo/faces-then-none.avi  (status lines follow)"
"$build/tools/presence_replay" "$demo/faces-then-none.avi" 2>"$demo/replay.stderr" &
detector=$!
sleep "$seconds"
echo "# creating $demo/presence_detector.stop"
touch "$demo/presence_detector.stop"
set +e
wait "$detector"
status=$?
set -e
echo "# exit status $status; the replay's standard error ($demo/replay.stderr):"
sed 's/^/#   /' "$demo/replay.stderr"
[ "$status" -eq 0 ]
