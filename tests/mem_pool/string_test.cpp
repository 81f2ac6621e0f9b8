/*
 * Table tests for the string helpers in mem_pool.h. They cover version-string validation,
 * case-insensitive bounded comparison, byte-to-hex formatting, the three-way compare, strdup, and
 * the reverse character search.
 */
#include <gtest/gtest.h>

#include "zubo_adapter/mem_pool.h"

namespace {

TEST(VersionFormatTest, Table) {
  struct Case { const char* text; bool ok; };
  // The table expects up to six dot-separated digit fields of at most eight digits each. Empty
  // fields, trailing or leading dots, letters, nine-digit fields and null are rejected.
  const Case cases[] = {
      {"30.01", true},        {"1.2.3", true},
      {"12345678.1", true},   {"1.2.3.4.5.6", true},
      {"", false},            {".1", false},
      {"1..2", false},        {"1.", false},
      {"1.2.3.4.5.6.7", false}, {"123456789.1", false},
      {"1.2a", false},        {"123456789012345678901", false},
      {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(uni_check_version_format(c.text), c.ok) << (c.text ? c.text : "null");
}

TEST(StrncasecmpTest, Table) {
  struct Case { const char* a; const char* b; int n; int sign; };
  const Case cases[] = {
      {"Smart/Device", "sMART/dEVICE", 12, 0},
      {"abc", "abc", 10, 0},
      {"abc", "abd", 2, 0},
      {"abc", "abd", 3, -1},
      {"b", "A", 1, 1},
      {"[", "{", 1, -1},  // only letters fold
  };
  for (const Case& c : cases) {
    const int r = uni_strncasecmp(c.a, c.b, c.n);
    // Only the sign of the result is checked, folded to -1, 0 or 1, so any magnitude the
    // comparison returns passes.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
  }
  // Passing the same pointer twice with a limit past its terminator must still give 0.
  const char* same = "x";
  EXPECT_EQ(uni_strncasecmp(same, same, 5), 0);
}

TEST(StringTest, SmallRoutines) {
  // Four hex digits for two bytes plus the terminator; {171, 1} formats as uppercase "AB01".
  char hex[5];
  const uint8_t bytes[] = {171, 1};
  EXPECT_STREQ(uni_bytes_to_hex_str(hex, bytes, 2), "AB01");

  EXPECT_EQ(uni_strcmp("a", "b"), -1);
  EXPECT_EQ(uni_strcmp("b", "a"), 1);
  EXPECT_EQ(uni_strcmp("a", "a"), 0);

  char* copy = uni_strdup("text");
  EXPECT_STREQ(copy, "text");
  Free(copy);
  EXPECT_EQ(uni_strdup(nullptr), nullptr);

  struct Case { const char* text; int offset; char ch; int result; };
  // The offset counts characters excluded from the end. For "a/b/c", offset 0 finds the '/' at
  // index 3, and offset 2 searches only "a/b" and finds index 1. Not found gives -2, while null
  // text or an offset reaching the length gives -1.
  const Case cases[] = {
      {"a/b/c", 0, '/', 3}, {"a/b/c", 2, '/', 1}, {"abc", 0, '/', -2},
      {"abc", 3, 'a', -1},  {nullptr, 0, 'a', -1},
  };
  for (const Case& c : cases) EXPECT_EQ(uni_str_rfind_char(c.text, c.offset, c.ch), c.result);
}

}  // namespace
