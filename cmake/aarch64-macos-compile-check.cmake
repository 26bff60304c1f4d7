# The tree compiled for aarch64 macOS by zig's clang (scripts/fetch-macos-compiler.sh) on Linux,
# for scripts/macos-compile-check.sh: every source compiles there, warnings as errors, and nothing
# is linked (the "links" only touch their output), since the dependencies' libraries are Linux's.
#   PD_MACOS_COMPILER_DIR  the compiler's folder (bin/cc, bin/c++)
#   PD_MACOS_HEADERS       a folder of the third-party headers only (include/, lib/ with empty
#                          stand-ins), the one place packages and headers are looked for
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PD_MACOS_COMPILER_DIR PD_MACOS_HEADERS)
set(CMAKE_C_COMPILER "${PD_MACOS_COMPILER_DIR}/bin/cc")
set(CMAKE_CXX_COMPILER "${PD_MACOS_COMPILER_DIR}/bin/c++")
# zig's target names the architecture and the oldest macOS; no SDK is on this machine.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)

set(CMAKE_FIND_ROOT_PATH "${PD_MACOS_HEADERS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)  # flatc, python3, node: the host's
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

foreach(language C CXX)
  set(CMAKE_${language}_LINK_EXECUTABLE "<CMAKE_COMMAND> -E touch <TARGET>")
  set(CMAKE_${language}_CREATE_STATIC_LIBRARY "<CMAKE_COMMAND> -E touch <TARGET>")
  set(CMAKE_${language}_CREATE_SHARED_LIBRARY "<CMAKE_COMMAND> -E touch <TARGET>")
endforeach()
# Nothing built here runs: the tests are listed when ctest runs, which it never does here.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
