#!/usr/bin/env bash
# Compiles the Swift host example and runs it against presence_replay on a generated video.
#   check-swift-host.sh TOOLS_DIR IMAGE_DIR    (TOOLS_DIR: a build's tools/, IMAGE_DIR: the test photographs)
set -euo pipefail
tools="$1"; images="$2"; root="$(cd "$(dirname "$0")/.." && pwd)"
command -v swiftc >/dev/null 2>&1 || { echo "check-swift-host: no swiftc on this machine" >&2; exit 1; }
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
swiftc -O "$root/examples/Host.swift" -o "$work/host"
"$tools/make_demo_video" "$work/video.avi" "$images/astronaut.png" "$images/coffee.png" 2 2
# The shared TMPDIR already holds the stop file's name, left there by someone else (a link into
# nowhere): a host that used it could never stop the detector.
ln -s "$work/nowhere/presence_detector.stop" "$work/presence_detector.stop"
status=0
output="$(TMPDIR="$work" "$work/host" "$tools/presence_replay" "$work/video.avi")" || status=$?
echo "$output"
fail() { echo "check-swift-host: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "the host exited with status $status"
[ "$(grep -c '^face in view: ' <<<"$output")" -ge 5 ] || fail "fewer than five score lines"
grep -qx 'info: Presence detector exited' <<<"$output" || fail "no exit line"
grep -qx 'stopped on request' <<<"$output" || fail "the exit status was not read as a stop"
[ "$(ls "$work")" = "$(printf 'host\npresence_detector.stop\nvideo.avi')" ] || fail "the private directory was left behind"
echo "check-swift-host: the Swift host ran the replay and stopped it"
