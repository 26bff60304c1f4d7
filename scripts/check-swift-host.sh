#!/usr/bin/env bash
# Compiles the Swift host example in Swift 6 language mode (and type-checks it in mode 5), then
# runs tests/host_examples_test.py with it, as make test runs the Python and Node hosts: against
# presence_replay through a stop, a lost camera, a bad model, a host whose output closes, a replay
# that runs slow, one that freezes (SIGSTOP), and a stand-in that only SIGKILL ends.
#   check-swift-host.sh TOOLS_DIR IMAGE_DIR    (TOOLS_DIR: a build's tools/, IMAGE_DIR: the test photographs)
set -euo pipefail
tools="$1"; images="$2"; root="$(cd "$(dirname "$0")/.." && pwd)"
command -v swiftc >/dev/null 2>&1 || { echo "check-swift-host: no swiftc on this machine" >&2; exit 1; }
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
swiftc -swift-version 5 -typecheck "$root/examples/Host.swift"
swiftc -swift-version 6 -O "$root/examples/Host.swift" -o "$work/host"
python3 "$root/tests/host_examples_test.py" "$tools" "$images" "$work/host"
echo "check-swift-host: the Swift host (Swift 6 mode) passed the host example tests"
