#!/usr/bin/env bash
# Builds the slim static OpenCV 4.6.0 the project links: core, imgproc, imgcodecs (PNG, JPEG) and
# videoio (the platform's camera backend, the built-in MJPEG AVI reader, image sequences), nothing else.
#
#   scripts/build-opencv.sh [--toolchain FILE] [--arch ARCH] [PREFIX] [-- EXTRA_CMAKE_ARGS...]
#
# PREFIX defaults to $PD_DEPS_DIR/opencv-4.6.0-slim-r<recipe version> (-ARCH appended for a cross build, as
# CMake names it), and PD_DEPS_DIR to .deps in the checkout, so
# several checkouts can share one build, and checkouts of different recipes do not rebuild each other's. A prefix whose stamp matches this recipe is used as it is; any other is
# rebuilt. Builds take a lock, run in a work folder beside the prefix, and move the finished prefix into
# place in one step, so concurrent callers wait for one build and never see half of one.
# PD_OPENCV_JOBS sets the build's parallelism (default: all cores).
set -euo pipefail

# Raised whenever the recipe changes what it builds; CMake reads it to name the default prefix.
recipe_version=3

checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$checkout/scripts/lib.sh"
deps_dir=${PD_DEPS_DIR:-$checkout/.deps}

original_args=("$@")
toolchain=""
arch=""
prefix=""
extra_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --toolchain) toolchain=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    --) shift; extra_args=("$@"); break ;;
    -*) echo "build-opencv: unknown option $1" >&2; exit 2 ;;
    *) prefix=$1; shift ;;
  esac
done
if [ -n "$toolchain" ]; then
  toolchain=$(cd "$(dirname "$toolchain")" && pwd)/$(basename "$toolchain")
fi

if [ -z "$arch" ]; then
  if [ -n "$toolchain" ]; then
    arch=$(sed -n 's/.*CMAKE_SYSTEM_PROCESSOR[[:space:]]*"\{0,1\}\([A-Za-z0-9_]*\).*/\1/p' "$toolchain" | head -n 1)
    [ -n "$arch" ] || die "cannot tell the target architecture from $toolchain; pass --arch"
  else
    arch=$(uname -m)
  fi
fi
# A cross build's default prefix carries its processor, as CMake names it: never the native one's.
if [ -z "$prefix" ]; then
  prefix=$deps_dir/opencv-4.6.0-slim-r$recipe_version
  [ -z "$toolchain" ] || prefix=$prefix-$arch
fi
mkdir -p "$(dirname "$prefix")"
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")

# --- the source -------------------------------------------------------------------------------------
system=$(uname -s)
case "$system" in
  Darwin)
    # OpenCV's own release tarball (the URL and SHA-256 Homebrew's opencv 4.6.0 formula pinned). It
    # carries 3rdparty/, so libpng and libjpeg are built from it and linked statically; zlib is the
    # SDK's. Homebrew's prefixes are kept out of the search, so nothing of theirs is found and linked.
    # CMake 4 refuses projects that ask for CMake older than 3.5 unless given a minimum.
    source_url=https://github.com/opencv/opencv/archive/refs/tags/4.6.0.tar.gz
    source_file=opencv-4.6.0.tar.gz
    source_sha256=1ec1cba65f9f20fe5a41fda1586e01c70ea0c9a6d7b67c9e13edf0cfe2239277
    # The SDK is named: CMake 4 passes none, and Xcode's compilers then search /usr/local/include
    # (an Intel-era Homebrew) before it. The static OpenCV records SDK paths (libz.tbd), so the SDK's
    # version and the compiler's are named too (OpenCV ignores them): another Xcode rebuilds.
    sdk=$(xcrun --show-sdk-path) || die "cannot find the macOS SDK (xcrun --show-sdk-path); install Xcode or its command line tools"
    platform_args=(-DWITH_AVFOUNDATION=ON -DWITH_V4L=OFF -DBUILD_PNG=ON -DBUILD_JPEG=ON
      "-DCMAKE_IGNORE_PREFIX_PATH=/opt/homebrew;/usr/local" -DCMAKE_POLICY_VERSION_MINIMUM=3.5
      "-DCMAKE_OSX_SYSROOT=$sdk" "-DPD_SDK_VERSION=$(xcrun --show-sdk-version) $(xcrun --show-sdk-build-version)"
      "-DPD_COMPILER_VERSION=$("${CXX:-c++}" --version | tr '\n' ' ')")
    ;;
  *)
    # Debian's source package: the orig tarball only (no 3rdparty/), so the system's zlib, libpng, libjpeg.
    debian_source=opencv=4.6.0+dfsg-12
    source_file=opencv_4.6.0+dfsg.orig.tar.xz
    source_sha256=40a59ba7e5c18a43652de0a08733c9843a39bba619b1f3e26a5fac4a6f041423
    platform_args=(-DWITH_V4L=ON)
    ;;
esac

# --- the recipe ---------------------------------------------------------------------------------------
# CPU baseline and dispatch as Debian's x86-64 build sets them, so results match Debian's OpenCV.
case "$arch" in
  x86_64 | amd64 | AMD64)
    cpu_args=(-DCPU_BASELINE=SSE2 -DCPU_BASELINE_DISABLE=SSE3
      "-DCPU_DISPATCH=SSE4_1;SSE4_2;AVX;FP16;AVX2;AVX512_SKX") ;;
  aarch64 | arm64)
    cpu_args=(-DCPU_BASELINE=NEON -DCPU_DISPATCH=) ;;
  *)
    cpu_args=() ;;
esac

off_options=(
  FFMPEG GSTREAMER GPHOTO2 1394 PVAPI ARAVIS XIMEA UEYE XINE MFX OPENNI OPENNI2 LIBREALSENSE
  TIFF WEBP OPENJPEG JASPER OPENEXR GDAL GDCM IMGCODEC_HDR IMGCODEC_SUNRASTER IMGCODEC_PXM IMGCODEC_PFM
  IPP ITT OPENCL LAPACK EIGEN TBB OPENMP VA VA_INTEL CUDA OPENGL QT GTK VTK PROTOBUF QUIRC CAROTENE
  HALIDE VULKAN OPENVX OPENVINO ONNX TENGINE TIMVX WEBNN ADE CPUFEATURES
)
cmake_args=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_LIST=core,imgproc,videoio
  -DBUILD_SHARED_LIBS=OFF
  -DVIDEOIO_ENABLE_PLUGINS=OFF
  -DWITH_PNG=ON -DWITH_JPEG=ON
  "${cpu_args[@]+"${cpu_args[@]}"}"
  -DOPENCV_DOWNLOAD_TRIES_LIST=
  -DOPENCV_GENERATE_PKGCONFIG=OFF
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DBUILD_opencv_apps=OFF
  -DBUILD_JAVA=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF -DINSTALL_PYTHON_EXAMPLES=OFF
  -DBUILD_ZLIB=OFF -DBUILD_PNG=OFF -DBUILD_JPEG=OFF -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF -DBUILD_OPENJPEG=OFF
  -DBUILD_OPENEXR=OFF -DBUILD_JASPER=OFF -DBUILD_TBB=OFF -DBUILD_ITT=OFF -DBUILD_IPP_IW=OFF
)
for option in "${off_options[@]}"; do
  cmake_args+=("-DWITH_$option=OFF")
done
cmake_args+=("${platform_args[@]}")
[ -z "$toolchain" ] || cmake_args+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
cmake_args+=("${extra_args[@]+"${extra_args[@]}"}")

# The stamp names everything that decides the result; a prefix with any other stamp is rebuilt.
stamp_text=$(printf '%s\n' "recipe $recipe_version" "source $source_file sha256:$source_sha256" \
  "arch $arch" "${cmake_args[@]}")
stamp=$prefix/.opencv-build-stamp

stamp_matches "$stamp" "$stamp_text" && exit 0

# --- one build at a time --------------------------------------------------------------------------
hold_lock "$prefix.lock" "$0" "${original_args[@]+"${original_args[@]}"}"
stamp_matches "$stamp" "$stamp_text" && exit 0

work=$prefix.work
mkdir -p "$work/download"
log=$work/build.log
jobs=${PD_OPENCV_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}

# A private apt configuration with deb-src entries for the machine's own Debian mirror.
fetch_opencv_source() {
  private_apt "$work/apt"
  deb_src_sources "$work/apt"
  apt-get "${apt_options[@]}" -qq --error-on=any update >>"$log" 2>&1 ||
    die "could not read Debian's source index through the private apt configuration in $work/apt (see $log); check the network and the mirror, or put $source_file (SHA-256 $source_sha256) in $work/download/ by hand"
  fetch_debian_source "$debian_source" "$source_file" "$source_sha256" "$work/download" "$log"
}

fetch_release_source() {
  curl -fsSL --retry 3 -o "$work/download/$source_file.part" "$source_url" ||
    die "could not download $source_url; check the network, or put $source_file in $work/download/ by hand"
  mv "$work/download/$source_file.part" "$work/download/$source_file"
}

: >"$log"
archive=$work/download/$source_file
if [ ! -f "$archive" ]; then
  echo "build-opencv: fetching $source_file" >&2
  case "$system" in
    Darwin) fetch_release_source ;;
    *) fetch_opencv_source ;;
  esac
fi
check_sha256 "$archive" "$source_sha256" \
  "Run again to fetch it anew; if it fails again, the archive's file has changed and the pin must be reviewed"

# --- build, install into a staging folder, move into place ---------------------------------------
echo "build-opencv: building OpenCV 4.6.0 ($arch) into $prefix; log: $log" >&2
rm -rf "$work/src" "$work/build" "$work/stage"
mkdir -p "$work/src" "$work/stage"
tar -xf "$archive" -C "$work/src" --strip-components=1
if [ "$system" = Darwin ]; then
  # The libpng in OpenCV 4.6.0 includes <fp.h> wherever TARGET_OS_MAC is defined, and recent
  # clang defines it on every Apple target, where <fp.h> no longer exists. libpng 1.6.41 fixed it
  # by including <math.h>; leaving the macro out of the test does the same here.
  pngpriv=$work/src/3rdparty/libpng/pngpriv.h
  sed -i.orig 's/ || defined(TARGET_OS_MAC)$//' "$pngpriv"
  ! grep -q 'defined(TARGET_OS_MAC)' "$pngpriv" || die "could not adjust $pngpriv for this compiler"
fi

# OpenCV 4.6's JPEG decoder asks libjpeg for RGB rows and swaps each to BGR in a scalar loop,
# about half of decoding a camera's MJPEG frame. libjpeg-turbo (JCS_EXTENSIONS) writes BGR itself,
# the same bytes, straight into the image's rows.
jpeg_decoder=$work/src/modules/imgcodecs/src/grfmt_jpeg.cpp
perl -0777 -i -pe '
  s/^( +)cinfo->out_color_space = JCS_RGB;\n/#ifdef JCS_EXTENSIONS\n${1}cinfo->out_color_space = JCS_EXT_BGR;\n#else\n${1}cinfo->out_color_space = JCS_RGB;\n#endif\n/m;
  s/^( +)jpeg_read_scanlines\( cinfo, buffer, 1 \);\n/#ifdef JCS_EXTENSIONS\n${1}if( color && cinfo->out_color_space == JCS_EXT_BGR )\n${1}{\n${1}    JSAMPROW row = data;\n${1}    jpeg_read_scanlines( cinfo, &row, 1 );\n${1}    continue;\n${1}}\n#endif\n${1}jpeg_read_scanlines( cinfo, buffer, 1 );\n/m' "$jpeg_decoder"
[ "$(grep -c 'JCS_EXT_BGR' "$jpeg_decoder")" -eq 2 ] || die "could not make $jpeg_decoder decode to BGR"

# The JPEG and PNG decoders print libjpeg's and libpng's warnings (a webcam frame with corrupt data,
# an odd colour profile) straight to standard error, once per image. They go to OpenCV's log instead,
# as warnings, so that a program decides whether they show, as it does for the rest of OpenCV's log.
codecs=$work/src/modules/imgcodecs/src
perl -0pi -e 's/(#include "grfmt_jpeg.hpp"\n)/$1#include <opencv2\/core\/utils\/logger.hpp>\n/;
  s/(    longjmp\( err_mgr->setjmp_buffer, 1 \);\n\}\n)/$1\nMETHODDEF(void)\noutput_message_to_log( j_common_ptr cinfo )\n{\n    char text[JMSG_LENGTH_MAX];\n    (*cinfo->err->format_message)( cinfo, text );\n    CV_LOG_WARNING( NULL, "libjpeg: " << text );\n}\n/;
  s/^( *)((?:state->)?jerr\.pub\.)error_exit = error_exit;\n/$&$1$2output_message = output_message_to_log;\n/mg' \
  "$codecs/grfmt_jpeg.cpp"
[ "$(grep -c 'output_message_to_log' "$codecs/grfmt_jpeg.cpp")" = 3 ] ||
  die "could not send the JPEG codec's messages to OpenCV's log in $codecs/grfmt_jpeg.cpp"
perl -0pi -e 's/(#include "grfmt_png.hpp"\n)/$1#include <opencv2\/core\/utils\/logger.hpp>\n\nstatic void png_warning_to_log( png_structp, png_const_charp message )\n{\n    CV_LOG_WARNING( NULL, "libpng: " << message );\n}\n\nstatic void png_error_to_log( png_structp png_ptr, png_const_charp message )\n{\n    CV_LOG_WARNING( NULL, "libpng: " << message );\n    png_longjmp( png_ptr, 1 );\n}\n/;
  s/(png_create_(?:read|write)_struct\( PNG_LIBPNG_VER_STRING, 0, )0, 0 \)/$1png_error_to_log, png_warning_to_log )/g' \
  "$codecs/grfmt_png.cpp"
[ "$(grep -c 'png_error_to_log, png_warning_to_log' "$codecs/grfmt_png.cpp")" = 2 ] ||
  die "could not send the PNG codec's messages to OpenCV's log in $codecs/grfmt_png.cpp"

fail() { failed_step "$1" OpenCV "$log"; }
# OpenCV's sources give thousands of harmless warnings under recent compilers; they stay in the log.
cmake -S "$work/src" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" "${cmake_args[@]}" >>"$log" 2>&1 ||
  fail "configuring"
cmake --build "$work/build" -j "$jobs" >>"$log" 2>&1 || fail "building"
DESTDIR=$work/stage cmake --install "$work/build" >>"$log" 2>&1 || fail "installing"
write_stamp "$work/stage$prefix/.opencv-build-stamp" "$stamp_text"
move_into_place "$work/stage$prefix" "$prefix"
rm -rf "$work/src" "$work/build" "$work/stage"
echo "build-opencv: done" >&2
