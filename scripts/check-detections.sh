#!/usr/bin/env bash
# detect_faces on the six test photographs must write, byte for byte, what the x86-64 build
# wrote (tests/detect_faces_x86_64.jsonl): on x86-64 this keeps the record current, on any
# other processor (an Apple arm64 Mac, say) it shows that the engine gives the same bits there.
#   check-detections.sh DETECT_FACES IMAGE_DIR
set -euo pipefail
detect_faces=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
images=$2
expected="$(cd "$(dirname "$0")/.." && pwd)/tests/detect_faces_x86_64.jsonl"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
# Relative names, so that the lines do not depend on where the photographs lie.
(cd "$images" && "$detect_faces" --min-confidence 0.05 \
  astronaut.png camera.png chelsea.png coffee.png motorcycle_left.png rocket.jpg) >"$work/output.jsonl"
if ! cmp -s "$expected" "$work/output.jsonl"; then
  diff <(tr '{' '\n' <"$expected") <(tr '{' '\n' <"$work/output.jsonl") >&2 || true
  echo "check-detections: detect_faces on $(uname -m) wrote other bytes than the x86-64 record $expected" >&2
  exit 1
fi
echo "check-detections: $(wc -c <"$expected") bytes of detections on $(uname -m), the same as on x86-64"
