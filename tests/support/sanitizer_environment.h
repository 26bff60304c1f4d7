#pragma once

#include <string>
#include <vector>

// What a sanitizer-built program started by a test needs in its environment beyond what the
// test was given, by platform. On macOS: MallocNanoZone=0, or the system allocator prints
// "malloc: nano zone abandoned..." on standard error before main, where the tests check it; and
// detect_container_overflow=0 in ASAN_OPTIONS, as OpenCV and GoogleTest are built without the
// sanitizer and libc++'s annotated containers then report overflows that are none. Linux needs
// neither. The tests run the macOS value on Linux through `platform`.
enum class SanitizerPlatform { kLinux, kMacOS };

#ifdef __APPLE__
inline constexpr SanitizerPlatform kThisSanitizerPlatform = SanitizerPlatform::kMacOS;
#else
inline constexpr SanitizerPlatform kThisSanitizerPlatform = SanitizerPlatform::kLinux;
#endif

// `environment` ("NAME=value" entries) with the platform's settings added: an ASAN_OPTIONS
// there keeps its options and gets the platform's after them; a MallocNanoZone there is kept.
std::vector<std::string> with_sanitizer_settings(std::vector<std::string> environment, SanitizerPlatform platform);
