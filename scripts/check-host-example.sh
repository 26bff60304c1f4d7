#!/usr/bin/env bash
# Runs the README's host example against presence_replay on a generated video.
set -euo pipefail
tools="$1"; images="$2"; root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
"$tools/make_demo_video" "$work/video.avi" "$images/astronaut.png" "$images/coffee.png" 2 2
# The shared TMPDIR already holds the stop file's name, left there by someone
# else (a link into nowhere): a host that used it could never stop the detector.
ln -s "$work/nowhere/presence_detector.stop" "$work/presence_detector.stop"
output="$(TMPDIR="$work" python3 "$root/examples/host.py" "$tools/presence_replay" "$work/video.avi")"
echo "$output"
[ "$(grep -c '^face in view: ' <<<"$output")" -ge 5 ]
grep -q "'info': 'Presence detector exited'" <<<"$output"
[ "$(ls "$work")" = "$(printf 'presence_detector.stop\nvideo.avi')" ]  # the private directory is gone
