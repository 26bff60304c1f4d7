#!/usr/bin/env bash
# The XNNPACK build script's own decisions, without building anything: a prefix whose
# stamp matches the recipe is used as it is, and a changed recipe with a source that
# fails its checksum stops with a message, deletes the bad file and leaves the old
# prefix in place.
#   check-build-xnnpack.sh BUILT_PREFIX [--arch ARCH]
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/build-xnnpack.sh"
stamp="$1/.xnnpack-build-stamp"
shift
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/lib.sh"

mkdir -p "$work/p"
cp "$stamp" "$work/p/"
bash "$script" "$@" "$work/p" || die "a prefix with the recipe's stamp was not taken as it is"
[ "$(ls "$work")" = p ] || die "a current prefix still made $(ls "$work" | tr '\n' ' ')"

echo "an older recipe" >>"$work/p/.xnnpack-build-stamp"
source_file="$(sed -n 's/^xnnpack [^ ]* \([^ ]*\) .*/\1/p' "$stamp")"
[ -n "$source_file" ] || die "the stamp names no XNNPACK source"
mkdir -p "$work/p.work/download"
echo "not XNNPACK" >"$work/p.work/download/$source_file"
set +e
message="$(bash "$script" "$@" "$work/p" 2>&1)"
status=$?
set -e
[ "$status" -eq 1 ] || die "a corrupt source gave status $status"
grep -q "^build-xnnpack: $source_file has SHA-256 .*, not the pinned .*; it was deleted" <<<"$message" ||
  die "unexpected message: $message"
[ ! -e "$work/p.work/download/$source_file" ] || die "the corrupt source was kept"
[ -f "$work/p/.xnnpack-build-stamp" ] || die "the old prefix was removed"
