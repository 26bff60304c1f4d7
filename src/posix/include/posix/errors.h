#pragma once

#include <string>

namespace posix {

// The system's text for an errno value ("Broken pipe").
std::string error_text(int error);

// "what: the system's text", the form of every diagnostic that reports a failed call.
std::string failure(const std::string& what, int error);

}  // namespace posix
