#pragma once

#include <string>

namespace presence {

// The stop signal file: "presence_detector.stop" in $TMPDIR (/tmp when unset),
// read afresh at every call.
std::string get_stop_signal_path();

// True when an entry exists at the path that belongs to this process's
// effective user and, followed if it is a link, leads to something that
// exists. In a shared directory any user could create the name; a stranger's
// entry is neither obeyed nor removed. Never fails.
bool should_stop();

// Removes the stop signal file when should_stop() would obey it; every error
// of the removal is ignored (a directory, for one, stays).
void remove_stop_signal();

}  // namespace presence
