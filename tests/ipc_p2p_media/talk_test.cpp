// Talk-back through the phone: a tone sent as mu-law reaches the application's
// talk-back callback and the speaker stand-in's WAV file; packets of an old request id, too far ahead or behind, of a
// second phone, or after an oversized one are not delivered; the owner closing or
// an oversized packet ends the talk-back (event 17).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/ipc_p2p_media/media_service.h"
#include "tests/support/hex.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace p2p_media_test {
namespace {

using p2p_test::words_of;
using zubo_test::to_hex;
using zubo_test::wait_for;

// One 160-byte packet whose bytes are all `mark`; `stamp` is "ts":N or "ahead":MS.
std::string packet(int req, int mark, const std::string& stamp, const std::string& extra = "") {
  return R"({"op":"talk","req":)" + std::to_string(req) + R"(,"hex":")" + to_hex(Bytes(160, static_cast<uint8_t>(mark))) +
         "\"," + stamp + extra + "}";
}

// First bytes of the talk-back frames delivered so far.
std::vector<int> marks() {
  std::vector<int> out;
  for (const auto& f : p2p_test::talk_frames()) out.push_back(f.data.empty() ? -1 : f.data[0]);
  return out;
}

bool speaker_start(p2p_test::Phone& phone, uint32_t req) {
  const zubo_test::Json first = phone.cmd(8, 0, req, {0, 0});
  const zubo_test::Json second = phone.answer();
  return first && second && words_of(first.get()) == std::vector<uint32_t>{0, 1} &&
         words_of(second.get()) == std::vector<uint32_t>{0, 3};
}

TEST_F(MediaServiceTest, TalkBackPlaysThePhonesToneAndChecksEachPacket) {
  ASSERT_EQ(start_media_service(), 0);
  use_application(false);
  auto phone = logged_in_phone();
  ASSERT_TRUE(speaker_start(*phone, 700));
  EXPECT_EQ(p2p_test::events().count("ev 16"), 1u);

  // One second of a 440 Hz tone in 20 ms packets.
  const Bytes tone = mu_law_tone(440, 8000);
  ASSERT_TRUE(phone->request(R"({"op":"talk","req":700,"hex":")" + to_hex(tone) + R"("})", 30000));
  ASSERT_TRUE(wait_for([] { return p2p_test::talk_frames().size() == 50; }));
  Bytes ulaw;
  for (const auto& f : p2p_test::talk_frames()) {
    EXPECT_EQ(f.codec, static_cast<uint32_t>(MEDIA_CODEC_AUDIO_G711U));
    EXPECT_EQ(f.sampleRate, 8000u);
    EXPECT_EQ(f.databits, 16u);
    EXPECT_EQ(f.channel, 0u);
    ulaw.insert(ulaw.end(), f.data.begin(), f.data.end());
  }
  ASSERT_EQ(ulaw, tone);
  Bytes pcm(ulaw.size() * 2);
  uint32_t len = 0;
  ASSERT_EQ(zubo_g711_decode(1, ulaw.data(), static_cast<uint32_t>(ulaw.size()), pcm.data(), &len), 0);
  EXPECT_EQ(peak_hz(pcm), 440);
  // The door station decodes the blocks into its speaker: the stand-in's WAV
  // holds the tone's samples, whole and in order.
  const Bytes played = speaker_pcm(8000);
  ASSERT_GE(played.size(), pcm.size());
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), played.begin()));
  EXPECT_EQ(peak_hz(Bytes(played.begin(), played.begin() + static_cast<long>(pcm.size()))), 440);

  // A new talk-back: the first packet sets the time base (stamp 100000); each
  // row's packet, then a marker packet that must arrive next.
  p2p_test::clear_talk_frames();
  ASSERT_EQ(words_of(phone->cmd(8, 0, 0, {0, 1}).get()), (std::vector<uint32_t>{0, 1}));  // stop
  ASSERT_TRUE(wait_for([] { return p2p_test::events().count("ev 17") == 1; }));
  ASSERT_TRUE(speaker_start(*phone, 701));
  ASSERT_TRUE(phone->request(packet(701, 1, R"("ts":100000)", R"(,"base":true)")));
  ASSERT_TRUE(wait_for([] { return marks() == std::vector<int>{1}; }));
  struct Row {
    const char* name;
    int req;
    std::string stamp;
    bool played;
  };
  const Row rows[] = {
      {"request id of the earlier talk-back", 700, R"("ahead":0)", false},
      {"6 s ahead", 701, R"("ahead":6000)", false},
      {"4 s ahead", 701, R"("ahead":4000)", true},
      {"before the first packet", 701, R"("ts":99000)", false},
      {"in time", 701, R"("ahead":0)", true},
  };
  std::vector<int> want{1};
  int mark = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(phone->request(packet(row.req, mark, row.stamp)));
    if (row.played) want.push_back(mark);
    ASSERT_TRUE(phone->request(packet(701, mark + 1, R"("ahead":0)")));
    want.push_back(mark + 1);
    ASSERT_TRUE(wait_for([&] { return marks().size() >= want.size(); }));
    EXPECT_EQ(marks(), want);
    mark += 2;
  }
}

TEST_F(MediaServiceTest, OversizedPacketsSecondPhonesAndTheOwnerClosingEndTalkBack) {
  ASSERT_EQ(start_media_service(), 0);
  auto owner = logged_in_phone("owner");
  auto other = logged_in_phone("other");
  ASSERT_TRUE(wait_for([&] { return alive() == 2; }));
  ASSERT_TRUE(speaker_start(*owner, 710));
  // The second phone is refused the speaker; its talk-back packets are never read.
  const zubo_test::Json first = other->cmd(8, 0, 711, {0, 0});
  const zubo_test::Json second = other->answer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(words_of(second.get()), (std::vector<uint32_t>{0, 2}));
  ASSERT_TRUE(other->request(packet(710, 5, R"("ts":1000)")));
  ASSERT_TRUE(owner->request(packet(710, 6, R"("ts":1000)")));
  ASSERT_TRUE(wait_for([] { return marks().size() == 1; }));
  EXPECT_EQ(marks(), std::vector<int>{6});

  // 16384 bytes are accepted, 16385 end the talk-back (event 17).
  ASSERT_TRUE(owner->request(R"({"op":"talk","req":710,"hex":")" + to_hex(Bytes(16384, 7)) +
                             R"(","block":16384,"ts":1020})"));
  ASSERT_TRUE(wait_for([] { return marks().size() == 2; }));
  EXPECT_EQ(p2p_test::talk_frames().back().data.size(), 16384u);
  ASSERT_TRUE(owner->request(R"({"op":"talk","req":710,"hex":"","ts":1040,"length":16385})"));
  ASSERT_TRUE(wait_for([] { return p2p_test::events().count("ev 17") == 1; }));
  EXPECT_EQ(marks().size(), 2u);

  // A new speaker start; the owner's session ends: talk-back ends with event 17.
  p2p_test::events().clear();
  const zubo_test::Json again = owner->cmd(8, 0, 712, {0, 0});
  ASSERT_TRUE(again && owner->answer());
  owner->quit();
  ASSERT_TRUE(wait_for([] { return p2p_test::events().count("ev 17") >= 1; }, 20000));
}

}  // namespace
}  // namespace p2p_media_test
