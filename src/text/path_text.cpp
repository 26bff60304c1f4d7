#include "path_text.h"

namespace presence {

std::string join_path(const std::string& head, const std::string& tail) {
  if (head.empty()) return tail;
  if (head.back() == '/') return head + tail;
  return head + "/" + tail;
}

}  // namespace presence
