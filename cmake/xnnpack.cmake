# XNNPACK and pthreadpool for the engine, as the target pd_xnnpack.
#
#   PD_XNNPACK=debian  static libraries built by clang from Debian's source packages of
#                      XNNPACK 2024-11-08 (4ea82e5) and its dependencies
#                      (scripts/build-xnnpack.sh, once per PD_DEPS_DIR). The default on Linux.
#   PD_XNNPACK=fetch   the same build from GitHub's archives of the same commits, whose trees
#                      equal Debian's file for file (build-xnnpack.sh --sources github). The
#                      default on macOS, which has no Debian mirror and no XNNPACK formula.
#   PD_XNNPACK=system  the installed packages (Debian: libxnnpack-dev, libpthreadpool-dev);
#                      XNNPACK_ROOT may name another prefix holding include/ and lib/.
#
# Include this before the project's warning flags and sanitizers: they are for our code.

include(${CMAKE_CURRENT_LIST_DIR}/xnnpack_manifest.cmake)

if(APPLE)
  set(pd_xnnpack_default fetch)
else()
  set(pd_xnnpack_default debian)
endif()
set(PD_XNNPACK ${pd_xnnpack_default} CACHE STRING "Where XNNPACK comes from: debian, fetch or system")
set_property(CACHE PD_XNNPACK PROPERTY STRINGS debian fetch system)
set(XNNPACK_ROOT "" CACHE PATH "Prefix of an XNNPACK build (include/, lib/) for PD_XNNPACK=system")
# The arm64 check's second build: XNNPACK taking the kernels a macOS build takes (build-xnnpack.sh).
option(PD_XNNPACK_APPLE_KERNELS "arm64 cross builds: XNNPACK with macOS's choice of f32 kernels" OFF)

add_library(pd_xnnpack INTERFACE)

if(PD_XNNPACK STREQUAL "debian" OR PD_XNNPACK STREQUAL "fetch")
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
  if(PD_XNNPACK STREQUAL "fetch")
    string(APPEND xnnpack_prefix "-github")
    list(APPEND xnnpack_build_args --sources github)
  endif()
  set(xnnpack_cmake_args)
  if(APPLE)
    # The same oldest macOS, architecture and SDK as the program (and OpenCV), or the link mixes them.
    set(xnnpack_cmake_args -- -DCMAKE_OSX_DEPLOYMENT_TARGET=${CMAKE_OSX_DEPLOYMENT_TARGET}
      "-DCMAKE_OSX_ARCHITECTURES=${CMAKE_OSX_ARCHITECTURES}" "-DCMAKE_OSX_SYSROOT=${CMAKE_OSX_SYSROOT}")
  endif()
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-xnnpack.sh ${xnnpack_build_args} "${xnnpack_prefix}"
      ${xnnpack_cmake_args}
    RESULT_VARIABLE xnnpack_build_result)
  if(NOT xnnpack_build_result EQUAL 0)
    message(FATAL_ERROR "XNNPACK could not be built (see above). "
      "Configure with -DPD_XNNPACK=system to link an installed XNNPACK instead.")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/build-xnnpack.sh)
  find_package(Threads REQUIRED)
  target_include_directories(pd_xnnpack SYSTEM INTERFACE ${xnnpack_prefix}/include)
  # In the order the static libraries need one another.
  target_link_libraries(pd_xnnpack INTERFACE ${xnnpack_prefix}/lib/libXNNPACK.a
    ${xnnpack_prefix}/lib/libmicrokernels-prod.a ${xnnpack_prefix}/lib/libcpuinfo.a
    ${xnnpack_prefix}/lib/libpthreadpool.a Threads::Threads)
  # For the bundle's manifest, from what this build used: the XNNPACK line of the prefix's stamp,
  # which is the pin in build-xnnpack.sh.
  file(STRINGS "${xnnpack_prefix}/.xnnpack-build-stamp" pd_xnnpack_stamp REGEX "^xnnpack ")
  pd_xnnpack_manifest("${pd_xnnpack_stamp}" PD_XNNPACK_MANIFEST)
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
else()
  message(FATAL_ERROR "PD_XNNPACK must be debian, fetch or system, not '${PD_XNNPACK}'")
endif()
