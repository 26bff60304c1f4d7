#!/usr/bin/env bash
# Builds the static XNNPACK the engine links, by clang: XNNPACK 2024-11-08 (4ea82e5) and the
# libraries it builds into itself (cpuinfo, pthreadpool, FXdiv), on Linux and on macOS alike.
# Only what the program links: the library and the micro-kernels it uses in production, no tests,
# no benchmarks, no tools. GCC 12 compiles XNNPACK's inner loops much worse than clang does, so
# XNNPACK alone is built by clang; the project's own code stays on the default compiler.
#
#   scripts/build-xnnpack.sh [--arch ARCH] [--apple-kernel-choice] [--sources debian|github]
#                            [PREFIX] [-- EXTRA_CMAKE_ARGS...]
#
# --sources names where the same four source trees come from: Debian's source packages (debian,
# the default on Linux) or GitHub's archives of the same commits (github, the default on macOS,
# where no Debian mirror is); each file is pinned by SHA-256, and the trees are identical file for
# file. PREFIX defaults to $PD_DEPS_DIR/xnnpack-4ea82e5-clang (-ARCH appended for another
# architecture, -github for GitHub's sources), and PD_DEPS_DIR to .deps in the checkout.
# --arch aarch64 cross-builds for arm64 Linux from x86-64 (clang's aarch64 target, Debian's
# aarch64 cross libraries). As for the OpenCV build: a prefix whose stamp matches this recipe is
# used as it is, any other is rebuilt; builds take a lock, run in a work folder beside the prefix
# and move the finished prefix into place in one step. PD_OPENCV_JOBS sets the build's
# parallelism (default: all cores). EXTRA_CMAKE_ARGS (the macOS build's deployment target,
# architecture and SDK) go to XNNPACK's configure and into the stamp.
#
# --apple-kernel-choice (arm64): a build that takes, on a core cpuinfo does not know (qemu-user's),
# the f32 GEMM and depthwise kernels a macOS build of this XNNPACK takes on any core: the Linux
# list for an unknown core is the XNN_PLATFORM_MAC list plus the 4-row GEMM specialisation, which
# XNNPACK_ENABLE_GEMM_M_SPECIALIZATION=OFF leaves out (src/configs/gemm-config.c and
# dwconv-config.c). PREFIX then defaults to the same name with -apple-kernels appended.
set -euo pipefail

checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$checkout/scripts/lib.sh"
deps_dir=${PD_DEPS_DIR:-$checkout/.deps}

original_args=("$@")
system=$(uname -s)
arch=$(uname -m)
prefix=""
apple_kernel_choice=false
source_kind=debian
[ "$system" != Darwin ] || source_kind=github
extra_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=$2; shift 2 ;;
    --apple-kernel-choice) apple_kernel_choice=true; shift ;;
    --sources) source_kind=$2; shift 2 ;;
    --) shift; extra_args=("$@"); break ;;
    -*) echo "build-xnnpack: unknown option $1" >&2; exit 2 ;;
    *) prefix=$1; shift ;;
  esac
done

case "$system" in
  Linux) ;;
  Darwin) [ "$source_kind" = github ] || die "macOS builds from GitHub's sources (--sources github): no Debian mirror there" ;;
  *) die "this script builds on Linux and macOS, not $system" ;;
esac
case "$source_kind" in
  debian | github) ;;
  *) die "--sources takes debian or github, not $source_kind" ;;
esac
host_arch=$(uname -m)
cross_args=()
case "$arch" in
  "$host_arch") ;;
  aarch64 | arm64)
    [ "$host_arch" = x86_64 ] || die "cross builds for $arch run on x86-64 Linux"
    arch=aarch64
    command -v aarch64-linux-gnu-ar >/dev/null 2>&1 ||
      die "aarch64-linux-gnu-ar is missing; install g++-aarch64-linux-gnu (scripts/install-deps.sh --arm64)"
    cross_args=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64
      -DCMAKE_C_COMPILER_TARGET=aarch64-linux-gnu -DCMAKE_CXX_COMPILER_TARGET=aarch64-linux-gnu
      -DCMAKE_ASM_COMPILER_TARGET=aarch64-linux-gnu
      -DCMAKE_AR="$(command -v aarch64-linux-gnu-ar)" -DCMAKE_RANLIB="$(command -v aarch64-linux-gnu-ranlib)")
    ;;
  *) die "no cross build for $arch from $host_arch" ;;
esac
if [ -z "$prefix" ]; then
  prefix=$deps_dir/xnnpack-4ea82e5-clang
  [ "$arch" = "$host_arch" ] || prefix=$prefix-$arch
  [ "$apple_kernel_choice" = false ] || prefix=$prefix-apple-kernels
  [ "$source_kind" = debian ] || prefix=$prefix-$source_kind
fi
[ "$apple_kernel_choice" = false ] || [ "$arch" = aarch64 ] || die "--apple-kernel-choice is for arm64 (--arch aarch64)"
mkdir -p "$(dirname "$prefix")"
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")

# --- the sources, each file pinned by SHA-256 -------------------------------------------------------
if [ "$source_kind" = debian ]; then
  # Debian's orig tarballs: name, Debian source package and version, file, SHA-256. XNNPACK and
  # pthreadpool are Debian 13's; the cpuinfo XNNPACK needs (2023-11 or later) is only in unstable's
  # pool; FXdiv is Debian 12's.
  sources=(
    "xnnpack xnnpack=0.0~git20241108.4ea82e5-2 xnnpack_0.0~git20241108.4ea82e5.orig.tar.xz 90bde2caef0f880f627bab0dc805a86c4b8070cd98e3243db3046ab3f3be1a99"
    "cpuinfo cpuinfo=0.0~git20250905.877328f-1 cpuinfo_0.0~git20250905.877328f.orig.tar.xz 557ca404a3836b9f335a3a06b65ff9fe9dbaaefab7fb5c0185f53d9f33615a10"
    "pthreadpool pthreadpool=0.0~git20240616.560c60d-1 pthreadpool_0.0~git20240616.560c60d.orig.tar.xz 4cc3cbd933b28131d2a34edc54f76af9fb41bc490af5eae1a5bd3cd07ea90708"
    "fxdiv fxdiv=0.0~git20200417.b408327-3 fxdiv_0.0~git20200417.b408327.orig.tar.xz 7953482badaf4cb34026c3487c257b8e4ab2df061c019bd6fabbbc12ad52c44b"
  )
  # The suites of the machine's Debian mirror that hold them.
  source_suites="bookworm trixie sid"
else
  # GitHub's archives of the commits Debian packaged: name, repository, file (REPO-COMMIT.tar.gz,
  # from https://github.com/REPOSITORY/archive/COMMIT.tar.gz), SHA-256. Git reproduces these files
  # byte for byte, so each pin can be checked from a clone:
  #   git archive --format=tar --prefix=REPO-COMMIT/ COMMIT | gzip -n | sha256sum
  # (their .zip archives cannot be reproduced so). pthreadpool has since moved to google/, which
  # GitHub's old address still reaches.
  sources=(
    "xnnpack google/XNNPACK XNNPACK-4ea82e595b36106653175dcb04b2aa532660d0d8.tar.gz 3ef066f2f9b8ac474cd3fd606c601a30bbab59a56406c69019610339f02b6032"
    "cpuinfo pytorch/cpuinfo cpuinfo-877328f188a3c7d1fa855871a278eb48d530c4c0.tar.gz 5ceb68cc713cebd0a299f6f852ce6fed2dd80b62510f6e5e82cbbdc8fa91b710"
    "pthreadpool Maratyszcza/pthreadpool pthreadpool-560c60d342a76076f0557a3946924c6478470044.tar.gz 8d8ebab96df6aa12922643060e72c43bfdca9fd80cf5aacaf7391bc6850560a3"
    "fxdiv Maratyszcza/FXdiv FXdiv-b408327ac2a15ec3e43352421954f5b1967701d1.tar.gz 9ccf554541666b5c089ad5dd465141d671c99971f36d72f313652f5c49ffce14"
  )
fi

# --- the recipe ---------------------------------------------------------------------------------------
# XNNPACK's own recommended configuration (scripts/build-local.sh: Release, position-independent,
# static), without its tests, benchmarks, the library of every micro-kernel, or KleidiAI (integer
# kernels for arm64 that a float network never runs).
cmake_args=(
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DXNNPACK_LIBRARY_TYPE=static -DCPUINFO_LIBRARY_TYPE=static -DPTHREADPOOL_LIBRARY_TYPE=static
  -DXNNPACK_BUILD_TESTS=OFF -DXNNPACK_BUILD_BENCHMARKS=OFF -DXNNPACK_BUILD_ALL_MICROKERNELS=OFF
  -DXNNPACK_ENABLE_KLEIDIAI=OFF
  -DCPUINFO_BUILD_TOOLS=OFF -DCPUINFO_BUILD_UNIT_TESTS=OFF -DCPUINFO_BUILD_MOCK_TESTS=OFF
  -DCPUINFO_BUILD_BENCHMARKS=OFF -DPTHREADPOOL_BUILD_TESTS=OFF -DPTHREADPOOL_BUILD_BENCHMARKS=OFF
  "${cross_args[@]+"${cross_args[@]}"}"
)
[ "$apple_kernel_choice" = false ] || cmake_args+=(-DXNNPACK_ENABLE_GEMM_M_SPECIALIZATION=OFF)
if [ "$system" = Darwin ]; then
  # XNNPACK holds back its SME kernels for clang before 18, which Linux's clang is, but not for
  # Xcode's (CMake calls it AppleClang): off here too, so both build the same code. They only
  # wrap KleidiAI's kernels, which are off. The SDK is named, as for the OpenCV build (CMake 4
  # passes none, and Xcode's compilers then search /usr/local/include first), with its version.
  sdk=$(xcrun --show-sdk-path) || die "cannot find the macOS SDK (xcrun --show-sdk-path); install Xcode or its command line tools"
  cmake_args+=(-DXNNPACK_ENABLE_ARM_SME=OFF -DXNNPACK_ENABLE_ARM_SME2=OFF "-DCMAKE_OSX_SYSROOT=$sdk"
    "-DPD_SDK_VERSION=$(xcrun --show-sdk-version) $(xcrun --show-sdk-build-version)")
fi
cmake_args+=("${extra_args[@]+"${extra_args[@]}"}")
command -v clang >/dev/null 2>&1 || die "clang is missing; install it (scripts/install-deps.sh)"
compiler_version=$(clang --version | head -n 1)

# The stamp names everything that decides the result; a prefix with any other stamp is rebuilt.
recipe_version=1
stamp_text=$(printf '%s\n' "recipe $recipe_version" "${sources[@]}" "arch $arch" "compiler $compiler_version" \
  "${cmake_args[@]}")
stamp=$prefix/.xnnpack-build-stamp

stamp_matches "$stamp" "$stamp_text" && exit 0

# --- one build at a time --------------------------------------------------------------------------
hold_lock "$prefix.lock" "$0" "${original_args[@]+"${original_args[@]}"}"
stamp_matches "$stamp" "$stamp_text" && exit 0

work=$prefix.work
mkdir -p "$work/download"
log=$work/build.log
: >"$log"
jobs=${PD_OPENCV_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}

# A private apt configuration with deb-src entries for the machine's own Debian mirror and the
# suites above, made when the first source must be fetched.
apt_options=()
prepare_apt() {
  private_apt "$work/apt"
  # shellcheck disable=SC2086 # the suites, one word each
  deb_src_sources "$work/apt" $source_suites
  apt-get "${apt_options[@]}" -qq --error-on=any update >>"$log" 2>&1 ||
    die "could not read Debian's source index ($source_suites) through the private apt configuration in $work/apt (see $log); check the network and the mirror, or put the files named in this script in $work/download/ by hand"
}

# fetch_github_archive REPOSITORY FILE SHA256: GitHub's archive of the commit FILE names.
fetch_github_archive() {
  local repository=$1 file=$2 sha256=$3 commit url
  commit=${file#"${repository##*/}-"}
  url=https://github.com/$repository/archive/${commit%.tar.gz}.tar.gz
  if command -v curl >/dev/null 2>&1; then
    curl -fsSL --retry 3 -o "$work/download/$file.part" "$url" >>"$log" 2>&1
  else
    /usr/lib/apt/apt-helper download-file "$url" "$work/download/$file.part" "SHA256:$sha256" >>"$log" 2>&1
  fi || die "could not download $url (see $log); check the network, or put $file (SHA-256 $sha256) in $work/download/ by hand"
  mv "$work/download/$file.part" "$work/download/$file"
}

rm -rf "$work/src" "$work/build" "$work/stage"
mkdir -p "$work/src"
for entry in "${sources[@]}"; do
  read -r name origin file sha256 <<<"$entry"
  archive=$work/download/$file
  if [ ! -f "$archive" ]; then
    echo "build-xnnpack: fetching $file" >&2
    if [ "$source_kind" = github ]; then
      fetch_github_archive "$origin" "$file" "$sha256"
    else
      [ "${#apt_options[@]}" -gt 0 ] || prepare_apt
      fetch_debian_source "$origin" "$file" "$sha256" "$work/download" "$log"
    fi
  fi
  check_sha256 "$archive" "$sha256" \
    "Run again to fetch it anew; if it fails again, the archive's file has changed and the pin must be reviewed"
  # Some tarballs hold one top folder, Debian's of XNNPACK holds the tree itself.
  mkdir -p "$work/src/$name.x"
  tar -xf "$archive" -C "$work/src/$name.x" || die "could not unpack $file"
  top=("$work/src/$name.x"/*)
  if [ "${#top[@]}" -eq 1 ] && [ -d "${top[0]}" ]; then
    mv "${top[0]}" "$work/src/$name"
    rmdir "$work/src/$name.x"
  else
    mv "$work/src/$name.x" "$work/src/$name"
  fi
done

# --- build, stage, move into place -------------------------------------------------------------------
echo "build-xnnpack: building XNNPACK ($arch, $compiler_version) into $prefix; log: $log" >&2
fail() { failed_step "$1" XNNPACK "$log"; }
# Each dependency's sources are named, so that XNNPACK's configure downloads nothing.
cmake -S "$work/src/xnnpack" -B "$work/build" "${cmake_args[@]}" \
  -DCPUINFO_SOURCE_DIR="$work/src/cpuinfo" -DPTHREADPOOL_SOURCE_DIR="$work/src/pthreadpool" \
  -DFXDIV_SOURCE_DIR="$work/src/fxdiv" >>"$log" 2>&1 || fail "configuring"
cmake --build "$work/build" -j "$jobs" --target XNNPACK >>"$log" 2>&1 || fail "building"

stage=$work/stage
mkdir -p "$stage/lib" "$stage/include" "$stage/share/licenses"
for library in libXNNPACK.a libmicrokernels-prod.a cpuinfo/libcpuinfo.a pthreadpool/libpthreadpool.a; do
  [ -f "$work/build/$library" ] || die "the build made no $library (see $log)"
  cp "$work/build/$library" "$stage/lib/"
done
cp "$work/src/xnnpack/include/xnnpack.h" "$work/src/xnnpack/include/experiments-config.h" \
  "$work/src/pthreadpool/include/pthreadpool.h" "$stage/include/"
# The program carries their code: their licences go with it.
for name in xnnpack cpuinfo pthreadpool fxdiv; do
  mkdir -p "$stage/share/licenses/$name"
  cp "$work/src/$name/LICENSE" "$stage/share/licenses/$name/"
done
write_stamp "$stage/.xnnpack-build-stamp" "$stamp_text"
move_into_place "$stage" "$prefix"
rm -rf "$work/src" "$work/build"
echo "build-xnnpack: done" >&2
