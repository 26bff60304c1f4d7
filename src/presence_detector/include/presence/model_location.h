#pragma once

#include <string>

namespace presence {

// The model's path relative to the directory that holds `mediapipe/`.
extern const char* const kModelRelativePath;

// In an application bundle (the executable in .../Contents/MacOS/), the
// bundle's Contents/Resources directory; otherwise empty.
std::string packaged_resource_directory();

// Where the program loads its model: under the bundle's resources in a
// packaged run, else `program_dir` joined with ../../ and the relative path
// (not normalised).
std::string locate_model(const std::string& program_dir);

// True when anything exists at `path`; never fails (unexaminable counts as absent).
bool path_exists(const std::string& path);

}  // namespace presence
