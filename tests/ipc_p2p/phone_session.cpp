/*
 * Runs the P2P transfer service under test with a fake door-station application and drives phone
 * sessions as child processes. on_event records each event and its argument words in events(),
 * then either hands the event to the handlers set by forward_to_application or answers a few
 * queries itself, stalling while hold_event names that event. on_talk records talk-back frames
 * under a lock. Phone builds a python3 command line and speaks JSON lines to it: request writes
 * one line and parses the next reply. P2pServiceTest::SetUp brings up the server address, a coturn
 * STUN server, log capture and the device online; start_service then starts the service, and
 * TearDown quits it if it still runs.
 */
#include "tests/ipc_p2p/phone_session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "p2p/src/sdp/zubo_sdp.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"

namespace p2p_test {

namespace {

// Words of each event's argument record.
const std::map<int, int> kRecordWords = {{0, 2},  {1, 2},  {2, 1},  {3, 1},  {4, 1},  {8, 4},  {9, 4},
                                         {10, 4}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1},
                                         {17, 1}, {18, 2}, {19, 3}, {20, 1}, {21, 1}, {22, 1}, {23, 1}};

// The event number on_event stalls on; -1 matches no event, so nothing stalls.
std::atomic<int> g_held{-1};
// Atomic because the test thread changes these while the service's callbacks may be reading them.
std::atomic<P2pTalkAudioCb> g_talk_to{nullptr};
std::atomic<P2pEventCb> g_events_to{nullptr};

// Writes "ev N" followed by the record's words, for example event 0 with words 5 and 6 gives "ev 0
// 5,6"; events missing from kRecordWords, or given null args, get the number only.
int on_event(p2p_transfer_event_e event, void* args) {
  std::string line = "ev " + std::to_string(static_cast<int>(event));
  const auto it = kRecordWords.find(static_cast<int>(event));
  if (it != kRecordWords.end() && args != nullptr) {
    const auto* w = static_cast<const uint32_t*>(args);
    for (int i = 0; i < it->second; ++i) line += (i ? "," : " ") + std::to_string(w[i]);
  }
  events().add(line);
  // Once a forwarder is set, its return value is used and the fake answers and the hold below are
  // skipped.
  if (const auto to = g_events_to.load()) return to(event, args);
  // What the door station's application answers.
  auto* w = static_cast<uint32_t*>(args);
  if (event == TRANS_ABILITY_QUERY) w[1] = 7;
  // Sets bits 3 and 13 (8 + 8192 = 8200); 13 is also kDayWithRecords.
  if (event == TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY) w[3] = (1u << 3) | (1u << 13);
  if (event == TRANS_PLAYBACK_QUERY_DAY_TS && w[3] == kDayWithRecords) {
    // 4 + 24 = 28 bytes, the size of the seven 32-bit items copied in; the list is handed over
    // through result and is not freed here.
    auto* list = static_cast<uint32_t*>(malloc(4 + 2 * 12));
    const uint32_t items[] = {2, 0, 1797100000, 1797100060, 0, 1797103600, 1797103900};
    memcpy(list, items, sizeof items);
    static_cast<TransferEventPbDay*>(args)->result = list;
  }
  while (g_held.load() == static_cast<int>(event)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

std::mutex g_talk_lock;
std::vector<TalkFrame>& talk_list() {
  static auto& list = *new std::vector<TalkFrame>;  // never destroyed: the speaker task may still call
  return list;
}

// Copies frame->size bytes into the list; a null frame is ignored.
void on_talk(TalkAudioFrame* frame, int context) {
  if (frame == nullptr) return;
  std::lock_guard lock(g_talk_lock);
  talk_list().push_back({frame->codec, frame->sample_rate, frame->databits, frame->channel,
                         std::vector<uint8_t>(frame->data, frame->data + frame->size)});
  // The forwarded handler runs while g_talk_lock is held, so it must not call talk_frames or
  // clear_talk_frames.
  if (const auto to = g_talk_to.load()) to(frame, context);
}

}  // namespace

void hold_event(int event) { g_held = event; }

void forward_to_application(P2pTalkAudioCb talk, P2pEventCb event) {
  g_talk_to = talk;
  g_events_to = event;
}

// Returns a copy made under the lock, so the caller can inspect it while frames keep arriving.
std::vector<TalkFrame> talk_frames() {
  std::lock_guard lock(g_talk_lock);
  return talk_list();
}

void clear_talk_frames() {
  std::lock_guard lock(g_talk_lock);
  talk_list().clear();
}

zubo_test::Lines& events() {
  static zubo_test::Lines& lines = *new zubo_test::Lines;  // never destroyed: service threads may still call
  return lines;
}

Phone::Phone(const std::string& password, int stun_port, const std::string& name,
             const std::vector<std::string>& action, const std::vector<std::string>& signalling) {
  // The ICE token names the STUN server as stun:<kServerIp>:<stun_port>.
  const std::string token =
      std::string(R"({"ices":[{"urls":"stun:)") + kServerIp + ":" + std::to_string(stun_port) + R"("}]})";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(ZUBO_SOURCE_DIR) + "/tools/phone/phone.py",
                                   "p2p",
                                   "--device",
                                   iot_test::kDevId,
                                   "--key",
                                   zubo_test::kFrameKey,
                                   "--password",
                                   password,
                                   "--p2pcall",
                                   std::string(ZUBO_BINARY_DIR) + "/bin/p2pcall",
                                   "--token-json",
                                   token};
  // With no signalling options the phone uses the test broker on loopback as user "cloud"; options
  // that are given replace these.
  if (signalling.empty()) {
    argv.insert(argv.end(), {"--broker", "127.0.0.1:" + std::to_string(MQC_PLAIN_PORT), "--user", "cloud", "--pass",
                             zubo_test::kCloudPwd});
  } else {
    argv.insert(argv.end(), signalling.begin(), signalling.end());
  }
  // Action words go last, after every option.
  argv.insert(argv.end(), action.begin(), action.end());
  // Standard error goes to /tmp/ipc_p2p_<name>.err, so phones of one test need different names.
  proc_ = std::make_unique<zubo_test::ChildProcess>(argv, "/tmp/ipc_p2p_" + name + ".err", true);
}

bool Phone::connected(std::string* why, int ms) {
  const std::string line = proc_->read_line(ms);
  if (why != nullptr) *why = line;
  // Only this exact line counts; any other line, including an empty one after a timeout, gives
  // false.
  return line == R"({"connected": true})";
}

zubo_test::Json Phone::request(const std::string& json, int ms) {
  // With SIGPIPE ignored, writing to a phone that has exited makes write_line fail instead of
  // ending the test process.
  signal(SIGPIPE, SIG_IGN);
  if (!proc_->write_line(json)) return nullptr;
  const std::string line = proc_->read_line(ms);
  // An empty or unparsable line gives a null Json.
  return zubo_test::Json(cJSON_Parse(line.c_str()));
}

zubo_test::Json Phone::result(int ms) {
  const std::string line = proc_->read_line(ms);
  return zubo_test::Json(cJSON_Parse(line.c_str()));
}

bool Phone::login(const std::string& extra) {
  // extra is spliced after the "op" member, so it must begin with a comma.
  const zubo_test::Json r = request(R"({"op":"login")" + extra + "}");
  return r && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(r.get(), "ok"));
}

zubo_test::Json Phone::cmd(int cmd, int sub, uint32_t req, const std::vector<uint32_t>& words) {
  std::string w;
  // Words are joined with commas, for example {1,2} gives "1,2".
  for (uint32_t v : words) w += (w.empty() ? "" : ",") + std::to_string(v);
  // The phone's immediate reply is dropped; answer() then waits for the device's answer.
  request(R"({"op":"cmd","cmd":)" + std::to_string(cmd) + R"(,"sub":)" + std::to_string(sub) + R"(,"req":)" +
          std::to_string(req) + R"(,"words":[)" + w + "]}");
  return answer();
}

zubo_test::Json Phone::answer(int seconds) {
  // The read waits 10 s longer than the phone's own timeout, so the phone reports first; for
  // example 10 s gives 20000 ms.
  return request(R"({"op":"answer","timeout":)" + std::to_string(seconds) + "}", (seconds + 10) * 1000);
}

bool Phone::closed(int seconds) {
  const zubo_test::Json r =
      request(R"({"op":"closed","timeout":)" + std::to_string(seconds) + "}", (seconds + 10) * 1000);
  return r && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(r.get(), "closed"));
}

void Phone::quit() {
  proc_->write_line(R"({"op":"quit"})");
  proc_->read_line(15000);  // until its output ends
}

std::vector<uint32_t> words_of(const cJSON* answer) {
  std::vector<uint32_t> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(answer, "words")) {
    // valuedouble keeps values up to 2^32-1, which cJSON's int valueint cannot hold.
    out.push_back(static_cast<uint32_t>(item->valuedouble));
  }
  return out;
}

int int_of(const cJSON* obj, const char* name) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
  // A missing or non-numeric member gives -1, the same as a real -1.
  return cJSON_IsNumber(v) ? v->valueint : -1;
}

std::string kcp_offer(const std::string& sid, const std::string& header_extra, int stun_port) {
  zubo_p2p_sdp_t d;
  zubo_p2p_sdp_init(&d, "stream0", "phone", "", "PhUf", "phonePassword0123456789x", ZUBO_P2P_SDP_SETUP_ACTPASS);
  zubo_p2p_sdp_add_media(&d, "zubo0", "zubo");
  zubo_p2p_sdp_add_application(&d, "AES/KCP", 6001, 4);
  snprintf(d.aes_key, sizeof(d.aes_key), "%s", "00112233445566778899aabbccddeeff");
  char buf[4096];
  const int n = zubo_p2p_sdp_build(&d, "offer", buf, sizeof(buf));
  zubo_p2p_sdp_free(&d);
  // A failed build (n <= 0) embeds an empty SDP; cJSON escapes the text into a JSON string.
  cJSON* sdp = cJSON_CreateString(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).c_str());
  char* sdp_text = cJSON_PrintUnformatted(sdp);
  const std::string out = R"({"header":{"from":"phone-x","to":")" + std::string(iot_test::kDevId) +
                          R"(","sessionid":")" + sid + R"(","type":"offer")" + header_extra + R"(},"msg":{"sdp":)" +
                          sdp_text + R"(,"token":[{"urls":"stun:)" + kServerIp + ":" + std::to_string(stun_port) +
                          R"("}]}})";
  cJSON_free(sdp_text);
  cJSON_Delete(sdp);
  return out;
}

void P2pServiceTest::SetUp() {
  OnlineDeviceTest::SetUp();
  if (HasFatalFailure()) return;
  // The namespace is the process's: an earlier case may have added the address.
  ASSERT_EQ(std::system((std::string("ip addr replace ") + kServerIp + "/24 dev lo").c_str()), 0);
  zubo_test::CoturnOptions o;
  o.listen_ips = {kServerIp};
  o.relay_ip = kServerIp;
  stun_ = std::make_unique<zubo_test::Coturn>(o);
  ASSERT_TRUE(stun_->wait_ready());
  events().clear();
  hold_event(-1);
  // The device log also goes to the captured lines, from this case's on.
  zubo_test::captured_log().clear();
  // A captureless lambda, so it converts to the plain function pointer the log output takes.
  uni_log_set_usr_output([](const char* line, FILE*) { zubo_test::captured_log().add(line); });
  uni_log_set_level(LOG_LEVEL_DEBUG);
  // The callback is registered and the topics subscribed before going online, so the cloud's
  // subscriber already listens when the device starts publishing.
  iot_register_extra_mqt_cb();
  cloud_subscribe(topics());
  go_online();
}

void P2pServiceTest::TearDown() {
  hold_event(-1);
  // The service quits: its sessions close, its threads and the library end.
  if (alive() >= 0) {
    EXPECT_EQ(zubo_ipc_tranfser_quit(), 0);
  }
  EXPECT_EQ(alive(), -1);
  // The next test's fake application answers for itself again.
  forward_to_application(nullptr, nullptr);
  stun_.reset();
  OnlineDeviceTest::TearDown();
}

int P2pServiceTest::start_service(int def_live_mode, const IpcMediaInfo* media) {
  P2pTransferInitParam p{};
  p.on_talk_audio = on_talk;
  p.on_event = on_event;
  p.talk_codec = MEDIA_CODEC_AUDIO_G711U;
  p.talk_sample_rate = 8000;
  p.talk_databits = 16;
  p.talk_channel = 0;
  p.max_client_num = 6;
  p.defLiveMode = def_live_mode;
  IpcMediaInfo& m = p.media;
  // Channels 0 and 1 carry H.264 video (1280x720 at 25 fps and 1024, 640x360 at 15 fps and 512);
  // channel 9 carries G.711u audio.
  m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[9] = 1;
  const int32_t w[2] = {1280, 640}, h[2] = {720, 360}, fps[2] = {25, 15}, kbps[2] = {1024, 512};
  for (int ch = 0; ch < 2; ++ch) {
    m.video_codec[ch] = MEDIA_CODEC_VIDEO_H264;
    m.video_width[ch] = w[ch];
    m.video_height[ch] = h[ch];
    m.video_fps[ch] = fps[ch];
    m.video_gop[ch] = 50;
    m.video_bitrate[ch] = kbps[ch];
  }
  m.audio_codec[9] = MEDIA_CODEC_AUDIO_G711U;
  m.audio_sample[9] = 8000;
  m.audio_databits[9] = 16;
  m.audio_channel[9] = 0;
  // A given media struct replaces the whole default, channel enables included.
  if (media != nullptr) m = *media;
  return zubo_ipc_tranfser_init(&p);
}

std::string P2pServiceTest::password() {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  // A missing record or a read failure gives "".
  if (iot_wd_common_read("p2p_pwd", &data, &len) != 0 || data == nullptr) return "";
  // The password ends at the first NUL within len bytes.
  std::string out(reinterpret_cast<char*>(data), strnlen(reinterpret_cast<char*>(data), len));
  iot_wd_common_free(data);
  return out;
}

// Each pass drains the messages seen, polling 50 ms at a time, keeps protocol 302 ones, then
// copies the "msg" of every kept message whose header type matches; it returns on the first
// non-empty result or at the deadline, so ms = 0 makes a single pass.
std::vector<zubo_test::Json> P2pServiceTest::device_messages(const std::string& type, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<zubo_test::Json> out;
  for (;;) {
    for (;;) {
      const zubo_test::SeenMsg m = next_seen(50);
      if (m.topic.empty()) break;
      if (m.protocol != "302") continue;
      // seen_ keeps every message, so messages drained by an earlier call still count in later
      // ones.
      seen_.emplace_back(cJSON_Parse(m.data.c_str()));
    }
    out.clear();
    for (const auto& j : seen_) {
      const cJSON* header = cJSON_GetObjectItemCaseSensitive(j.get(), "header");
      if (iot_test::text_member(header, "type") == type) {
        out.emplace_back(cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(j.get(), "msg"), 1));
      }
    }
    if (!out.empty() || std::chrono::steady_clock::now() >= end) return out;
  }
}

int P2pServiceTest::alive() const { return zubo_ipc_get_alive_session_cnt(); }

}  // namespace p2p_test
