#!/usr/bin/env bash
# Shows the whole protocol once without a camera: presence_replay on a video of
# a face and then none, stopped after about ten seconds through the stop file.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
demo="$build/demo"
mkdir -p "$demo"
"$root/scripts/fetch-test-images.sh" "$build/test-images"
"$build/tools/make_demo_video" "$demo/faces-then-none.avi" "$build/test-images/astronaut.png" \
  "$build/test-images/coffee.png" 3 3
export TMPDIR="$demo"
rm -f "$demo/presence_detector.stop"
echo "# presence_replay $demo/faces-then-none.avi  (status lines follow)" >&2
"$build/tools/presence_replay" "$demo/faces-then-none.avi" 2>/dev/null &
detector=$!
sleep 10
echo "# creating $demo/presence_detector.stop" >&2
touch "$demo/presence_detector.stop"
set +e
wait "$detector"
status=$?
set -e
echo "# exit status $status" >&2
