#!/usr/bin/env bash
# Compiles the Swift host example in Swift 6 language mode (and type-checks it in mode 5), then
# runs it against presence_replay on a generated video: once to a stop, once frozen (SIGSTOP of
# the detector's process group), which its watchdog must find and its stop sequence end.
#   check-swift-host.sh TOOLS_DIR IMAGE_DIR    (TOOLS_DIR: a build's tools/, IMAGE_DIR: the test photographs)
set -euo pipefail
tools="$1"; images="$2"; root="$(cd "$(dirname "$0")/.." && pwd)"
command -v swiftc >/dev/null 2>&1 || { echo "check-swift-host: no swiftc on this machine" >&2; exit 1; }
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
swiftc -swift-version 5 -typecheck "$root/examples/Host.swift"
swiftc -swift-version 6 -O "$root/examples/Host.swift" -o "$work/host"
"$tools/make_demo_video" "$work/video.avi" "$images/astronaut.png" "$images/coffee.png" 2 2
# The shared TMPDIR already holds the stop file's name, left there by someone else (a link into
# nowhere): a host that used it could never stop the detector.
ln -s "$work/nowhere/presence_detector.stop" "$work/presence_detector.stop"
fail() { echo "check-swift-host: $*" >&2; exit 1; }

status=0
output="$(TMPDIR="$work" "$work/host" "$tools/presence_replay" "$work/video.avi")" || status=$?
echo "$output"
[ "$status" -eq 0 ] || fail "the host exited with status $status"
[ "$(grep -c '^face in view: ' <<<"$output")" -ge 5 ] || fail "fewer than five score lines"
grep -qx 'face in view: yes (100% of frames)' <<<"$output" || fail "a score not written as the other examples write it"
grep -qx 'info: Presence detector exited' <<<"$output" || fail "no exit line"
grep -qx 'stopped on request' <<<"$output" || fail "the exit status was not read as a stop"
[ "$(ls "$work")" = "$(printf 'host\npresence_detector.stop\nvideo.avi')" ] || fail "the private directory was left behind"

# Frozen after its first score line: found by the watchdog 10 s on, ended by SIGCONT and SIGTERM
# (no SIGKILL), started again, and that run stops as the first one did.
TMPDIR="$work" "$work/host" "$tools/presence_replay" "$work/video.avi" >"$work/frozen.out" &
host=$!
for _ in $(seq 100); do grep -q '^face in view: ' "$work/frozen.out" && break; sleep 0.1; done
detector="$(sed -n 's/^started detector, pid //p' "$work/frozen.out" | head -n 1)"
[ -n "$detector" ] || fail "no detector pid"
kill -STOP -- "-$detector"
status=0
wait "$host" || status=$?
output="$(cat "$work/frozen.out")"; rm "$work/frozen.out"
echo "$output"
[ "$status" -eq 0 ] || fail "the frozen run's host exited with status $status"
grep -qx 'watchdog: no line for 10 s, the detector is stuck' <<<"$output" || fail "the watchdog did not fire"
grep -qx 'stopping: no exit 2 s after the stop file, sending SIGCONT and SIGTERM' <<<"$output" ||
  fail "no SIGCONT and SIGTERM"
! grep -q 'SIGKILL' <<<"$output" || fail "the frozen detector needed SIGKILL"
grep -q '^stuck, stopped by the watchdog' <<<"$output" || fail "the end was not read as stuck"
grep -qx 'restart 1 of 3 in 1 s' <<<"$output" || fail "not started again"
[ "$(ls "$work")" = "$(printf 'host\npresence_detector.stop\nvideo.avi')" ] || fail "the private directory was left behind"
echo "check-swift-host: the Swift host (Swift 6 mode) ran the replay, stopped it, and found and ended a frozen one"
