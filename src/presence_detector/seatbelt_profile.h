#pragma once

#include <string>
#include <utility>
#include <vector>

#include "process_lock.h"

namespace presence {

// The Seatbelt profile lock_process applies, with its parameters (name,
// value): READABLE_PATH_0 onwards, the request's readable paths resolved.
// `no_new_code` adds the rule against generated code, which an older
// Seatbelt may not know.
struct SeatbeltProfile {
  std::string text;
  std::vector<std::pair<std::string, std::string>> parameters;
};
SeatbeltProfile seatbelt_profile(const LockRequest& request, bool no_new_code);

}  // namespace presence
