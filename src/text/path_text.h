#pragma once

#include <string>

namespace presence {

// Joins two path parts with exactly one '/' between them (none is added when
// `head` already ends with one, and an empty head gives `tail` alone).
std::string join_path(const std::string& head, const std::string& tail);

}  // namespace presence
