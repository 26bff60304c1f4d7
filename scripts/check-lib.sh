#!/usr/bin/env bash
# The scripts' shared helpers (scripts/lib.sh) where the build scripts' own checks do not reach
# them: a second caller of hold_lock waits for the first and gets its arguments whole, a folder
# is replaced in one step, and a file that fails its checksum is deleted with one message.
#   check-lib.sh
set -euo pipefail
lib="$(cd "$(dirname "$0")" && pwd)/lib.sh"
. "$lib"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT

# A script that takes the lock, notes its arguments, and holds the lock until released.
cat >"$work/locked.sh" <<EOF
set -euo pipefail
. "$lib"
hold_lock "$work/lock" "\$0" "\$@"
echo "\$1 start [\$2]" >>"$work/log"
[ "\$1" = first ] && while [ ! -e "$work/release" ]; do sleep 0.05; done
echo "\$1 end" >>"$work/log"
EOF
bash "$work/locked.sh" first "one argument" &
first=$!
while [ ! -s "$work/log" ]; do sleep 0.05; done
bash "$work/locked.sh" second "with  two spaces" &
second=$!
sleep 0.5  # time for the second caller to run ahead, were it not waiting
touch "$work/release"
wait "$first" "$second"
expected=$'first start [one argument]\nfirst end\nsecond start [with  two spaces]\nsecond end'
[ "$(cat "$work/log")" = "$expected" ] || die "the lock did not keep the callers apart: $(cat "$work/log")"

# A finished folder takes the place of the old one; nothing else stays beside it.
mkdir -p "$work/dest" "$work/new"
echo old >"$work/dest/file"
echo new >"$work/new/file"
move_into_place "$work/new" "$work/dest"
[ "$(cat "$work/dest/file")" = new ] || die "move_into_place kept the old folder"
[ ! -e "$work/new" ] && [ ! -e "$work/dest.previous" ] || die "move_into_place left a folder behind"

# Stamps match only word for word.
write_stamp "$work/stamp" $'recipe 1\narch x86_64'
stamp_matches "$work/stamp" $'recipe 1\narch x86_64' || die "a stamp does not match its own text"
! stamp_matches "$work/stamp" $'recipe 2\narch x86_64' || die "a stamp matches another recipe"
! stamp_matches "$work/none" "" || die "a missing stamp matches"

# A file with the pinned SHA-256 is kept; any other is deleted and ends the script.
model_sha256=9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4  # of the five bytes "model"
printf 'model' >"$work/good"
check_sha256 "$work/good" "$model_sha256" || die "the pinned file was refused"
[ -f "$work/good" ] || die "the pinned file was deleted"
printf 'other' >"$work/bad"
set +e
message="$( (check_sha256 "$work/bad" "$model_sha256" "Fetch it again") 2>&1)"
status=$?
set -e
[ "$status" -eq 1 ] || die "a file that fails its checksum gave status $status"
[ ! -e "$work/bad" ] || die "a file that fails its checksum was kept"
grep -q "^check-lib: bad has SHA-256 [0-9a-f]*, not the pinned [0-9a-f]*; it was deleted. Fetch it again$" <<<"$message" ||
  die "unexpected message: $message"
echo "check-lib: ok" >&2
