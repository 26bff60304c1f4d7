// The macOS lock's Seatbelt profile, as text, on every system: what it takes
// away, and how the paths the loop still reads come back, each resolved as
// Seatbelt matches paths (through links) and by its kind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "seatbelt_profile.h"
#include "temp_dir.h"

using presence::LockRequest;
using presence::seatbelt_profile;

namespace {

// Matches may overlap, because each search resumes one byte after the last match began: "aa" in
// "aaa" counts 2. The tests compare with exact counts, so a rule written twice fails just as a
// missing one does.
size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

TEST(SeatbeltProfile, TakesAwayNetworkProgramsWritesAndPrivateReadsAndOptionallyNewCode) {
  for (const bool no_new_code : {true, false}) {
    SCOPED_TRACE(no_new_code);
    const auto profile = seatbelt_profile(LockRequest{}, no_new_code);
    // With a start position of 0, rfind can match only at the beginning, so this checks the
    // prefix. The general allow has to come first, since a later one would undo every denial.
    EXPECT_EQ(profile.text.rfind("(version 1)\n(allow default)\n", 0), 0u) << "the last matching rule wins";
    for (const char* rule : {"(deny network*)", "(deny process-exec*)", "(deny process-fork)", "(deny file-write*)",
                             "(subpath \"/Users\")", "(subpath \"/private/tmp\")"})
      EXPECT_EQ(count(profile.text, rule), 1u) << rule;
    EXPECT_EQ(count(profile.text, "(deny dynamic-code-generation)"), no_new_code ? 1u : 0u);
    // The searched text stops before any path filter, so it finds a read-back rule of either kind,
    // literal or subpath.
    EXPECT_EQ(count(profile.text, "(allow file-read-data"), 0u) << "nothing is read back without a readable path";
    EXPECT_TRUE(profile.parameters.empty());
  }
}

TEST(SeatbeltProfile, EachReadablePathComesBackResolvedAsAFileOrATree) {
  TempDir dir("seatbelt");
  // These plain paths are also the expected results, which holds only while dir.path() itself
  // contains no link.
  const std::string video = dir.path() + "/video.avi", frames = dir.path() + "/frames";
  std::ofstream(video) << "";
  ASSERT_EQ(mkdir(frames.c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), (dir.path() + "/link").c_str()), 0);
  // Three cases: a file reached through a link, a directory named directly, and a missing name
  // behind a link. For the last, the link is still resolved and the name kept, and it gets a
  // literal rule like a file.
  const LockRequest request{-1, -1, {dir.path() + "/link/video.avi", frames, dir.path() + "/link/not-yet"}};
  const auto profile = seatbelt_profile(request, true);
  // The number in each name is the path's position in the request, and the comparison also checks
  // the order.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"READABLE_PATH_0", video}, {"READABLE_PATH_1", frames}, {"READABLE_PATH_2", dir.path() + "/not-yet"}};
  EXPECT_EQ(profile.parameters, expected);
  for (const char* rule : {"(allow file-read-data file-read-xattr (literal (param \"READABLE_PATH_0\")))\n",
                           "(allow file-read-data file-read-xattr (subpath (param \"READABLE_PATH_1\")))\n",
                           "(allow file-read-data file-read-xattr (literal (param \"READABLE_PATH_2\")))\n"})
    EXPECT_EQ(count(profile.text, rule), 1u) << rule;
  // Allowed after the denials, or they would take the paths away again.
  EXPECT_GT(profile.text.find("READABLE_PATH_0"), profile.text.find("(deny file-read-data"));
}

}  // namespace
