#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing when all of it is present.
# Debian 12 (apt) and macOS (Homebrew).
#   scripts/install-deps.sh                  what building and running the program needs
#   scripts/install-deps.sh --tests          also the tools of the tests, benchmarks and fuzzing
#   scripts/install-deps.sh --system-opencv  also the system's shared OpenCV and XNNPACK
#                                            (-DPD_SYSTEM_OPENCV=ON -DPD_XNNPACK=system)
#   scripts/install-deps.sh --arm64          also the arm64 cross compiler and qemu-user (make arm64-check)
#   scripts/install-deps.sh --camera-check   also qemu-system-x86 (make camera-check)
set -euo pipefail

system_opencv=false
arm64=false
camera_check=false
tests=false
for option in "$@"; do
  case "$option" in
    --system-opencv) system_opencv=true ;;
    --arm64) arm64=true ;;
    --camera-check) camera_check=true ;;
    --tests) tests=true ;;
    *) echo "install-deps: unknown option $option" >&2; exit 2 ;;
  esac
done

debian_packages=(
  build-essential cmake pkg-config
  zlib1g-dev libpng-dev libjpeg-dev xz-utils
  clang
  libflatbuffers-dev flatbuffers-compiler
  libseccomp-dev
  nodejs npm
  python3
)
# Left out of a first `make run`, which they would only slow down.
debian_test_packages=(
  strace
  libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev
  python3-yaml
  clang-tidy cppcheck
)

install_debian() {
  if $tests; then
    debian_packages+=("${debian_test_packages[@]}")
  fi
  if $system_opencv; then
    debian_packages+=(libopencv-core-dev libopencv-imgproc-dev libopencv-videoio-dev libopencv-imgcodecs-dev
      libxnnpack-dev libpthreadpool-dev)
  fi
  # The arm64 libraries themselves are unpacked, not installed (scripts/fetch-arm64-sysroot.sh).
  if $arm64; then
    debian_packages+=(g++-aarch64-linux-gnu qemu-user-static)
  fi
  # The machine's own kernel and tools are unpacked, not installed (scripts/fetch-camera-vm.sh).
  if $camera_check; then
    debian_packages+=(qemu-system-x86)
  fi
  local missing=()
  for package in "${debian_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  # npm may come with a Node.js that was not installed through apt.
  if command -v npm >/dev/null 2>&1; then
    local kept=()
    for package in "${missing[@]}"; do
      case "$package" in nodejs|npm) ;; *) kept+=("$package") ;; esac
    done
    missing=("${kept[@]+"${kept[@]}"}")
  fi
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "install-deps: installing ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_macos() {
  # XNNPACK has no formula: the build fetches GitHub's archives of its pinned commits and builds
  # them (scripts/build-xnnpack.sh, PD_XNNPACK=fetch, the default there).
  # The slim OpenCV is built from OpenCV's release tarball; Homebrew's own comes only on request.
  local formulae=(cmake pkg-config flatbuffers node)
  if $tests; then formulae+=(googletest google-benchmark); fi
  if $system_opencv; then formulae+=(opencv); fi
  local missing=()
  for formula in "${formulae[@]}"; do
    brew list --versions "$formula" >/dev/null 2>&1 && continue
    # Tools already on the PATH count, whichever formula brought them (node@22, pkgconf…).
    case "$formula" in
      cmake) command -v cmake >/dev/null 2>&1 && continue ;;
      pkg-config) command -v pkg-config >/dev/null 2>&1 && continue ;;
      node) command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$formula")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    brew install "${missing[@]}"
  fi
}

case "$(uname -s)" in
  Linux)
    if command -v dpkg-query >/dev/null 2>&1; then
      install_debian
    else
      echo "install-deps: not a Debian system; install the packages listed in this script by hand" >&2
    fi
    ;;
  Darwin) install_macos ;;
  *) echo "install-deps: unsupported system $(uname -s)" >&2; exit 1 ;;
esac
