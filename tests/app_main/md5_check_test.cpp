// The installed-file check: md5sum over the shipped list, every file OK.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/sim.h"
#include "src/Control/AppMain.h"
#include "src/Control/BuiltinSettings.h"
#include "tests/platform/board_fixture.h"

namespace {

// SetUp asserts exactly three list lines, one per file here.
const char* const kInstalled[] = {"/customer/door_station", "/customer/res/unlock.aac", "/customer/res/font.bin"};

// The line the host's own md5sum gives for a board file, with its board path.
std::string HostMd5Line(const std::string& root, const std::string& boardPath) {
  // The host's md5sum gives the reference digest; the quotes keep the root path one shell word.
  const std::string cmd = "md5sum '" + root + boardPath + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char hex[33] = {};
  // Only the 32 hex digits are read; a failed popen or short output yields an empty line, which
  // the newline count in SetUp catches.
  const size_t n = p != nullptr ? std::fread(hex, 1, 32, p) : 0;
  if (p != nullptr) pclose(p);
  // The line names the board path, not the host path, in md5sum's two-space format.
  return n == 32 ? std::string(hex) + "  " + boardPath + "\n" : std::string();
}

class Md5CheckTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    std::string list;
    for (const char* path : kInstalled) {
      write(path, std::string("contents of ") + path);
      list += HostMd5Line(root, path);
    }
    ASSERT_EQ(std::count(list.begin(), list.end(), '\n'), 3);
    write(kInstalledMd5ListPath, list);
  }
  // AllOk returns what md5sum -c prints when every listed file passes.
  std::string AllOk() const {
    std::string out;
    for (const char* path : kInstalled) out += std::string(path) + ": OK\n";
    return out;
  }
  // md5sum command lines the check ran.
  static size_t Md5sumRuns() {
    size_t n = 0;
    // Each comparison adds 0 or 1, counting recorded commands equal to that exact line.
    for (const auto& text : events("cmd")) n += text == "md5sum -c /customer/ApplicantMD5";
    return n;
  }
};

// md5sumRuns says whether the check got as far as running md5sum; ListMissing expects 0, so a
// missing list stops the check before the command, while EmptyList still runs it.
struct Md5Case {
  const char* name;
  void (*prepare)(Md5CheckTest& t, const std::string& root);
  int result;
  size_t md5sumRuns;
};

void PrintTo(const Md5Case& c, std::ostream* os) { *os << c.name; }

const Md5Case kMd5Cases[] = {
    {"EveryFileMatches", [](Md5CheckTest&, const std::string&) {}, 0, 1},
    {"ListMissing",
     [](Md5CheckTest&, const std::string& root) { std::filesystem::remove(root + kInstalledMd5ListPath); }, -1, 0},
    {"EmptyList", [](Md5CheckTest& t, const std::string&) { t.write(kInstalledMd5ListPath, ""); }, -1, 1},
    {"OneFileChanged",
     [](Md5CheckTest& t, const std::string&) { t.write("/customer/res/unlock.aac", "tampered"); }, -1, 1},
    {"OneFileMissing",
     [](Md5CheckTest&, const std::string& root) { std::filesystem::remove(root + "/customer/res/font.bin"); }, -1,
     1},
    {"Md5sumNotInstalled", [](Md5CheckTest&, const std::string&) { sim_script_command("md5sum", "", 127); }, -1, 1},
    {"Md5sumSaysNothing", [](Md5CheckTest&, const std::string&) { sim_script_command("md5sum", "", 0); }, -1, 1},
};

class Md5CaseTest : public Md5CheckTest, public ::testing::WithParamInterface<Md5Case> {};

TEST_P(Md5CaseTest, Outcome) {
  // prepare damages one thing after SetUp has built a passing board.
  GetParam().prepare(*this, root);
  EXPECT_EQ(CheckApplicationMD5(), GetParam().result);
  EXPECT_EQ(Md5sumRuns(), GetParam().md5sumRuns);
}

INSTANTIATE_TEST_SUITE_P(Installed, Md5CaseTest, ::testing::ValuesIn(kMd5Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// md5sum's own verdict and the number of files it vouched for both count.
TEST_F(Md5CheckTest, OkLinesAloneDoNotPass) {
  // Every file is reported OK but the exit status is 1, so the check fails on the status alone.
  sim_script_command("md5sum", AllOk(), 1);
  EXPECT_EQ(CheckApplicationMD5(), -1) << "failing exit status";
  // This cuts AllOk just before the font.bin line, leaving two OK lines with status 0.
  const std::string firstTwo = AllOk().substr(0, AllOk().rfind("/customer/res/font.bin"));
  sim_script_command("md5sum", firstTwo, 0);
  EXPECT_EQ(CheckApplicationMD5(), -1) << "a listed file not reported";
  sim_script_command("md5sum", AllOk(), 0);
  EXPECT_EQ(CheckApplicationMD5(), 0);
}

}  // namespace
