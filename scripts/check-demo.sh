#!/usr/bin/env bash
# Runs make demo's script on a build: it must end well, show the protocol on
# standard output and print nothing on standard error.
set -euo pipefail
build="$1"; root="$(cd "$(dirname "$0")/.." && pwd)"
errors="$(mktemp)"; trap 'rm -f "$errors"' EXIT
output="$(DEMO_SECONDS="${DEMO_SECONDS:-3}" bash "$root/scripts/demo.sh" "$build" 2>"$errors")"
echo "$output"
if [ -s "$errors" ]; then
  echo "check-demo: the demo printed on standard error:" >&2
  cat "$errors" >&2
  exit 1
fi
grep -qx '{"info": "Camera resolution: 320x240"}' <<<"$output"
grep -qx '{"score": 100.0, "present": true}' <<<"$output"
grep -qx '{"info": "Presence detector exited"}' <<<"$output"
grep -qx '# exit status 0; .*' <<<"$output"
