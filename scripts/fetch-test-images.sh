#!/usr/bin/env bash
# Places the six test photographs of scikit-image 0.19.3 in a directory and checks
# each against its SHA-256. On Debian they come out of the python3-skimage package
# (downloaded, never installed); elsewhere (macOS) from the scikit-image repository
# at the 0.19.3 release, byte for byte the same files.
set -euo pipefail

dest="${1:?usage: fetch-test-images.sh DEST_DIR}"
version="0.19.3-8"
release_commit="c1af2bf80d2c8845bbbf06222f87e8b58a8e5c1e"  # tag v0.19.3
images=(
  "astronaut.png 88431cd9653ccd539741b555fb0a46b61558b301d4110412b5bc28b5e3ea6cb5"
  "camera.png b0793d2adda0fa6ae899c03989482bff9a42d3d5690fc7e3648f2795d730c23a"
  "chelsea.png 596aa1e7cb875eb79f437e310381d26b338a81c2da23439704a73c4651e8c4bb"
  "coffee.png cc02f8ca188b167c775a7101b5d767d1e71792cf762c33d6fa15a4599b5a8de7"
  "rocket.jpg c2dd0de7c538df8d111e479619b129464d0269d0ae5fd18ca91d33a7fdfea95c"
  "motorcycle_left.png db18e9c4157617403c3537a6ba355dfeafe9a7eabb6b9b94cb33f6525dd49179"
)

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

all_present() {
  local entry name sum
  for entry in "${images[@]}"; do
    read -r name sum <<<"$entry"
    [ -f "$dest/$name" ] || return 1
    [ "$(sha256_of "$dest/$name")" = "$sum" ] || return 1
  done
}

all_present && exit 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Fills $work/x with the six files.
from_debian_package() {
  if ! (cd "$work" && apt-get download "python3-skimage=$version" >/dev/null 2>&1); then
    # A fresh machine may not have the package lists yet.
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    (cd "$work" && apt-get download "python3-skimage=$version" >/dev/null 2>&1)
  fi
  dpkg-deb -x "$work"/python3-skimage_*.deb "$work/deb"
  mv "$work/deb/usr/lib/python3/dist-packages/skimage/data" "$work/x"
}

from_release() {
  local entry name sum
  mkdir -p "$work/x"
  for entry in "${images[@]}"; do
    read -r name sum <<<"$entry"
    curl -fsSL --retry 3 -o "$work/x/$name" \
      "https://raw.githubusercontent.com/scikit-image/scikit-image/$release_commit/skimage/data/$name"
  done
}

if command -v apt-get >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1; then
  from_debian_package
else
  from_release
fi

mkdir -p "$dest"
for entry in "${images[@]}"; do
  read -r name sum <<<"$entry"
  check_sha256 "$work/x/$name" "$sum"
  cp "$work/x/$name" "$dest/$name"
done
