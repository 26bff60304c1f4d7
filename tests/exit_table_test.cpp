// The exit statuses that docs/protocol.md lists for hosts are exactly those
// the program's constants give: the table is the hosts' copy of program.h.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "presence/program.h"

namespace {

// The first column of the table whose header reads "| status |", each
// number of it ("130, 143, 129" gives three).
std::set<int> documented_statuses(const std::string& markdown) {
  std::set<int> statuses;
  std::istringstream lines(markdown);
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| status |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.rfind('|', 0) != 0) break;
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    for (size_t at = first.find_first_of("0123456789"); at != std::string::npos;) {
      const size_t end = first.find_first_not_of("0123456789", at);
      statuses.insert(std::stoi(first.substr(at, end - at)));
      at = first.find_first_of("0123456789", end);
    }
  }
  return statuses;
}

TEST(ExitTable, TheProtocolReferenceListsEveryStatusTheProgramEndsWithAndNoOther) {
  std::ifstream in(std::string(PD_SOURCE_DIR) + "/docs/protocol.md");
  ASSERT_TRUE(in.good());
  const std::string markdown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  using namespace presence;
  const std::set<int> program = {0,
                                 kExitExpectedFailure,
                                 kExitUsage,
                                 kExitBadModel,
                                 kExitFailure,
                                 kExitIoError,
                                 kExitSignalBase + SIGINT,
                                 kExitSignalBase + SIGTERM,
                                 kExitSignalBase + SIGHUP};
  EXPECT_EQ(documented_statuses(markdown), program);
}

}  // namespace
