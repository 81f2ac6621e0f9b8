// The session command protocol with a phone: every command's answer byte by
// byte, the events the fake application sees with their records, the speaker
// between two phones, an over-long payload and a wrong magic.
#include <gtest/gtest.h>

#include "tests/ipc_p2p/phone_session.h"
#include "tests/support/wait.h"

namespace p2p_test {
namespace {

using zubo_test::wait_for;
using Words = std::vector<uint32_t>;

// One request with its command, sub-command and payload words, plus the payload of each answer
// expected in order; an empty answer list means no answer.
struct CommandRow {
  const char* name;
  int cmd, sub;
  Words words;
  std::vector<Words> answers;        // payload words of each answer, in order
  std::vector<std::string> events;  // events raised meanwhile
};

class CommandTest : public P2pServiceTest {
 protected:
  void SetUp() override {
    P2pServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(start_service(), 0);
    // The first phone logs in with the device password, and setup waits until the service counts
    // one live session.
    first_ = phone(password(), "cmd1");
    std::string why;
    ASSERT_TRUE(first_->connected(&why)) << why;
    ASSERT_TRUE(first_->login());
    ASSERT_TRUE(wait_for([&] { return alive() == 1; }));
  }
  void TearDown() override {
    // first_ may already be null here, since the speaker test releases it.
    hold_event(-1);
    if (first_) first_->quit();
    P2pServiceTest::TearDown();
  }

  // Runs a row on a phone: its answers (header echoed) and its events.
  void run(Phone& phone, const CommandRow& row, uint32_t req) {
    SCOPED_TRACE(row.name);
    // The event count is taken first, so only events raised by this row are compared.
    const size_t before = events().snapshot().size();
    std::string w;
    // Words are joined with commas: {4, 2026} becomes "4,2026".
    for (uint32_t v : row.words) w += (w.empty() ? "" : ",") + std::to_string(v);
    phone.request(R"({"op":"cmd","cmd":)" + std::to_string(row.cmd) + R"(,"sub":)" + std::to_string(row.sub) +
                  R"(,"req":)" + std::to_string(req) + R"(,"words":[)" + w + "]}");
    for (const Words& expected : row.answers) {
      const zubo_test::Json a = phone.answer();
      ASSERT_TRUE(a && int_of(a.get(), "ok") != 0);
      EXPECT_EQ(int_of(a.get(), "magic"), 0x12345678);
      EXPECT_EQ(int_of(a.get(), "req"), static_cast<int>(req));
      EXPECT_EQ(int_of(a.get(), "one"), 1);
      EXPECT_EQ(int_of(a.get(), "cmd"), row.cmd);
      EXPECT_EQ(int_of(a.get(), "sub"), row.sub);
      // Each payload word is 4 bytes, so three words give a len of 12.
      EXPECT_EQ(int_of(a.get(), "len"), static_cast<int>(expected.size() * 4));
      EXPECT_EQ(words_of(a.get()), expected);
    }
    // Waits for at least as many new events as the row lists before checking that no further
    // answer comes.
    ASSERT_TRUE(wait_for([&] { return events().snapshot().size() >= before + row.events.size(); }));
    // Nothing further arrives for this row.
    const zubo_test::Json extra = phone.answer(0);
    EXPECT_TRUE(extra && int_of(extra.get(), "len") == -1) << row.name;
    const auto seen = events().snapshot();
    // The new events must match the row's list exactly and in order.
    EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<long>(before), seen.end()), row.events);
  }

  std::unique_ptr<Phone> first_;
};

TEST_F(CommandTest, EveryCommandIsAnswered) {
  // The rows run in order on one session, and later rows depend on earlier ones. The live mode set
  // to 4 is read back as 4, while another channel still reads 2. In the month row the last word is
  // (1 << 3) | (1 << 13) = 8 + 8192 = 8200.
  const std::vector<CommandRow> rows = {
      {"talk format", 2, 0, {7}, {{7, 1, 133, 0, 1, 0}}, {}},
      {"live mode query", 5, 0, {3}, {{3, 6, 2}}, {}},
      {"fixed query", 10, 0, {}, {{0x00010001u}}, {}},
      {"unsupported", 4, 0, {9}, {{9, 2}}, {}},
      {"unknown command", 12, 0, {1, 2}, {{0, 0}}, {}},
      {"none", 0, 0, {1}, {}, {}},
      {"ability query", 1, 0, {5, 9}, {{5, 7}}, {"ev 18 5,0"}},
      {"month query", 3, 0, {4, 2026, 12, 77}, {{0, 2026, 12, (1u << 3) | (1u << 13)}}, {"ev 8 0,2026,12,0"}},
      {"day query with recordings", 3, 1, {4, 2026, 12, kDayWithRecords},
       {{0, 2026, 12, kDayWithRecords, 2, 0, 1797100000, 1797100060, 0, 1797103600, 1797103900, 0}},
       {"ev 9 0,2026,12,13"}},
      {"day query without", 3, 1, {4, 2026, 12, 14}, {{0, 2}}, {"ev 9 0,2026,12,14"}},
      {"query of another kind", 3, 2, {4}, {}, {}},
      {"live mode set", 9, 0, {0, 4}, {{0, 3}}, {"ev 4 1"}},
      {"live mode after the set", 5, 0, {0}, {{0, 6, 4}}, {}},
      {"video start", 6, 0, {0, 0}, {{0, 1}}, {"ev 0 0,1"}},
      {"second video start", 6, 0, {2, 0}, {{2, 1}}, {}},
      {"its live mode stays", 5, 0, {0}, {{0, 6, 2}}, {}},
      {"audio start", 6, 0, {0, 4}, {{0, 1}}, {"ev 2 0"}},
      {"live control op 1", 6, 0, {0, 1}, {{0, 1}}, {}},
      {"playback start during live", 7, 0, {0, 0, 1797100000, 1797100060, 1797100010}, {{0, 1}},
       {"ev 1 0,1", "ev 3 0", "ev 10 0,1797100000,1797100060,1797100010"}},
      {"playback audio on", 7, 0, {0, 4}, {{0, 1}}, {"ev 14 0"}},
      {"playback pause", 7, 0, {0, 1}, {{0, 1}}, {"ev 11 0"}},
      {"playback resume", 7, 0, {0, 2}, {{0, 1}}, {"ev 12 0"}},
      {"playback stop", 7, 0, {0, 3}, {{0, 1}}, {"ev 11 0"}},
      {"live start after playback", 6, 0, {0, 0}, {{0, 1}}, {"ev 0 0,1"}},
      {"video stop", 6, 0, {0, 3}, {{0, 1}}, {"ev 1 0,1"}},
      {"second video stop", 6, 0, {0, 3}, {{0, 1}}, {}},
      {"speaker start", 8, 0, {0, 0}, {{0, 1}, {0, 3}}, {"ev 16 0"}},
      {"speaker start again", 8, 0, {0, 0}, {{0, 1}, {0, 3}}, {}},
      {"speaker stop", 8, 0, {0, 1}, {{0, 1}}, {"ev 17 1"}},
      {"speaker op 2", 8, 0, {0, 2}, {{0, 1}}, {}},
  };
  uint32_t req = 100;
  for (const CommandRow& row : rows) {
    run(*first_, row, ++req);
    // Later rows assume the state built by the earlier ones, so the loop stops at the first fatal
    // failure.
    if (HasFatalFailure()) return;
  }
}

TEST_F(CommandTest, ASecondPhoneCannotTakeTheSpeaker) {
  run(*first_, {"first phone", 8, 0, {0, 0}, {{0, 1}, {0, 3}}, {"ev 16 0"}}, 1);
  auto second = phone(password(), "cmd2");
  std::string why;
  ASSERT_TRUE(second->connected(&why)) << why;
  ASSERT_TRUE(second->login());
  ASSERT_TRUE(wait_for([&] { return alive() == 2; }));
  // While the first phone holds the speaker, the second phone's start gets {0, 2} in place of {0,
  // 3} and raises no event.
  run(*second, {"second phone", 8, 0, {0, 0}, {{0, 1}, {0, 2}}, {}}, 2);
  run(*second, {"second phone stops", 8, 0, {0, 1}, {{0, 1}}, {}}, 3);
  // The speaker ends with its owner's session.
  first_->quit();
  first_.reset();
  ASSERT_TRUE(wait_for([] { return events().count("ev 17 1") == 1; }, 20000));
  run(*second, {"second phone now", 8, 0, {0, 0}, {{0, 1}, {0, 3}}, {"ev 16 0"}}, 4);
  second->quit();
}

TEST_F(CommandTest, APayloadAbove240BytesClosesTheSession) {
  // 60 words are 240 bytes, the most accepted: the command is answered and the session stays.
  run(*first_, {"240 bytes", 10, 0, Words(60, 1), {{0x00010001u}}, {}}, 1);
  // 241 bytes, written as 482 hex digits, close the session, and the live count falls back to 0.
  first_->request(R"({"op":"cmd","cmd":10,"sub":0,"req":2,"payload_hex":")" + std::string(241 * 2, 'a') + "\"}");
  EXPECT_TRUE(first_->closed(15));
  ASSERT_TRUE(wait_for([&] { return alive() == 0; }, 20000));
}

// Live mode sets under wrong magics are neither run nor answered; the session goes on.
TEST_F(CommandTest, AWrongMagicIsRefused) {
  // The magics include 0 and 1, the expected value plus one and the expected value with its bytes
  // reversed.
  for (const uint32_t magic : {0u, 1u, 0x12345679u, 0x78563412u}) {
    first_->request(R"({"op":"cmd","cmd":9,"sub":0,"req":9,"magic":)" + std::to_string(magic) +
                    R"(,"words":[0,4]})");
  }
  // The query's answer is the first; the mode is the one the slot started with.
  run(*first_, {"live mode query", 5, 0, {0}, {{0, 6, 2}}, {}}, 10);
  EXPECT_EQ(events().count("ev 4 "), 0u);
}

}  // namespace
}  // namespace p2p_test
