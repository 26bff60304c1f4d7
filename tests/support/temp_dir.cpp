#include "temp_dir.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <filesystem>
#include <stdexcept>

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  char resolved[PATH_MAX];
  path_ = realpath(pattern.c_str(), resolved) ? resolved : pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;  // a destructor must not throw; what cannot be removed stays
  std::filesystem::remove_all(path_, ignored);
}
