#!/usr/bin/env bash
# Runs the README's host example against presence_replay on a generated video.
set -euo pipefail
tools="$1"; images="$2"; root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
"$tools/make_demo_video" "$work/video.avi" "$images/astronaut.png" "$images/coffee.png" 2 2
output="$(TMPDIR="$work" python3 "$root/examples/host.py" "$tools/presence_replay" "$work/video.avi")"
echo "$output"
[ "$(grep -c '^face in view: ' <<<"$output")" -ge 5 ]
grep -q "'info': 'Presence detector exited'" <<<"$output"
[ ! -e "$work/presence_detector.stop" ]
