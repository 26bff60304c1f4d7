#!/usr/bin/env bash
# Puts together what the camera check's virtual machine boots, from pinned Debian 12 packages that
# are downloaded and unpacked, never installed: Debian's own kernel and the modules of vivid (the
# kernel's virtual camera), busybox, and v4l2-ctl with its two libraries. The machine's own packages
# and apt configuration stay as they are.
#
#   scripts/fetch-camera-vm.sh [DIR]
#
# DIR defaults to $PD_DEPS_DIR/camera-vm (PD_DEPS_DIR: .deps in the checkout). It holds vmlinuz,
# modules/ (in load order, listed in modules/order), bin/busybox, bin/v4l2-ctl and lib/. A DIR whose
# stamp matches the pins below is used as it is; any other is made anew.
#
# Each pin is "PACKAGE VERSION SHA-256" and can be overridden by its variable, for when Debian has
# replaced a version (security updates replace the kernel): PD_VM_KERNEL, PD_VM_BUSYBOX,
# PD_VM_V4L_UTILS, PD_VM_LIBV4L, PD_VM_LIBV4LCONVERT.
set -euo pipefail

checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$checkout/scripts/lib.sh"
dest=${1:-${PD_DEPS_DIR:-$checkout/.deps}/camera-vm}
mkdir -p "$(dirname "$dest")"
dest=$(cd "$(dirname "$dest")" && pwd)/$(basename "$dest")

kernel=${PD_VM_KERNEL:-"linux-image-6.1.0-59-amd64 6.1.195-1 4bd81d4e0e2e02b8c8e2f25ba9bbc63aa1636d6fb878752d471ce0a490c0bdbb"}
busybox=${PD_VM_BUSYBOX:-"busybox-static 1:1.35.0-4+deb12u1+b1 3d3fdbe91d4660c873e14b092c213fe81c1da6362daa236eb25d0171eb108744"}
v4l_utils=${PD_VM_V4L_UTILS:-"v4l-utils 1.22.1-5+b2 c881ac7c5af734c9e21ea140c600b582a186fc49fa85fd7df12474648f7f7afa"}
libv4l=${PD_VM_LIBV4L:-"libv4l-0 1.22.1-5+b2 f840bf38f6fb344a46488381f0f6a28d46420038f622d1f4e37cb431efbd7430"}
libv4lconvert=${PD_VM_LIBV4LCONVERT:-"libv4lconvert0 1.22.1-5+b2 5a40b657b9e3eb779122dac4a8040ea7a15ba0dfd6fa91afc3507e770b916616"}
pins=("PD_VM_KERNEL $kernel" "PD_VM_BUSYBOX $busybox" "PD_VM_V4L_UTILS $v4l_utils" "PD_VM_LIBV4L $libv4l"
  "PD_VM_LIBV4LCONVERT $libv4lconvert")

# vivid and the modules it needs, each after those it depends on (their .modinfo's depends=).
modules=(mc videodev videobuf2-common videobuf2-v4l2 rc-core cec v4l2-dv-timings v4l2-tpg videobuf2-memops
  videobuf2-dma-contig videobuf2-vmalloc vivid)

stamp_text=$(printf '%s\n' "recipe 1" "${pins[@]}")
stamp=$dest/.camera-vm-stamp
stamp_matches "$stamp" "$stamp_text" && exit 0

[ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] || die "the camera check's machine is x86-64; this is $(uname -s) $(uname -m)"
command -v apt-get >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1 || die "needs apt-get and dpkg-deb (Debian)"

# One caller at a time; the others wait, then find the stamp.
hold_lock "$dest.lock" "$0" "$@"
stamp_matches "$stamp" "$stamp_text" && exit 0

work=$dest.work
rm -rf "$work"
mkdir -p "$work/debs" "$work/unpacked"
log=$work/apt.log
# The machine's own Debian entries (the kernel comes from the security archive), read and copied.
private_apt "$work/apt"
copy_machine_sources "$work/apt"
apt-get "${apt_options[@]}" -qq update >"$log" 2>&1 ||
  die "apt-get update failed for the private configuration in $work/apt (see $log)"

for pin in "${pins[@]}"; do
  read -r variable name version _ <<<"$pin"
  apt-cache "${apt_options[@]}" madison "$name" 2>/dev/null | awk -F'|' -v v="$version" '{ gsub(/ /, "", $2) } $2 == v { found = 1 } END { exit !found }' ||
    die "$name $version is no longer in the archive; set $variable=\"$name VERSION SHA-256\" to a version it has" \
      "(apt-cache policy $name), or update the pin in this script"
  (cd "$work/debs" && apt-get "${apt_options[@]}" -qq download "$name=$version") >>"$log" 2>&1 ||
    die "could not download $name $version (see $log)"
done

for pin in "${pins[@]}"; do
  read -r variable name _ sum <<<"$pin"
  deb=$(ls "$work/debs/${name}_"*.deb)
  check_sha256 "$deb" "$sum" "Set $variable to another pin, or update it here"
done

# Only the files the machine uses: the kernel's package alone unpacks to 400 MB.
unpacked=$work/unpacked
read -r kernel_name _ <<<"$kernel"
dpkg-deb --fsys-tarfile "$work/debs/${kernel_name}_"*.deb |
  tar -x -C "$unpacked" --wildcards './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/media/*'
for pin in "$busybox" "$v4l_utils" "$libv4l" "$libv4lconvert"; do
  read -r name _ <<<"$pin"
  dpkg-deb -x "$work/debs/${name}_"*.deb "$unpacked"
done

root=$work/root
mkdir -p "$root/modules" "$root/bin" "$root/lib"
cp "$unpacked"/boot/vmlinuz-* "$root/vmlinuz"
for module in "${modules[@]}"; do
  file=$(find "$unpacked/lib/modules" -name "$module.ko" -o -name "$module.ko.xz" | head -n 1)
  [ -n "$file" ] || die "the kernel package has no module $module"
  case "$file" in
    *.xz) xz -dc "$file" >"$root/modules/$module.ko" ;;
    *) cp "$file" "$root/modules/$module.ko" ;;
  esac
  echo "$module" >>"$root/modules/order"
done
cp "$unpacked/bin/busybox" "$unpacked/usr/bin/v4l2-ctl" "$root/bin/"
cp -L "$unpacked/usr/lib/x86_64-linux-gnu/libv4l2.so.0" "$unpacked/usr/lib/x86_64-linux-gnu/libv4lconvert.so.0" \
  "$root/lib/"
write_stamp "$root/.camera-vm-stamp" "$stamp_text"
move_into_place "$root" "$dest"
rm -rf "$work"
echo "fetch-camera-vm: the camera check's machine in $dest" >&2
