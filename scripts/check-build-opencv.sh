#!/usr/bin/env bash
# The OpenCV build script's own decisions, without building anything: a prefix whose
# stamp matches the recipe is used as it is, and a changed recipe with a source that
# fails its checksum stops with a message, deletes the bad file and leaves the old
# prefix in place.
#   check-build-opencv.sh BUILT_PREFIX [ARGS...]
# ARGS: the other arguments the build gave build-opencv.sh (--toolchain, --arch,
# -- CMAKE_ARGS...); they are part of the recipe, so the stamp matches only with them.
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/build-opencv.sh"
stamp="$1/.opencv-build-stamp"
shift
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/lib.sh"

# The recipe's own stamp: nothing to do, and nothing made beside the prefix.
mkdir -p "$work/p"
cp "$stamp" "$work/p/"
bash "$script" "$work/p" "$@" || die "a prefix with the recipe's stamp was not taken as it is"
[ "$(ls "$work")" = p ] || die "a current prefix still made $(ls "$work" | tr '\n' ' ')"

# Another recipe's stamp, and a corrupt source: one message, the file deleted, the prefix kept.
echo "an older recipe" >>"$work/p/.opencv-build-stamp"
source_file="$(sed -n 's/^source \([^ ]*\) .*/\1/p' "$stamp")"
mkdir -p "$work/p.work/download"
echo "not OpenCV" >"$work/p.work/download/$source_file"
set +e
message="$(bash "$script" "$work/p" "$@" 2>&1)"
status=$?
set -e
[ "$status" -eq 1 ] || die "a corrupt source gave status $status"
grep -q "^build-opencv: $source_file has SHA-256 .*, not the pinned .*; it was deleted" <<<"$message" ||
  die "unexpected message: $message"
[ ! -e "$work/p.work/download/$source_file" ] || die "the corrupt source was kept"
[ -f "$work/p/.opencv-build-stamp" ] || die "the old prefix was removed"
