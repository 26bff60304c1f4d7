#pragma once

#include <map>
#include <optional>
#include <string>

// Parses one line as a flat JSON object of strings, numbers and literals;
// returns nothing unless the whole line is exactly such an object. Values are
// kept as their decoded text (strings unescaped, numbers and literals as written).
std::optional<std::map<std::string, std::string>> parse_flat_json(const std::string& line);
