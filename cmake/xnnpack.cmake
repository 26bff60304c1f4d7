# XNNPACK and pthreadpool for the engine, as the target pd_xnnpack.
#
#   PD_XNNPACK=debian  static libraries built by clang from Debian's source packages of
#                      XNNPACK 2024-11-08 and its dependencies (scripts/build-xnnpack.sh,
#                      once per PD_DEPS_DIR). The default on Linux.
#   PD_XNNPACK=system  the installed packages (Debian: libxnnpack-dev, libpthreadpool-dev);
#                      XNNPACK_ROOT may name another prefix holding include/ and lib/.
#   PD_XNNPACK=fetch   the sources of the same XNNPACK snapshot Debian packages (2022-02-16),
#                      with the dependency commits its own cmake/Download*.cmake files name,
#                      each checked against its hash and built here as static libraries.
#                      The default where no package exists (macOS: no Homebrew formula).
#                      Offline, -DFETCHCONTENT_SOURCE_DIR_<NAME>=DIR uses a local copy of one
#                      (NAME: XNNPACK, CLOG, CPUINFO, PTHREADPOOL, FXDIV, FP16, PSIMD).
#
# Include this before the project's warning flags and sanitizers: they are for our code.

if(APPLE)
  set(pd_xnnpack_default fetch)
else()
  set(pd_xnnpack_default debian)
endif()
set(PD_XNNPACK ${pd_xnnpack_default} CACHE STRING "Where XNNPACK comes from: debian, system or fetch")
set_property(CACHE PD_XNNPACK PROPERTY STRINGS debian system fetch)
set(XNNPACK_ROOT "" CACHE PATH "Prefix of an XNNPACK build (include/, lib/) for PD_XNNPACK=system")
# The arm64 check's second build: XNNPACK taking the kernels a macOS build takes (build-xnnpack.sh).
option(PD_XNNPACK_APPLE_KERNELS "arm64 cross builds: XNNPACK with macOS's choice of f32 kernels" OFF)

add_library(pd_xnnpack INTERFACE)

if(PD_XNNPACK STREQUAL "debian")
  set(xnnpack_prefix "${PD_DEPS_ROOT}/xnnpack-4ea82e5-clang")
  set(xnnpack_build_args)
  if(CMAKE_CROSSCOMPILING)
    string(APPEND xnnpack_prefix "-${CMAKE_SYSTEM_PROCESSOR}")
    set(xnnpack_build_args --arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  if(PD_XNNPACK_APPLE_KERNELS)
    string(APPEND xnnpack_prefix "-apple-kernels")
    list(APPEND xnnpack_build_args --apple-kernel-choice)
  endif()
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-xnnpack.sh ${xnnpack_build_args} "${xnnpack_prefix}"
    RESULT_VARIABLE xnnpack_build_result)
  if(NOT xnnpack_build_result EQUAL 0)
    message(FATAL_ERROR "XNNPACK could not be built (see above). "
      "Configure with -DPD_XNNPACK=system to link the system's shared XNNPACK instead.")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/build-xnnpack.sh)
  find_package(Threads REQUIRED)
  target_include_directories(pd_xnnpack SYSTEM INTERFACE ${xnnpack_prefix}/include)
  # In the order the static libraries need one another.
  target_link_libraries(pd_xnnpack INTERFACE ${xnnpack_prefix}/lib/libXNNPACK.a
    ${xnnpack_prefix}/lib/libmicrokernels-prod.a ${xnnpack_prefix}/lib/libcpuinfo.a
    ${xnnpack_prefix}/lib/libpthreadpool.a Threads::Threads)
  # For the bundle's manifest, from what this build used: the XNNPACK line of the prefix's stamp
  # ("xnnpack xnnpack=VERSION FILE SHA256", the pin in build-xnnpack.sh).
  file(STRINGS "${xnnpack_prefix}/.xnnpack-build-stamp" pd_xnnpack_stamp REGEX "^xnnpack xnnpack=")
  string(REGEX REPLACE "^xnnpack xnnpack=([^ ]+) ([^ ]+) ([0-9a-f]+)$"
    "{\"version\": \"\\1\", \"source\": \"Debian \\2\", \"sha256\": \"\\3\"}" PD_XNNPACK_MANIFEST "${pd_xnnpack_stamp}")
  return()
endif()

if(PD_XNNPACK STREQUAL "system")
  find_path(XNNPACK_INCLUDE_DIR xnnpack.h HINTS ${XNNPACK_ROOT}/include REQUIRED)
  find_library(XNNPACK_LIBRARY XNNPACK HINTS ${XNNPACK_ROOT}/lib REQUIRED)
  find_library(PTHREADPOOL_LIBRARY pthreadpool HINTS ${XNNPACK_ROOT}/lib REQUIRED)
  find_path(PTHREADPOOL_INCLUDE_DIR pthreadpool.h HINTS ${XNNPACK_ROOT}/include REQUIRED)
  target_include_directories(pd_xnnpack SYSTEM INTERFACE ${XNNPACK_INCLUDE_DIR} ${PTHREADPOOL_INCLUDE_DIR})
  target_link_libraries(pd_xnnpack INTERFACE ${XNNPACK_LIBRARY} ${PTHREADPOOL_LIBRARY})
  set(PD_XNNPACK_MANIFEST "{\"version\": \"the installed package's (not pinned)\"}")
  return()
elseif(NOT PD_XNNPACK STREQUAL "fetch")
  message(FATAL_ERROR "PD_XNNPACK must be debian, system or fetch, not '${PD_XNNPACK}'")
endif()

include(FetchContent)
# Extracted files get the time of extraction, so a changed pin rebuilds what it touches.
if(POLICY CMP0135)
  cmake_policy(SET CMP0135 NEW)
endif()

# A function, so that the settings below stay with XNNPACK's build.
function(pd_fetch_xnnpack)
  # GitHub's .tar.gz of each commit, which git reproduces byte for byte, so every pin can be
  # checked from a clone: git archive --format=tar --prefix=REPO-COMMIT/ COMMIT | gzip -n | sha256sum
  # (its .zip archives cannot be reproduced so, and their bytes have changed before).
  # Sources only: XNNPACK adds each of these itself once it is told where they lie.
  # SOURCE_SUBDIR names a directory without a CMakeLists.txt, so nothing is added here.
  set(github https://github.com)
  FetchContent_Declare(clog
    URL ${github}/pytorch/cpuinfo/archive/d5e37adf1406cf899d7d9ec1d317c47506ccb970.tar.gz
    URL_HASH SHA256=3f2dc1970f397a0e59db72f9fca6ff144b216895c1d606f6c94a507c1e53a025
    SOURCE_SUBDIR fetch-only)
  FetchContent_Declare(cpuinfo
    URL ${github}/pytorch/cpuinfo/archive/5916273f79a21551890fd3d56fc5375a78d1598d.tar.gz
    URL_HASH SHA256=f3c16d5d393d6d1fa6b6ed8621dd0a535552df9bc88cbba739375dde38a93142
    SOURCE_SUBDIR fetch-only)
  FetchContent_Declare(pthreadpool
    URL ${github}/Maratyszcza/pthreadpool/archive/545ebe9f225aec6dca49109516fac02e973a3de2.tar.gz
    URL_HASH SHA256=b4ad5741bec475b695afe90f94bdb5b8e3d23197e9dd144a7d3230b6e5f5eb56
    SOURCE_SUBDIR fetch-only)
  FetchContent_Declare(fxdiv
    URL ${github}/Maratyszcza/FXdiv/archive/b408327ac2a15ec3e43352421954f5b1967701d1.tar.gz
    URL_HASH SHA256=9ccf554541666b5c089ad5dd465141d671c99971f36d72f313652f5c49ffce14
    SOURCE_SUBDIR fetch-only)
  FetchContent_Declare(fp16
    URL ${github}/Maratyszcza/FP16/archive/0a92994d729ff76a58f692d3028ca1b64b145d91.tar.gz
    URL_HASH SHA256=a91f4770ff9c39f4d72e339c379f566b3bbb359fa66122d85fc0bae3dde7abc7
    SOURCE_SUBDIR fetch-only)
  # FP16 would clone psimd's master branch; this is the commit that branch held then (2020-05-17).
  FetchContent_Declare(psimd
    URL ${github}/Maratyszcza/psimd/archive/072586a71b55b7f8c584153d223e95687148a900.tar.gz
    URL_HASH SHA256=f6c4dab91ae9a03b3019e7cab0572743afd0e1b6e75b97fcca50259c737c924e
    SOURCE_SUBDIR fetch-only)
  FetchContent_Declare(xnnpack
    URL ${github}/google/XNNPACK/archive/${pd_xnnpack_commit}.tar.gz
    URL_HASH SHA256=${pd_xnnpack_sha256})
  FetchContent_MakeAvailable(clog cpuinfo pthreadpool fxdiv fp16 psimd)

  # Where each project would otherwise download at configure time.
  set(CLOG_SOURCE_DIR ${clog_SOURCE_DIR})
  set(CPUINFO_SOURCE_DIR ${cpuinfo_SOURCE_DIR})
  set(PTHREADPOOL_SOURCE_DIR ${pthreadpool_SOURCE_DIR})
  set(FXDIV_SOURCE_DIR ${fxdiv_SOURCE_DIR})
  set(FP16_SOURCE_DIR ${fp16_SOURCE_DIR})
  set(PSIMD_SOURCE_DIR ${psimd_SOURCE_DIR})

  # These projects declare their options with option() under old policies, so only
  # cache entries reach them. Static libraries: nothing to ship beside the program.
  set(XNNPACK_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(XNNPACK_BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
  set(XNNPACK_LIBRARY_TYPE static CACHE STRING "" FORCE)
  set(CPUINFO_LIBRARY_TYPE static CACHE STRING "" FORCE)
  set(PTHREADPOOL_LIBRARY_TYPE static CACHE STRING "" FORCE)
  # Some of them ask for CMake 2.8 or 3.1, which CMake 4 refuses without this.
  set(CMAKE_POLICY_VERSION_MINIMUM 3.5)
  # The 2022 sources build C++ without naming a language standard, and AppleClang's
  # default (C++98) cannot compile them; CMAKE_CXX_STANDARD (17, set above) applies to them.
  if(NOT CMAKE_CXX_STANDARD)
    message(FATAL_ERROR "set CMAKE_CXX_STANDARD before including xnnpack.cmake")
  endif()
  FetchContent_MakeAvailable(xnnpack)
  # Only what the program links gets built; the rest (a library of every micro-kernel,
  # for XNNPACK's own tests) would triple the build.
  set_property(DIRECTORY ${xnnpack_SOURCE_DIR} PROPERTY EXCLUDE_FROM_ALL TRUE)

  # Its headers are a dependency's: no warnings of ours for them.
  target_include_directories(pd_xnnpack SYSTEM INTERFACE ${xnnpack_SOURCE_DIR}/include ${pthreadpool_SOURCE_DIR}/include)
  # As targets, so that the static XNNPACK brings cpuinfo, clog and pthreadpool to the link.
  target_link_libraries(pd_xnnpack INTERFACE XNNPACK)
endfunction()

# The commit fetched, and its archive's hash; the bundle's manifest names both.
set(pd_xnnpack_commit ae108ef49aa5623b896fc93d4298c49d1750d9ba)
set(pd_xnnpack_sha256 f418e62321dee0513e098ebaf37bdfcac4080a00b431f8bd950cc989b1b1df48)
set(PD_XNNPACK_MANIFEST "{\"commit\": \"${pd_xnnpack_commit}\", \"sha256\": \"${pd_xnnpack_sha256}\"}")
pd_fetch_xnnpack()
