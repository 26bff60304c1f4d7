#!/usr/bin/env bash
# Puts together the libraries an arm64 (aarch64) Linux build of the detector links that the
# cross compiler does not bring: Debian 12's arm64 packages of XNNPACK and what it needs, the
# image codecs' libraries, seccomp, GoogleTest and flatbuffers' headers. They are downloaded
# with a private apt configuration and unpacked, never installed: the machine's own packages
# and apt configuration stay as they are.
#
#   scripts/fetch-arm64-sysroot.sh [DIR]
#
# DIR defaults to $PD_DEPS_DIR/arm64-sysroot (PD_DEPS_DIR: .deps in the checkout). Beside the
# unpacked packages it holds toolchain.cmake (CMake's toolchain file for the cross build) and
# emulator (runs an arm64 program under qemu-user with these libraries). A DIR whose stamp
# matches the pins below is used as it is; any other is made anew.
set -euo pipefail

checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$checkout/scripts/lib.sh"
dest=${1:-${PD_DEPS_DIR:-$checkout/.deps}/arm64-sysroot}
mkdir -p "$(dirname "$dest")"
dest=$(cd "$(dirname "$dest")" && pwd)/$(basename "$dest")

# package version SHA-256 of the arm64 .deb
packages=(
  "libxnnpack0 0.0~git20220216.ae108ef-2 18775e6618ef6464f36c051af45e22d32ffb26eca1afe95d4a6f35ef7d778652"
  "libxnnpack-dev 0.0~git20220216.ae108ef-2 c813815cdc04317d1eb0e4e88f59fa44ca3dcbb6145de382f46cb11423273e49"
  "libpthreadpool0 0.0~git20210507.1787867-1 bd6fd52b358466c04597952accee6bfd43a39cdd80ee464387c587edfc0fe143"
  "libpthreadpool-dev 0.0~git20210507.1787867-1 b3265050dca46e6bd43ccac99201f99f245f29ad806bc5531fd9ddb475e9243c"
  "libcpuinfo0 0.0~git20220617.082deff-1+deb12u1 4f759cbfc4aae5c8aab69d5a486a0eb9537d0d25de7e60026493974f8490a409"
  "zlib1g 1:1.2.13.dfsg-1+deb12u1 61477d8059daf1765683a73099cc17941e1970acb520fd238646dedf99eb16f6"
  "zlib1g-dev 1:1.2.13.dfsg-1+deb12u1 d86143f08aa173aecd262358e9710a071f95b78ba0dd84971c25ebff39f78e05"
  "libpng16-16 1.6.39-2+deb12u6 9fa66d01197efe73f44ed566a3bffbb476675826326e9c32ffa80b29495de482"
  "libpng-dev 1.6.39-2+deb12u6 df3262ae83d41cfc6da89b157c20e4fd550ce4db61784b64c09671dc90fd8e97"
  "libjpeg62-turbo 1:2.1.5-2 de66f186f3ff3c1d10c2e75ae056b019b3f7f091f51096a06cade48b2dea875b"
  "libjpeg62-turbo-dev 1:2.1.5-2 d2ab47457f162d08ee9bfdd1a383013c25fe67b7e9a2210e7468333c5d18f6b7"
  "libseccomp2 2.5.4-1+deb12u1 be675cf3b7778d88e8f6156c501d32fcbe77636b3dcf18bf2bc7e5daf3dde256"
  "libseccomp-dev 2.5.4-1+deb12u1 4e740b9dd4fb3528aef2a493fd96589cb2b89ca74151f8844584d214b9c8b731"
  "libgtest-dev 1.12.1-0.2 6f6c7defd14a75e73d6d1a7ea5cbe8dd0f6c52010228b0873464ce606bf2771e"
  "libgmock-dev 1.12.1-0.2 5e55d1560a15ee782ff6f1430a4e567ea6d448120a74402eb4c3cd541a3a8f39"
  "libflatbuffers-dev 2.0.8+dfsg1-2 83a8a5faa5b1697d025e19b75edbf6b4b8354f4d6afbdbf8145d8b2507c27a62"
)

toolchain_template=$checkout/cmake/aarch64-linux-gnu.cmake
stamp_text=$(printf '%s\n' "recipe 1" "${packages[@]}" "toolchain $(sha256_of "$toolchain_template")")
stamp=$dest/.sysroot-stamp
stamp_matches "$stamp" "$stamp_text" && exit 0

command -v apt-get >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1 ||
  die "needs apt-get and dpkg-deb (Debian)"

# One caller at a time; the others wait, then find the stamp.
hold_lock "$dest.lock" "$0" "$@"
stamp_matches "$stamp" "$stamp_text" && exit 0

work=$dest.work
rm -rf "$work"
mkdir -p "$work/debs" "$work/root"
log=$work/apt.log
# The machine's own Debian entries, read and copied, never changed.
private_apt "$work/apt" -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64"
copy_machine_sources "$work/apt"
apt-get "${apt_options[@]}" -qq update >"$log" 2>&1 ||
  die "apt-get update failed for the private arm64 configuration in $work/apt (see $log)"

wanted=()
for entry in "${packages[@]}"; do
  read -r name version _ <<<"$entry"
  wanted+=("$name:arm64=$version")
done
(cd "$work/debs" && apt-get "${apt_options[@]}" -qq download "${wanted[@]}") >>"$log" 2>&1 ||
  die "could not download the pinned arm64 packages (see $log); if Debian has replaced a version, update its pin and SHA-256 here"

for entry in "${packages[@]}"; do
  read -r name version sum <<<"$entry"
  deb=$(ls "$work/debs/${name}_"*_arm64.deb)
  check_sha256 "$deb" "$sum" "Debian may have replaced the version: update its pin here"
  dpkg-deb -x "$deb" "$work/root"
done

# Links that point at absolute paths would leave the tree; make them relative to it.
while IFS= read -r link; do
  target=$(readlink "$link")
  case "$target" in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$work/root$target")" "$link" ;;
  esac
done < <(find "$work/root" -type l)

cp "$toolchain_template" "$work/root/toolchain.cmake"
cat >"$work/root/emulator" <<'EOF'
#!/usr/bin/env bash
# Runs an arm64 program under qemu-user: the cross compiler's C library, and the libraries
# unpacked beside this script.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec qemu-aarch64-static -L /usr/aarch64-linux-gnu \
  -E "LD_LIBRARY_PATH=$here/usr/lib/aarch64-linux-gnu:$here/lib/aarch64-linux-gnu" "$@"
EOF
chmod +x "$work/root/emulator"
write_stamp "$work/root/.sysroot-stamp" "$stamp_text"
move_into_place "$work/root" "$dest"
rm -rf "$work"
echo "fetch-arm64-sysroot: arm64 libraries in $dest" >&2
