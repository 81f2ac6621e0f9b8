/*
 * Tests the uni_log module through output callbacks that copy each line into vectors. The fixture
 * creates a manager at debug level with 1024-byte lines and a default terminal feeding g_def, and
 * releases it after every test, so each test starts from a fresh manager; further terminals feed
 * g_other and g_usr. Tests print through the module and check the line format, level and module
 * filtering, cutting of long lines, the split between raw and prefixed output, a second creation,
 * a terminal that logs, calls without a manager, and secret masking.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"

namespace {

// Lines each terminal received, emptied in SetUp so counts start at zero for every test.
std::vector<std::string> g_def;
std::vector<std::string> g_other;
std::vector<std::string> g_usr;

struct LogTest : ::testing::Test {
  void SetUp() override {
    g_def.clear();
    g_other.clear();
    g_usr.clear();
    ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_DEBUG, 1024, [](const char* l) { g_def.emplace_back(l); }), 0);
  }
  void TearDown() override { uni_log_release(); }
};

TEST_F(LogTest, LineCarriesTimeLabelLevelAndSourceBaseName) {
  // With the +01:00 zone the 08:49 UTC time prints as 09:49; the regex accepts second 42 or 43
  // since the clock may tick before printing.
  uni_time_set_posix(784111777 + 5, TIME_SRC_CLOUD);  // Sun, 06 Nov 1994 08:49:42 GMT
  uni_set_time_zone("+01:00");
  ASSERT_EQ(uni_log_print(nullptr, LOG_LEVEL_ERR, "a/b/c/dev.cpp", 42, "f", "value %d", 7), 0);
  ASSERT_EQ(g_def.size(), 1u);
  EXPECT_TRUE(std::regex_match(g_def[0], std::regex(R"(\[11-06 09:49:4[2-3]:\d{1,3} ZUBO Err\]\[dev\.cpp:42\] value 7\r\n)")))
      << g_def[0];
  // With the millisecond flag off, the ":ms" part of the prefix becomes "--".
  ASSERT_EQ(uni_log_set_ms_flag(0), 0);
  uni_log_print(nullptr, LOG_LEVEL_WARN, "dev.cpp", 1, "f", "x");
  EXPECT_TRUE(std::regex_match(g_def[1], std::regex(R"(\[11-06 09:49:4[2-3]-- ZUBO Warn\]\[dev\.cpp:1\] x\r\n)"))) << g_def[1];
}

TEST_F(LogTest, SourcePathIsCutAtTheLastSeparator) {
  struct Case { const char* path; const char* shown; };
  // Both '/' and '\' count as separators, and a null path prints as "Null".
  for (const Case c : {Case{"src/x/file.c", "[file.c:5]"}, Case{"C:\\src\\win.c", "[win.c:5]"},
                       Case{"plain.c", "[plain.c:5]"}, Case{nullptr, "[Null:5]"}}) {
    g_def.clear();
    uni_log_print(nullptr, LOG_LEVEL_INFO, c.path, 5, "f", "m");
    ASSERT_EQ(g_def.size(), 1u);
    EXPECT_NE(g_def[0].find(c.shown), std::string::npos) << g_def[0];
  }
}

TEST_F(LogTest, LevelFilterAndModuleLevels) {
  // TRACE is below the global debug level and gives -1002 with nothing printed; level 6 is out of
  // range and gives -2.
  EXPECT_EQ(uni_log_print(nullptr, LOG_LEVEL_TRACE, "f.c", 1, "f", "m"), -1002);
  EXPECT_EQ(uni_log_print(nullptr, 6, "f.c", 1, "f", "m"), -2);
  EXPECT_TRUE(g_def.empty());

  // An unregistered module: label ZUBO, global level decides.
  EXPECT_EQ(uni_log_print("mqtt", LOG_LEVEL_DEBUG, "f.c", 1, "f", "m"), 0);
  EXPECT_NE(g_def.back().find(" ZUBO Debug]"), std::string::npos);

  // Once registered, a module's name replaces the ZUBO label and its own level overrides the
  // global one, letting TRACE through.
  ASSERT_EQ(uni_log_add_module_level("mqtt", LOG_LEVEL_TRACE), 0);
  EXPECT_EQ(uni_log_print("mqtt", LOG_LEVEL_TRACE, "f.c", 1, "f", "m"), 0);
  EXPECT_NE(g_def.back().find(" mqtt Trace]"), std::string::npos);
  // A lower number is more severe: ERR reads back as 0, so WARN is filtered for this module.
  ASSERT_EQ(uni_log_set_module_level("mqtt", LOG_LEVEL_ERR), 0);
  EXPECT_EQ(uni_log_print("mqtt", LOG_LEVEL_WARN, "f.c", 1, "f", "m"), -1002);
  uint32_t level = 9;
  EXPECT_EQ(uni_log_get_module_level("mqtt", &level), 0);
  EXPECT_EQ(level, 0u);
  EXPECT_EQ(uni_log_del_module_level("mqtt"), 0);
  // After deletion the module is unknown, -114, and adding it with level 6 fails on the level, -2.
  EXPECT_EQ(uni_log_get_module_level("mqtt", &level), -114);
  EXPECT_EQ(uni_log_set_module_level("mqtt", 1), -114);
  EXPECT_EQ(uni_log_add_module_level("mqtt", 6), -2);
}

TEST_F(LogTest, LongMessageIsCutTo1023CharactersEndingInCrLf) {
  const std::string text(2000, 'x');
  ASSERT_EQ(uni_log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "f", "%s", text.c_str()), 0);
  ASSERT_EQ(g_def.size(), 1u);
  // The 1024-byte width leaves 1023 characters, and the cut line still ends in CR LF.
  EXPECT_EQ(g_def[0].size(), 1023u);
  EXPECT_EQ(g_def[0].substr(1021), "\r\n");
}

TEST_F(LogTest, EmptyFormatReportsFormatFailure) {
  // Formatting to an empty message returns -1003 and writes nothing.
  EXPECT_EQ(uni_log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "f", "%s", ""), -1003);
  EXPECT_TRUE(g_def.empty());
}

TEST_F(LogTest, RawLinesReachEveryTerminalPrefixedOnlyStandardOnes) {
  ASSERT_EQ(uni_log_add_output_term("mqttRLog", [](const char* l) { g_other.emplace_back(l); }), 0);
  ASSERT_EQ(uni_log_set_usr_output([](const char* l, FILE*) { g_usr.emplace_back(l); }), 0);
  uni_log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "f", "prefixed");
  ASSERT_EQ(uni_log_print_raw("raw %d", 1), 0);
  // Standard terminals get both the prefixed and the raw line; the added terminal gets only the
  // raw text, with neither prefix nor CR LF.
  EXPECT_EQ(g_def.size(), 2u);
  EXPECT_EQ(g_usr.size(), 2u);
  ASSERT_EQ(g_other.size(), 1u);
  EXPECT_EQ(g_other[0], "raw 1");
  EXPECT_EQ(uni_log_del_output_term("mqttRLog"), 0);
  uni_log_print_raw("again");
  EXPECT_EQ(g_other.size(), 1u);
}

TEST_F(LogTest, UserFileTerminalWritesTheLine) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  ASSERT_EQ(uni_log_set_usr_file(mem), 0);
  uni_log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "f", "to file");
  // The memstream's buf and len reflect writes only after a flush.
  fflush(mem);
  EXPECT_NE(std::string(buf, len).find("to file\r\n"), std::string::npos);
  // The file terminal is cleared before fclose so the logger keeps no closed stream.
  uni_log_set_usr_file(nullptr);
  fclose(mem);
  free(buf);
}

TEST_F(LogTest, SecondCreationOnlyChangesTheLevel) {
  // The second creation returns 0, yet only the level changes: NOTICE reads back as 2, while width
  // and terminal stay those of the first creation.
  ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_NOTICE, 16, [](const char*) {}), 0);
  uint32_t level = 9;
  ASSERT_EQ(uni_log_get_level(&level), 0);
  EXPECT_EQ(level, 2u);
  uni_log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "f", "still 1024 wide and to the first terminal");
  ASSERT_EQ(g_def.size(), 1u);
  EXPECT_NE(g_def[0].find("first terminal\r\n"), std::string::npos);
  EXPECT_EQ(uni_log_set_level(6), -2);
}

TEST_F(LogTest, TerminalThatLogsIsRefusedInsteadOfDeadlocking) {
  static int inner = 1;
  uni_log_add_output_term("def_output", [](const char*) {
    inner = uni_log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "f", "inner");
  });
  // The print made inside the terminal returns -1 instead of blocking, and the outer print still
  // succeeds.
  ASSERT_EQ(uni_log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "f", "outer"), 0);
  EXPECT_EQ(inner, -1);
}

TEST(LogNoManagerTest, CallsWithoutManagerAreRefused) {
  // Without the fixture no manager exists, so calls give -2; creation also checks level range,
  // nonzero width and a non-null output.
  EXPECT_EQ(uni_log_print(nullptr, 0, "f.c", 1, "f", "m"), -2);
  EXPECT_EQ(uni_log_print_raw("m"), -2);
  EXPECT_EQ(uni_log_set_level(1), -2);
  EXPECT_EQ(uni_log_create_manage(6, 1024, uni_log_output), -2);
  EXPECT_EQ(uni_log_create_manage(1, 0, uni_log_output), -2);
  EXPECT_EQ(uni_log_create_manage(1, 1024, nullptr), -2);
}

TEST(LogMaskTest, ShowsLengthAndLastFourOfLongSecretsOnly) {
  char out[48];
  // Only secrets long enough show their last four characters; a null secret is reported as length
  // 0.
  EXPECT_STREQ(uni_log_mask_secret("0123456789abcdef", out, sizeof(out)), "len:16 ***cdef");
  EXPECT_STREQ(uni_log_mask_secret("short", out, sizeof(out)), "len:5 ***");
  EXPECT_STREQ(uni_log_mask_secret(nullptr, out, sizeof(out)), "len:0 ***");
}

}  // namespace
