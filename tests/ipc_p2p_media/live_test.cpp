// Live view through the phone: the sub stream's pictures decode, the frame headers
// carry the stream's request id, time stamps and I-frame description, the tone of
// the microphone comes back as PCM; live mode 4 switches to the main stream. A
// stream of offers never followed up keeps no phone out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/ipc_p2p_media/media_service.h"
#include "tests/support/text_io.h"
#include "tests/support/wait.h"

namespace p2p_media_test {
namespace {

using p2p_test::int_of;
using p2p_test::words_of;

struct FrameRec {
  int req;
  double ms;
  bool key;
  int width, height, fps, type;
};

std::vector<FrameRec> frames_of(const cJSON* media) {
  std::vector<FrameRec> out;
  const cJSON* f = nullptr;
  cJSON_ArrayForEach(f, cJSON_GetObjectItemCaseSensitive(media, "frames")) {
    out.push_back({int_of(f, "req"), cJSON_GetObjectItemCaseSensitive(f, "ms")->valuedouble, cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(f, "key")) != 0,
                   int_of(f, "width"), int_of(f, "height"), int_of(f, "fps"), int_of(f, "type")});
  }
  return out;
}

std::vector<int> ints(const cJSON* media, const char* name) {
  std::vector<int> out;
  const cJSON* v = nullptr;
  cJSON_ArrayForEach(v, cJSON_GetObjectItemCaseSensitive(media, name)) out.push_back(v->valueint);
  return out;
}

TEST_F(MediaServiceTest, LiveVideoAndToneReachThePhone) {
  ASSERT_EQ(start_media_service(), 0);
  auto phone = logged_in_phone();
  ASSERT_TRUE(zubo_test::wait_for([&] { return alive() == 1; }));
  zubo_test::Json a = phone->cmd(6, 0, 501, {0, 0});  // video start, live mode kept (2: sub stream)
  ASSERT_TRUE(a);
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 1}));
  a = phone->cmd(6, 0, 502, {0, 4});  // audio start
  ASSERT_TRUE(a);
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 1}));

  const zubo_test::Json media = take_media(*phone, 10, "live.h264", "live.pcm");
  ASSERT_TRUE(media);
  EXPECT_EQ(int_of(media.get(), "depack_errors"), 0);
  EXPECT_EQ(probe(path("live.h264")), "h264,640,360");
  EXPECT_EQ(decode_errors(path("live.h264")), "");

  const std::vector<FrameRec> frames = frames_of(media.get());
  ASSERT_GT(frames.size(), 200u);
  const double fps = 1000.0 * static_cast<double>(frames.size() - 1) / (frames.back().ms - frames.front().ms);
  EXPECT_NEAR(fps, 25, 1);
  EXPECT_TRUE(frames.front().key) << "a live stream starts at an I frame";
  int keys = 0;
  for (const FrameRec& f : frames) {
    EXPECT_EQ(f.req, 501);
    if (!f.key) continue;
    ++keys;
    EXPECT_EQ(f.type, 1);
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 360);
    EXPECT_EQ(f.fps, 25);
  }
  EXPECT_GE(keys, 8);
  const std::vector<int> seq = ints(media.get(), "video_seq");
  for (size_t i = 1; i < seq.size(); ++i) ASSERT_EQ(seq[i], (seq[i - 1] + 1) & 0xFFFF) << "packet " << i;

  // Audio: PCM blocks (payload type 99) with the stream's description.
  const cJSON* heads = cJSON_GetObjectItemCaseSensitive(media.get(), "audio");
  ASSERT_GT(cJSON_GetArraySize(heads), 400);
  const cJSON* h = nullptr;
  cJSON_ArrayForEach(h, heads) {
    ASSERT_EQ(int_of(h, "req"), 502);
    ASSERT_EQ(int_of(h, "pt"), 99);
    ASSERT_EQ(int_of(h, "ssrc"), 11);
    ASSERT_EQ(int_of(h, "type"), 2);
    ASSERT_EQ(int_of(h, "sample"), 0);
    ASSERT_EQ(int_of(h, "channel"), 0);
    ASSERT_EQ(int_of(h, "databits"), 1);
    ASSERT_EQ(int_of(h, "len"), 320);
  }
  EXPECT_EQ(peak_hz(zubo_test::file_bytes(path("live.pcm"))), kToneHz);

  // Live mode 4: the main stream, its I frames described as 1280x720.
  a = phone->cmd(9, 0, 503, {0, 4});
  ASSERT_TRUE(a);
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 3}));
  ASSERT_TRUE(phone->request(R"({"op":"drop","seconds":1.5})"));
  const zubo_test::Json main = take_media(*phone, 4, "main.h264");
  ASSERT_TRUE(main);
  EXPECT_EQ(probe(path("main.h264")), "h264,1280,720");
  int mainKeys = 0;
  for (const FrameRec& f : frames_of(main.get())) {
    EXPECT_EQ(f.req, 503);
    if (!f.key) continue;
    ++mainKeys;
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
  }
  EXPECT_GE(mainKeys, 2);
}

// Five offers a second that are never followed by candidates or a login: each new
// one takes the place of an older one, so the owner still gets in, and its live
// video starts within 2 s while the offers go on.
TEST_F(MediaServiceTest, AStreamOfOffersKeepsNoPhoneOut) {
  ASSERT_EQ(start_media_service(), 0);
  std::atomic<bool> offering{true};
  std::atomic<int> offered{0};
  std::thread offers([&] {
    for (int i = 0; offering.load(); ++i) {
      if (cloud_publish(zubo_test::kIn, 302, p2p_test::kcp_offer("flood-" + std::to_string(i), "", stun_->port())) == 0)
        ++offered;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Every place is held by an offer by now.
  EXPECT_TRUE(zubo_test::wait_for([&] { return offered.load() >= 8; }));
  auto owner = logged_in_phone("owner");
  EXPECT_TRUE(zubo_test::wait_for([&] { return alive() == 1; }));
  const zubo_test::Json a = owner->cmd(6, 0, 601, {0, 0});
  const zubo_test::Json media = a ? take_media(*owner, 2, "", "", 1) : nullptr;
  offering = false;
  offers.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 1}));
  ASSERT_TRUE(media);
  EXPECT_FALSE(frames_of(media.get()).empty()) << "no video within 2 s";
}

}  // namespace
}  // namespace p2p_media_test
