#!/usr/bin/env bash
# The detector on a real V4L2 driver: a small virtual machine boots Debian's own kernel, loads
# vivid (the kernel's virtual camera) and runs the locked detector of both builds through the
# cases of scripts/camera-check-init.sh, one result line a case on its console. This script puts
# the machine together, boots it, prints the result lines and fails when one failed or is missing.
#
#   scripts/camera-check.sh RELEASE_BUILD_DIR SANITIZER_BUILD_DIR
#
# The machine's packages come from scripts/fetch-camera-vm.sh into $PD_DEPS_DIR/camera-vm (or
# PD_CAMERA_VM_DIR), the photographs from scripts/fetch-test-images.sh. The initramfs and the
# console log are left in RELEASE_BUILD_DIR/camera-check.
#   PD_CAMERA_CHECK_ACCEL=kvm|tcg  skips the probe and uses this accelerator
#   PD_CAMERA_CHECK_PARALLEL=no    runs the builds one after the other, not side by side
set -euo pipefail

checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$checkout/scripts/lib.sh"
release=$(cd "${1:?usage: camera-check.sh RELEASE_BUILD_DIR SANITIZER_BUILD_DIR}" && pwd)
sanitizer=$(cd "${2:?usage: camera-check.sh RELEASE_BUILD_DIR SANITIZER_BUILD_DIR}" && pwd)
vm=${PD_CAMERA_VM_DIR:-${PD_DEPS_DIR:-$checkout/.deps}/camera-vm}
work=$release/camera-check

# The status of a run that lost its camera (unplugged, or silent for 5 s).
camera_lost_status=74

command -v qemu-system-x86_64 >/dev/null 2>&1 || die "needs qemu-system-x86_64 (scripts/install-deps.sh --camera-check)"
command -v strace >/dev/null 2>&1 || die "needs strace (scripts/install-deps.sh --tests)"
bash "$checkout/scripts/fetch-camera-vm.sh" "$vm"
bash "$checkout/scripts/fetch-test-images.sh" "$sanitizer/test-images"
for program in "$release/src/presence_detector/presence_detector" "$sanitizer/src/presence_detector/presence_detector" \
  "$release/tools/raw_frame"; do
  [ -x "$program" ] || die "$program is not built"
done
model=$checkout/$pd_model_path
[ -f "$model" ] || die "no model at $model (it is fetched by the build)"

# ---- the initramfs
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,lib/x86_64-linux-gnu,lib64,modules,tmp,proc,sys,dev,pd/release,pd/sanitizer}
cp "$vm/bin/busybox" "$vm/bin/v4l2-ctl" "$(command -v strace)" "$root/bin/"
cp "$vm/modules/"* "$root/modules/"
cp "$vm/lib/"* "$root/lib/x86_64-linux-gnu/"
cp "$release/src/presence_detector/presence_detector" "$root/pd/release/"
cp "$sanitizer/src/presence_detector/presence_detector" "$root/pd/sanitizer/"
cp "$checkout/tests/locked-run.supp" "$root/pd/"
# The development layout finds the model from the source directory the build names.
mkdir -p "$root$checkout/src/presence_detector" "$root$checkout/$(dirname "$pd_model_path")"
cp "$model" "$root$checkout/$(dirname "$pd_model_path")/"

# A shell ignores SIGINT in the commands it starts in the background, and the detector keeps
# an ignored SIGINT ignored: the machine starts each run through this, as a host would.
printf '%s\n' '#include <signal.h>' '#include <unistd.h>' \
  'int main(int argc, char** argv) { (void)argc; signal(SIGINT, SIG_DFL); signal(SIGQUIT, SIG_DFL);' \
  '  execvp(argv[1], argv + 1); return 127; }' >"$work/default-signals.c"
cc -O2 -o "$root/bin/default-signals" "$work/default-signals.c"

# The host's libraries of every program (Debian 12 on both sides), the machine's libv4l beside them.
for program in "$root/bin/v4l2-ctl" "$root/bin/strace" "$root/bin/default-signals" "$root"/pd/*/presence_detector; do
  LD_LIBRARY_PATH=$vm/lib ldd "$program" | awk '/=> \// { print $3 }'
done | sort -u | while read -r library; do
  case "$library" in
    "$vm"/*) ;;
    *) cp -L "$library" "$root/lib/x86_64-linux-gnu/" ;;
  esac
done
cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"

"$release/tools/raw_frame" "$sanitizer/test-images/astronaut.png" 640 480 "$root/pd/face.raw" 2>/dev/null
"$release/tools/raw_frame" "$sanitizer/test-images/coffee.png" 640 480 "$root/pd/empty.raw" 2>/dev/null

cat >"$root/check.conf" <<EOF
BUILDS="release sanitizer"
BIN_release=/pd/release/presence_detector
ENV_release=""
BIN_sanitizer=/pd/sanitizer/presence_detector
ENV_sanitizer="ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=suppressions=/pd/locked-run.supp"
PARALLEL=${PD_CAMERA_CHECK_PARALLEL:-yes}
CAMERA_LOST_STATUS=$camera_lost_status
FACE_FRAME=/pd/face.raw
EMPTY_FRAME=/pd/empty.raw
EOF
cp "$checkout/scripts/camera-check-init.sh" "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | "$vm/bin/busybox" cpio -o -H newc 2>/dev/null | gzip -1 >"$work/initrd.gz")

# ---- the machine
# An oops (vivid's, say) panics, and a panic ends qemu at once.
qemu=(qemu-system-x86_64 -cpu max -smp 2 -m 1024 -nographic -no-reboot -kernel "$vm/vmlinuz" -initrd "$work/initrd.gz")
append="console=ttyS0 quiet panic=-1 oops=panic"

# KVM only when it boots the kernel quickly: some hosts' /dev/kvm (a page-table-based KVM in a
# container, say) runs a stock kernel so slowly that TCG is faster.
accel=${PD_CAMERA_CHECK_ACCEL:-}
if [ -z "$accel" ]; then
  accel=tcg
  if [ -w /dev/kvm ] &&
    timeout 8 "${qemu[@]}" -accel kvm -append "$append camera_check_probe" </dev/null 2>/dev/null |
    tr -d '\r' | grep -q 'camera-check: probe'; then
    accel=kvm
  fi
fi
case "$accel" in
  kvm) qemu+=(-accel kvm) ;;
  tcg) qemu+=(-accel "tcg,thread=multi") ;;
  *) die "PD_CAMERA_CHECK_ACCEL is $accel, not kvm or tcg" ;;
esac

console=$work/console.log
echo "camera-check: booting the machine ($accel)" >&2
started=$(date +%s)
status=0
timeout 600 "${qemu[@]}" -append "$append" </dev/null >"$console" 2>&1 || status=$?
[ "$status" -eq 0 ] || echo "camera-check: qemu ended with status $status" >&2
# The firmware clears the screen with escape codes; the kernel is quiet.
results=$(tr -d '\r' <"$console" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1bc//g' | grep '^camera-check: ' || true)
[ -n "$results" ] && printf '%s\n' "$results"
echo "camera-check: $(($(date +%s) - started)) s in the machine; its console: $console" >&2

cases=$(sed -n 's/^CASES="\(.*\)"$/\1/p' "$checkout/scripts/camera-check-init.sh" | wc -w)
passed=$(grep -c '^camera-check: [a-z]* [a-z_]* pass: ' <<<"$results" || true)
if grep -q '^camera-check: .*FAIL' <<<"$results" || ! grep -q '^camera-check: done$' <<<"$results" ||
  [ "$passed" -ne $((cases * 2)) ]; then
  die "failed: $passed of $((cases * 2)) cases passed (see $console)"
fi
echo "camera-check: all $passed cases passed" >&2
