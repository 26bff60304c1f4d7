# CMake toolchain for arm64 (aarch64) Linux with Debian's cross compiler. It is not used from
# here: scripts/fetch-arm64-sysroot.sh copies it into the tree of arm64 libraries it unpacks,
# and it finds that tree beside itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(pd_arm64_libraries "${CMAKE_CURRENT_LIST_DIR}")
# Headers and libraries from the unpacked packages and the cross compiler's own tree only;
# programs (flatc, the photographs' and the model's fetchers) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${pd_arm64_libraries}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's cross compiler searches the build machine's /usr/include last; the arm64 headers
# (some of them in the multiarch folder) come first.
set(pd_arm64_include_flags
  "-isystem ${pd_arm64_libraries}/usr/include/aarch64-linux-gnu -isystem ${pd_arm64_libraries}/usr/include")
set(CMAKE_C_FLAGS_INIT "${pd_arm64_include_flags}")
# -Wno-psabi: GCC notes an ABI change of GCC 10 for functions passing small structs; the
# program and its libraries are built by one compiler.
set(CMAKE_CXX_FLAGS_INIT "${pd_arm64_include_flags} -Wno-psabi")

# Shared libraries name others (XNNPACK: cpuinfo and pthreadpool; libpng: zlib); the linker
# finds those here.
set(pd_arm64_link_flags
  "-Wl,-rpath-link,${pd_arm64_libraries}/usr/lib/aarch64-linux-gnu:${pd_arm64_libraries}/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${pd_arm64_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${pd_arm64_link_flags}")

# ctest, and the listing of GoogleTest's cases, run the programs under qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR "${pd_arm64_libraries}/emulator")
