#pragma once

#include <string>

namespace text {

// Joins two path parts with exactly one '/' between them (none is added when
// `head` already ends with one, and an empty head gives `tail` alone).
std::string join_path(const std::string& head, const std::string& tail);

// The directory that holds `path`: everything before its last '/', "/" for a
// name right under the root, and "." for a bare name (the working directory).
std::string parent_directory(const std::string& path);

// What follows the last '/' of `path`; all of it when there is none.
std::string last_component(const std::string& path);

}  // namespace text
