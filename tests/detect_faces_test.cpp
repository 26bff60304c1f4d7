// detect_faces as its user sees it: the JSON lines, the exit statuses and the
// default model.

#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.h"

namespace {

const std::string kTool = PD_DETECT_FACES_BIN;
const std::string kImages = PD_TEST_IMAGE_DIR;

TEST(DetectFaces, PrintsOneLinePerImageWithTheDefaultModel) {
  const std::string face = kImages + "/astronaut.png";
  // A path that JSON must escape, for an image that is read and one that is not.
  TempDir dir("detect-faces");
  const std::string none = dir.path() + "/chelsea \"copy\".png";
  std::filesystem::copy_file(kImages + "/chelsea.png", none);
  const std::string missing = dir.path() + "/no \"such\" image.png";
  ChildProcess child({kTool, face, none, missing});
  EXPECT_EQ(child.read_all_lines(),
            (std::vector<std::string>{
                "{\"image\": \"" + face +
                    "\", \"width\": 512, \"height\": 512, \"detections\": [{\"score\": 0.921739, \"box\": [177, 82, "
                    "95, 95], \"keypoints\": [[0.3935, 0.2049], [0.4802, 0.2131], [0.4305, 0.2486], [0.4293, "
                    "0.2903], [0.3480, 0.2260], [0.5316, 0.2419]]}]}",
                "{\"image\": \"" + dir.path() +
                    "/chelsea \\\"copy\\\".png\", \"width\": 451, \"height\": 300, \"detections\": []}",
                "{\"image\": \"" + dir.path() + "/no \\\"such\\\" image.png\", \"error\": \"cannot read the image\"}",
            }));
  const auto exit = child.wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 1);  // one image failed
}

TEST(DetectFaces, ThresholdAndModelOptions) {
  const std::string face = kImages + "/astronaut.png";
  const struct {
    std::vector<std::string> args;
    int code;
    size_t lines;
    const char* diagnostic;
  } cases[] = {
      {{"--min-confidence", "0.95", face}, 0, 1, ""},  // the face scores 0.92: no detection, no failure
      {{"--min-confidence", "1.5", face}, 2, 0, "--min-confidence"},
      {{"--min-confidence", "half", face}, 2, 0, "--min-confidence"},
      {{"--model", kImages + "/missing.tflite", face}, 1, 0, "missing.tflite"},
      {{"--bogus", face}, 2, 0, "unknown option --bogus"},
      {{}, 2, 0, "no image given"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildProcess child(argv);
    const std::vector<std::string> lines = child.read_all_lines();
    EXPECT_EQ(lines.size(), c.lines);
    if (c.lines == 1) {
      EXPECT_NE(lines[0].find("\"detections\": []"), std::string::npos) << lines[0];
    }
    const auto exit = child.wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_NE(child.stderr_text().find(c.diagnostic), std::string::npos) << child.stderr_text();
  }
}

}  // namespace
