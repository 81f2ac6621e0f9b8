// A phone that stops reading: the sender waits instead of queueing more (its
// frames stand still, memory stays flat); when the phone reads on, the stream goes
// on and decodes. A streaming session outlives a short watchdog.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "p2p/src/zubo_rtc.h"
#include "tests/ipc_p2p_media/media_service.h"
#include "tests/support/text_io.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_sender.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"

namespace p2p_media_test {
namespace {

using p2p_test::words_of;

// Resident memory of this process (the device), kB.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int keys_in(const cJSON* media) {
  int n = 0;
  const cJSON* f = nullptr;
  cJSON_ArrayForEach(f, cJSON_GetObjectItemCaseSensitive(media, "frames")) n += cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(f, "key"));
  return n;
}

TEST_F(MediaServiceTest, ASlowPhoneThrottlesTheSenderAndAStreamingSessionStaysOpen) {
  ASSERT_EQ(start_media_service(), 0);
  // Three still checks half a second apart would end a session that sends nothing.
  __p2p_watchdog_set_timing(3, 500);
  auto phone = logged_in_phone();
  ASSERT_TRUE(zubo_test::wait_for([&] { return alive() == 1; }));
  zubo_test::Json a = phone->cmd(6, 0, 601, {4, 0});  // the main stream: 2 Mbit/s
  ASSERT_TRUE(a);
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{4, 1}));
  const zubo_test::Json before = take_media(*phone, 5, "before.h264");
  ASSERT_TRUE(before);
  EXPECT_GE(keys_in(before.get()), 4);
  EXPECT_EQ(alive(), 1) << "a streaming session outlives the watchdog";
  __p2p_watchdog_set_timing(120, 10000);

  // The phone stops reading for 8 s: the sender waits (its frames stand still),
  // the channel's excess never passes the limit by more than one packet, and the
  // process's memory stays flat.
  ipc_p2p_session_t& slot = p2p_slots()[0];
  const int handle = slot.handle.load();
  std::atomic<bool> paused{true};
  int most = 0;
  std::thread sampler([&] {
    while (paused) {
      int send = 0, recv = 0;
      if (zubo_p2p_rtc_check_buffer(handle, 1, &send, &recv) == 0) most = std::max(most, send);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const long rssBefore = rss_kb();
  const uint32_t iframesBefore = slot.iframe_cnt.load();
  ASSERT_TRUE(phone->request(R"({"op":"pause","seconds":8,"caller":true})", 20000));
  const uint32_t iframesDuring = slot.iframe_cnt.load() - iframesBefore;
  const long rssAfter = rss_kb();
  paused = false;
  sampler.join();
  EXPECT_LE(iframesDuring, 4u) << "the sender waited instead of reading on";
  EXPECT_LE(most, P2P_SEND_EXCESS_MAX + static_cast<int>(P2P_PACKET_SIZE));
  EXPECT_LT(rssAfter - rssBefore, 4096) << "kB more while the phone did not read";

  // Reading on: the stream goes on and the whole of it decodes.
  const zubo_test::Json after = take_media(*phone, 6, "after.h264");
  ASSERT_TRUE(after);
  EXPECT_GE(keys_in(after.get()), 3);
  {
    std::ofstream all(path("all.h264"), std::ios::binary);
    all << zubo_test::file_text(path("before.h264")) << zubo_test::file_text(path("after.h264"));
  }
  EXPECT_EQ(decode_errors(path("all.h264")), "");
  EXPECT_EQ(alive(), 1);
}

}  // namespace
}  // namespace p2p_media_test
