#!/usr/bin/env bash
# The XNNPACK build script's own decisions, without building anything: a prefix whose
# stamp matches the recipe is used as it is, and a changed recipe with a source that
# fails its checksum stops with a message, deletes the bad file and leaves the old
# prefix in place. The checksum is also tried for the other kind of sources (Debian's
# or GitHub's), which a build here does not use.
#   check-build-xnnpack.sh BUILT_PREFIX [BUILD_XNNPACK_ARGS...]
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/build-xnnpack.sh"
stamp="$1/.xnnpack-build-stamp"
shift
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/lib.sh"

mkdir -p "$work/p"
cp "$stamp" "$work/p/"
bash "$script" "$work/p" "$@" || die "a prefix with the recipe's stamp was not taken as it is"
[ "$(ls "$work")" = p ] || die "a current prefix still made $(ls "$work" | tr '\n' ' ')"

# refuses_corrupt_source PREFIX FILE ARGS...: FILE, put in PREFIX's downloads with other bytes,
# stops the build with the checksum's message and is deleted.
refuses_corrupt_source() {
  local prefix=$1 file=$2 message status
  shift 2
  mkdir -p "$prefix.work/download"
  echo "not XNNPACK" >"$prefix.work/download/$file"
  set +e
  message="$(bash "$script" "$prefix" "$@" 2>&1)"
  status=$?
  set -e
  [ "$status" -eq 1 ] || die "a corrupt $file gave status $status"
  grep -q "^build-xnnpack: $file has SHA-256 .*, not the pinned .*; it was deleted" <<<"$message" ||
    die "unexpected message: $message"
  [ ! -e "$prefix.work/download/$file" ] || die "the corrupt $file was kept"
}

echo "an older recipe" >>"$work/p/.xnnpack-build-stamp"
source_file="$(sed -n 's/^xnnpack [^ ]* \([^ ]*\) .*/\1/p' "$stamp")"
[ -n "$source_file" ] || die "the stamp names no XNNPACK source"
refuses_corrupt_source "$work/p" "$source_file" "$@"
[ -f "$work/p/.xnnpack-build-stamp" ] || die "the old prefix was removed"

# The other kind of sources, into a prefix of its own.
other_kind=github
if grep -q '^xnnpack [^ =]*/' "$stamp"; then other_kind=debian; fi
[ "$(uname -s)" = Linux ] || [ "$other_kind" = github ] || exit 0  # Debian's sources are for Linux
other_file="$(sed -n 's/^ *"xnnpack [^ ]* \([^ ]*\) [0-9a-f]*"$/\1/p' "$script" | grep -v -F "$source_file")"
if [ -z "$other_file" ] || [ "$(wc -l <<<"$other_file")" -ne 1 ]; then
  die "build-xnnpack.sh has no single $other_kind XNNPACK source"
fi
# The same arguments with the other --sources (before any "-- EXTRA_CMAKE_ARGS").
other_args=(--sources "$other_kind")
skip_value=false
for arg in "$@"; do
  if $skip_value; then skip_value=false; continue; fi
  if [ "$arg" = --sources ]; then skip_value=true; continue; fi
  other_args+=("$arg")
done
refuses_corrupt_source "$work/other" "$other_file" "${other_args[@]}"
[ ! -e "$work/other" ] || die "a build with a corrupt source left a prefix"
