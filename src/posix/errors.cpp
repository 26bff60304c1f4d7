/*
 * Builds the text of error messages from errno values, through strerror.
 */
#include "posix/errors.h"

#include <cstring>

namespace posix {

std::string error_text(int error) { return std::strerror(error); }

std::string failure(const std::string& what, int error) { return what + ": " + error_text(error); }

}  // namespace posix
