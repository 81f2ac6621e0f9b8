// Retransmission on generic NACK from a scripted peer (aiortc with timed NACKs), with
// and without RTX negotiated; stray datagrams (too long, corrupt) are dropped while
// media goes on.
#include "tests/p2p_media/media_fixture.h"

namespace {

using media_test::MediaCall;
using media_test::PeerOptions;
using media_test::annexb;

// Steps in order; offsets from the first video sequence the peer saw. With 600 kbit/s
// the packet index has 256 slots: 259 reuses the slot of 3. The NACKs of 2 after
// the second come 450 ms apart, 150 ms more than the longest resend interval, so a
// peer late with one of them on a loaded machine still finds the interval passed;
// the last comes 350 ms before 2 is two seconds old and dropped.
constexpr char kScript[] = R"([
  {"at": 300, "nack": [2]},
  {"at": 320, "nack": [2]},
  {"at": 500, "raw": 3000},
  {"at": 520, "corrupt": 200},
  {"at": 750, "nack": [2]},
  {"at": 1200, "nack": [2]},
  {"at": 1650, "nack": [2]},
  {"at": 1700, "nack": [40000]},
  {"after": 265, "nack": [3]}
])";

struct NackRow {
  const char* name;
  bool rtx;
};

class Nack : public MediaCall, public ::testing::WithParamInterface<NackRow> {};

int report_number(const std::string& report, const char* key) {
  cJSON* r = cJSON_Parse(report.c_str());
  cJSON* v = cJSON_GetObjectItem(r, "msg");
  for (const char* k : {"info", "out", "video", key}) v = cJSON_GetObjectItem(v, k);
  const int out = cJSON_IsNumber(v) ? v->valueint : -1;
  cJSON_Delete(r);
  return out;
}

TEST_P(Nack, BudgetIntervalAndLookupByWireSequence) {
  const NackRow& row = GetParam();
  start_device(600);
  listen_in_background();
  PeerOptions p;
  p.media_s = 17;
  p.tone_hz = 1000;
  p.no_rtx = !row.rtx;
  p.script = kScript;
  offer(p);
  ASSERT_TRUE(zubo_test::wait_for([&] { return accepted_.load() != 0; }, 60000)) << log_text();
  const int handle = accepted_.load();
  ASSERT_GT(handle, 0) << log_text();
  // Audio is drained all along: it must go on past the stray datagrams.
  std::atomic<bool> stop{false};
  std::atomic<int> audio{0};
  struct Joined {
    std::atomic<bool>& stop;
    std::thread t;
    ~Joined() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } reader{stop, std::thread([&] {
    uint8_t buf[400];
    while (!stop) {
      rtc_frame_t f{buf, sizeof(buf), 0, 0, 0, -1};
      if (zubo_p2p_rtc_recv_frame(handle, &f) > 0) {
        ++audio;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  })};
  // One packet per frame, 25 frames a second.
  const std::string key = annexb(0x65, 300);
  const std::string delta = annexb(0x41, 200);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 375; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
    const std::string& u = i == 0 ? key : delta;
    rtc_frame_t f{};
    f.data = reinterpret_cast<uint8_t*>(const_cast<char*>(u.data()));
    f.length = static_cast<int32_t>(u.size());
    f.pts = static_cast<uint64_t>(i) * 40000;
    f.type = i == 0 ? 2 : 1;
    ASSERT_EQ(zubo_p2p_rtc_send_frame(handle, &f), f.length);
  }
  const int audio_after_video = audio.load();
  ASSERT_TRUE(zubo_test::wait_for([&] {
    const auto reports = device_out("report");
    return !reports.empty() && report_number(reports.back(), "rtp_nack_failed_not_found_cnt") == 2;
  }, 20000)) << log_text();
  const std::string rep = device_out("report").back();
  EXPECT_EQ(report_number(rep, "rtp_nack_success_cnt"), 3) << rep;
  EXPECT_EQ(report_number(rep, "rtp_nack_failed_time_limited_cnt"), 1) << rep;
  EXPECT_EQ(report_number(rep, "rtp_nack_failed_budget_limited_cnt"), 1) << rep;
  EXPECT_EQ(report_number(rep, "rtp_lost_cnt"), 1) << rep;
  EXPECT_GT(report_number(rep, "rtp_nack_rtt_ms"), 0) << rep;
  cJSON* r = peer_result();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(r, "script"), nullptr) << cJSON_PrintUnformatted(r);
  const int hits = cJSON_GetObjectItem(cJSON_GetObjectItem(r, "hits"), "2")->valueint;
  const int rtx_packets = cJSON_GetObjectItem(r, "rtx_packets")->valueint;
  // The three resends: on the retransmission stream, or the stored packet again.
  EXPECT_EQ(hits, row.rtx ? 1 : 4) << cJSON_PrintUnformatted(r);
  EXPECT_EQ(rtx_packets, row.rtx ? 3 : 0) << cJSON_PrintUnformatted(r);
  cJSON_Delete(r);
  // 15 s of 50 frames a second, and the stray datagrams dropped with a line each.
  EXPECT_GT(audio_after_video, 500);
  const std::string log = log_text();
  EXPECT_NE(log.find("bytes dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("srtp unprotect failed"), std::string::npos);
  EXPECT_EQ(zubo_p2p_rtc_close(handle, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Aiortc, Nack, ::testing::Values(NackRow{"rtx", true}, NackRow{"plain", false}),
                         [](const ::testing::TestParamInfo<NackRow>& i) { return std::string(i.param.name); });

}  // namespace
