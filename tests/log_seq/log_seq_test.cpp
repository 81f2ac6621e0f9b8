/*
 * Tests log_seq, a named ring of numbered steps closed by an error entry and rendered as one line.
 * The fixture sets the clock to kNov1994 and creates an "mqtt" sequence whose end callback records
 * call count, end time and repeat count in g_ended, then releases it after the test. The helpers
 * build one entry per value type. A sequence is driven by inserting steps, ending it with
 * insert_err_log_seq, which calls the callback, rendering with make_log_seq_string, and starting
 * again with reset_log_seq.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_base/log_seq.h"
#include "zubo_base/uni_time.h"

namespace {

constexpr uint32_t kNov1994 = 784111777;  // 11-06 08:49:37 UTC

// An entry is id, value type, then a zeroed value union and tail.
LogSeqEntry none(uint8_t id) { return LogSeqEntry{id, LOG_SEQ_NONE, {}, {}}; }

LogSeqEntry num(uint8_t id, int32_t v) {
  LogSeqEntry e{id, LOG_SEQ_INT, {}, {}};
  e.value.int_value = v;
  return e;
}

LogSeqEntry hex(uint8_t id, uint32_t v) {
  LogSeqEntry e{id, LOG_SEQ_HEX, {}, {}};
  e.value.hex_value = v;
  return e;
}

LogSeqEntry when(uint8_t id, uint32_t v) {
  LogSeqEntry e{id, LOG_SEQ_TIME, {}, {}};
  e.value.time_value = v;
  return e;
}

LogSeqEntry text(uint8_t id, const char* s) {
  LogSeqEntry e{id, LOG_SEQ_STRING, {}, {}};
  // At most one byte less than the field is copied, so the zeroed last byte keeps the text
  // terminated and longer text is cut.
  memcpy(e.value.str_value, s, std::min(strlen(s), sizeof(e.value.str_value) - 1));
  return e;
}

struct Ended {
  int calls = 0;
  uint32_t end_time = 0;
  uint32_t erc = 0;
};
Ended g_ended;

struct LogSeqTest : ::testing::Test {
  LogSeq* seq = nullptr;
  void SetUp() override {
    g_ended = {};
    uni_time_set_posix(kNov1994, TIME_SRC_CLOUD);
    // Records the ending's time and repeat count for the tests to compare.
    ASSERT_EQ(create_log_seq("mqtt", [](LogSeq*, uint32_t t, uint32_t erc) {
      ++g_ended.calls;
      g_ended.end_time = t;
      g_ended.erc = erc;
    }, &seq), 0);
  }
  void TearDown() override { release_log_seq(seq); }

  // The rendered string is allocated by the module and released here with Free; on failure an
  // empty string comes back.
  std::string render() {
    char* out = nullptr;
    EXPECT_EQ(make_log_seq_string(seq, &out), 0);
    std::string s = out != nullptr ? out : "";
    Free(out);
    return s;
  }
};

TEST_F(LogSeqTest, RendersEveryValueTypeOldestFirst) {
  const LogSeqEntry entries[] = {none(1), num(2, -5), hex(3, 0xBEEF), when(4, kNov1994), text(5, "0123456789abcdefghi")};
  for (const auto& e : entries) ASSERT_EQ(insert_log_seq(seq, &e), 0);
  LogSeqEntry odd = none(6);
  odd.type = 9;
  const LogSeqEntry end = num(7, -3);
  ASSERT_EQ(insert_log_seq(seq, &odd), 0);
  ASSERT_EQ(insert_err_log_seq(seq, &end), 0);
  const std::string time = "11-06 08:49:3";  // seconds may have moved on
  const std::string line = render();
  // rfind at position 0 is a prefix check: name, the literal 30.01, then the current time.
  EXPECT_EQ(line.rfind("mqtt | 30.01 | " + time, 0), 0u) << line;
  // Hex prints lowercase with 0x, a time value as MM-DD HH:MM:SS, and both the NONE type and the
  // unknown type 9 print the id alone.
  EXPECT_NE(line.find(" | erc:0 | [1 | 2:-5 | 3:0xbeef | 4:11-06 08:49:37 | 5:0123456789abcdefghi | 6 | 7:-3]"),
            std::string::npos)
      << line;
  // Ending the sequence calls the callback exactly once.
  EXPECT_EQ(g_ended.calls, 1);
  EXPECT_GE(g_ended.end_time, kNov1994);
}

TEST_F(LogSeqTest, SameStepAgainReplacesItsValue) {
  const LogSeqEntry a = num(1, 1), b = num(2, 2), c = num(2, 3), end = none(9);
  insert_log_seq(seq, &a);
  insert_log_seq(seq, &b);
  insert_log_seq(seq, &c);
  insert_err_log_seq(seq, &end);
  // A repeated step id replaces its value in place, giving 2:3 rather than a second entry.
  EXPECT_NE(render().find("[1:1 | 2:3 | 9]"), std::string::npos);
}

TEST_F(LogSeqTest, RingKeepsTheLastNineStepsAndTheEnd) {
  for (uint8_t id = 1; id <= 12; ++id) {
    const LogSeqEntry e = none(id);
    insert_log_seq(seq, &e);
  }
  const LogSeqEntry end = num(99, 1);
  insert_err_log_seq(seq, &end);
  // Of twelve steps the ring keeps the last nine, 4 to 12, with the ending entry after them.
  EXPECT_NE(render().find("[4 | 5 | 6 | 7 | 8 | 9 | 10 | 11 | 12 | 99:1]"), std::string::npos) << render();
}

TEST_F(LogSeqTest, ProvisioningSequencesOmitTimeAndRepeatCount) {
  ASSERT_EQ(change_log_seq_name(seq, "ap_cfg"), 0);
  const LogSeqEntry end = none(3);
  insert_err_log_seq(seq, &end);
  // The "ap_cfg" sequence renders without the time and erc fields; a 16-character name is refused
  // while 15 fits.
  EXPECT_EQ(render(), "ap_cfg | 30.01 | [3]");
  EXPECT_EQ(change_log_seq_name(seq, "a_name_of_16_chr"), -2);
}

TEST_F(LogSeqTest, EndedSequenceRefusesEntriesUntilReset) {
  char* out = nullptr;
  // Rendering before the sequence has ended fails with -1201.
  EXPECT_EQ(make_log_seq_string(seq, &out), -1201);
  const LogSeqEntry step = num(1, 1), end = num(2, 2);
  insert_log_seq(seq, &step);
  insert_err_log_seq(seq, &end);
  // An ended sequence refuses both kinds of insert with -1200 until it is reset, and the reset
  // empties it again.
  EXPECT_EQ(insert_log_seq(seq, &step), -1200);
  EXPECT_EQ(insert_err_log_seq(seq, &end), -1200);
  ASSERT_EQ(reset_log_seq(seq), 0);
  EXPECT_EQ(make_log_seq_string(seq, &out), -1201);
  EXPECT_EQ(insert_log_seq(seq, &step), 0);
}

TEST_F(LogSeqTest, RepeatCountAcrossResets) {
  const LogSeqEntry end = num(5, -1), other = num(5, -2);
  struct Step { const LogSeqEntry* end; uint32_t erc; };
  // erc counts endings in a row with the same entry: end three times gives 0, 1, 2; other has the
  // same id but another value and gives 0, and so does end after it.
  for (const Step s : {Step{&end, 0}, Step{&end, 1}, Step{&end, 2}, Step{&other, 0}, Step{&end, 0}}) {
    reset_log_seq(seq);
    ASSERT_EQ(insert_err_log_seq(seq, s.end), 0);
    EXPECT_EQ(g_ended.erc, s.erc);
    EXPECT_NE(render().find("erc:" + std::to_string(s.erc) + " | ["), std::string::npos);
  }
}

TEST_F(LogSeqTest, ResetDropsStaleEntries) {
  for (uint8_t id = 1; id <= 10; ++id) {
    const LogSeqEntry e = num(id, id);
    insert_log_seq(seq, &e);
  }
  const LogSeqEntry end = none(50);
  insert_err_log_seq(seq, &end);
  // The reset empties the ring, so num(10, 77) is added fresh instead of replacing the old step
  // 10.
  reset_log_seq(seq);
  // Same id and type as the entry before the reset: still a new entry.
  const LogSeqEntry again = num(10, 77), end2 = none(51);
  insert_log_seq(seq, &again);
  insert_err_log_seq(seq, &end2);
  EXPECT_NE(render().find("[10:77 | 51]"), std::string::npos) << render();
}

TEST_F(LogSeqTest, OverlongRenderingIsBounded) {
  ASSERT_EQ(change_log_seq_name(seq, "fifteen_chars__"), 0);
  for (uint8_t id = 200; id < 209; ++id) {
    const LogSeqEntry e = text(id, "0123456789abcdefghijk");
    insert_log_seq(seq, &e);
  }
  const LogSeqEntry end = text(250, "0123456789abcdefghi");
  insert_err_log_seq(seq, &end);
  const std::string line = render();
  // Nine long text steps and a long ending overflow the line, which is cut to exactly
  // LOG_SEQ_LINE_MAX with its prefix kept.
  EXPECT_EQ(line.size(), static_cast<size_t>(LOG_SEQ_LINE_MAX));
  EXPECT_EQ(line.rfind("fifteen_chars__ | 30.01 | ", 0), 0u);
}

TEST(LogSeqCreateTest, ArgumentsAreChecked) {
  LogSeq* seq = nullptr;
  EXPECT_EQ(create_log_seq("sixteen_chars___", nullptr, &seq), -2);
  EXPECT_EQ(create_log_seq(nullptr, nullptr, &seq), -2);
  EXPECT_EQ(create_log_seq("x", nullptr, nullptr), -2);
  ASSERT_EQ(create_log_seq("fifteen_chars__", nullptr, &seq), 0);
  const LogSeqEntry end = none(1);
  // A null end callback is allowed at creation, and ending still succeeds.
  EXPECT_EQ(insert_err_log_seq(seq, &end), 0);  // no callback
  EXPECT_EQ(insert_log_seq(nullptr, &end), -2);
  EXPECT_EQ(make_log_seq_string(seq, nullptr), -2);
  release_log_seq(seq);
}

}  // namespace
