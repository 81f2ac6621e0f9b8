#pragma once
// A WebRTC call between this process (the device: the library listening) and an aiortc
// peer (tools/webviewer/webrtc_peer.py) in a network namespace of the test's own, with
// coturn as the device's STUN server. The peer's offer reaches the library as
// signalling; the device's answer and trickled candidates go back through files.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_rtc.h"
#include "p2p/src/zubo_rtc_media.h"
#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"

namespace media_test {

namespace fs = std::filesystem;

// One Annex B NAL unit: a start code, the header byte, body bytes of 0x5a.
inline std::string annexb(uint8_t nal_header, size_t body) {
  std::string s("\0\0\0\1", 4);
  s.push_back(static_cast<char>(nal_header));
  s.append(body, '\x5a');
  return s;
}

inline void write_atomic(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p);
}

// What the device's library sent.
struct Device {
  std::mutex mutex;
  std::vector<std::string> out;
  std::vector<std::chrono::steady_clock::time_point> out_at;
  fs::path dir;
  std::atomic<int> auth_result{0};
};
inline Device g_device;

inline cJSON* member(cJSON* root, const char* a, const char* b) {
  return cJSON_GetObjectItem(cJSON_GetObjectItem(root, a), b);
}

inline int device_signaling(const char*, const char* text, int length) {
  const std::string t(text, static_cast<size_t>(length));
  std::lock_guard lock(g_device.mutex);
  g_device.out.push_back(t);
  g_device.out_at.push_back(std::chrono::steady_clock::now());
  cJSON* root = cJSON_Parse(t.c_str());
  const char* type = cJSON_GetStringValue(member(root, "header", "type"));
  const std::string kind = type != nullptr ? type : "";
  if (kind == "answer") {
    write_atomic(g_device.dir / "answer.sdp", cJSON_GetStringValue(member(root, "msg", "sdp")));
  } else if (kind == "candidate") {
    // "a=candidate:...\r\n" becomes the "candidate:..." form of the peer's API.
    std::string line = cJSON_GetStringValue(member(root, "msg", "candidate"));
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::ofstream(g_device.dir / "candidates.txt", std::ios::app) << line << "\n";
  }
  cJSON_Delete(root);
  return 0;
}

inline int device_auth(const char*, int, const char*, int) { return g_device.auth_result.load(); }

// Number member of a signalling text's "msg" (-1 when missing).
inline int msg_number(const std::string& text, const char* name) {
  cJSON* root = cJSON_Parse(text.c_str());
  const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "msg"), name);
  const int out = cJSON_IsNumber(v) ? v->valueint : -1;
  cJSON_Delete(root);
  return out;
}

inline std::string header_type(const std::string& text) {
  cJSON* root = cJSON_Parse(text.c_str());
  const char* v = cJSON_GetStringValue(member(root, "header", "type"));
  std::string out = v != nullptr ? v : "";
  cJSON_Delete(root);
  return out;
}

struct PeerOptions {
  double media_s = 0;        // seconds of media once DTLS is up
  double tone_hz = 0;        // audio tone sent by the peer
  std::string fault;         // misbehaviour of the peer
  std::string video = "recvonly";
  std::string udp_token;     // offered alone, without ICE servers, when set
  bool no_rtx = false;       // retransmission removed from the offer
  std::string script;        // JSON steps against the device's video stream
};

class MediaCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zubo_test::enter_new_netns());
    ASSERT_EQ(std::system("ip addr add 10.9.0.1/24 dev lo"), 0);
    dir_ = fs::path(::testing::TempDir()) / ("media_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    {
      std::lock_guard lock(g_device.mutex);
      g_device.out.clear();
      g_device.out_at.clear();
      g_device.dir = dir_;
    }
    log_ = tmpfile();
    zubo_p2p_log_set_quiet(1);
    zubo_p2p_log_set_file(log_);
    zubo_test::CoturnOptions o;
    o.listen_ips = {"10.9.0.1"};
    o.relay_ip = "10.9.0.1";
    stun_ = std::make_unique<zubo_test::Coturn>(o);
    ASSERT_TRUE(stun_->wait_ready());
  }

  void TearDown() override {
    peer_.reset();
    if (listener_.joinable()) {
      zubo_p2p_rtc_listen_break();
      listener_.join();
    }
    if (started_) {
      EXPECT_EQ(zubo_p2p_rtc_deinit(), 0);
    }
    rtc_dtls_set_limit_ms(RTC_DTLS_LIMIT_MS);
    g_device.auth_result = 0;
    zubo_p2p_log_set_file(nullptr);
    fclose(log_);
    stun_.reset();
    fs::remove_all(dir_);
  }

  void start_device(uint32_t video_kbps = 4000) {
    rtc_options_t opt{};
    snprintf(opt.local_id, sizeof(opt.local_id), "dev1");
    opt.signaling = device_signaling;
    opt.auth = device_auth;
    opt.max_channel_number = 4;
    opt.max_session_number = 6;
    opt.video_bitrate_kbps = video_kbps;
    ASSERT_EQ(zubo_p2p_rtc_init(&opt), 0);
    started_ = true;
    zubo_p2p_log_set_level(ZUBO_P2P_LOG_INFO);
  }

  // Starts the peer and hands its offer to the device as signalling.
  void offer(const PeerOptions& p) {
    std::vector<std::string> argv = {"/usr/bin/python3", ZUBO_SOURCE_DIR + "/tools/webviewer/webrtc_peer.py",
                                     "aiortc", dir_.string(), "--audio", "sendrecv", "--video", p.video,
                                     "--timeout", "60"};
    if (p.media_s > 0) argv.insert(argv.end(), {"--media", std::to_string(p.media_s)});
    if (p.tone_hz > 0) argv.insert(argv.end(), {"--tone", std::to_string(p.tone_hz)});
    if (!p.fault.empty()) argv.insert(argv.end(), {"--fault", p.fault});
    if (p.no_rtx) argv.emplace_back("--no-rtx");
    if (!p.script.empty()) {
      std::ofstream(dir_ / "script.json") << p.script;
      argv.insert(argv.end(), {"--script", (dir_ / "script.json").string()});
    }
    peer_ = std::make_unique<zubo_test::ChildProcess>(argv, (dir_ / "peer.log").string());
    const bool offered = zubo_test::wait_for([&] { return fs::exists(dir_ / "offer.sdp"); }, 60000);
    ASSERT_TRUE(offered) << zubo_test::file_text(dir_ / "peer.log");
    send_offer(zubo_test::file_text(dir_ / "offer.sdp"), "webrtc", p.udp_token);
  }

  // Hands an offer of the given description and mode to the device: ICE servers (the
  // test's STUN server), or only the given UDP relay token.
  void send_offer(const std::string& sdp, const char* mode, const std::string& udp_token = "") {
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "mode", mode);
    cJSON_AddStringToObject(msg, "sdp", sdp.c_str());
    cJSON_AddStringToObject(msg, "auth", "peer-auth");
    if (!udp_token.empty()) {
      cJSON_AddItemToObject(msg, "udp_token", cJSON_Parse(udp_token.c_str()));
    } else {
      cJSON* servers = cJSON_CreateArray();
      cJSON* server = cJSON_CreateObject();
      cJSON_AddStringToObject(server, "urls", ("stun:10.9.0.1:" + std::to_string(stun_->port())).c_str());
      cJSON_AddItemToArray(servers, server);
      cJSON_AddItemToObject(msg, "token", servers);
    }
    post("offer", msg);
  }

  // Sends a message of the phone (msg taken over) to the device.
  void post(const char* type, cJSON* msg) {
    cJSON* header = cJSON_CreateObject();
    cJSON_AddStringToObject(header, "from", "phone1");
    cJSON_AddStringToObject(header, "to", "dev1");
    cJSON_AddStringToObject(header, "sessionid", "media-call-1");
    cJSON_AddStringToObject(header, "type", type);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddItemToObject(root, "header", header);
    cJSON_AddItemToObject(root, "msg", msg);
    char* text = cJSON_PrintUnformatted(root);
    if (link_ >= 0) {
      // The device is a p2pcall process on a line link.
      const std::string line = std::string(text) + "\n";
      EXPECT_EQ(send(link_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    } else {
      EXPECT_EQ(zubo_p2p_rtc_set_signaling(nullptr, text, static_cast<int>(strlen(text))), 0);
    }
    cJSON_free(text);
    cJSON_Delete(root);
  }

  void listen_in_background() {
    listener_ = std::thread([this] { accepted_ = zubo_p2p_rtc_listen(); });
  }

  // The peer's result once it wrote one (null after ms).
  cJSON* peer_result(int ms = 90000) {
    if (!zubo_test::wait_for([&] { return fs::exists(dir_ / "result.json"); }, ms)) return nullptr;
    return cJSON_Parse(zubo_test::file_text(dir_ / "result.json").c_str());
  }

  std::vector<std::string> device_out(const std::string& type,
                                      std::vector<std::chrono::steady_clock::time_point>* at = nullptr) {
    std::lock_guard lock(g_device.mutex);
    std::vector<std::string> out;
    for (size_t i = 0; i < g_device.out.size(); ++i) {
      if (header_type(g_device.out[i]) != type) continue;
      out.push_back(g_device.out[i]);
      if (at != nullptr) at->push_back(g_device.out_at[i]);
    }
    return out;
  }

  std::string log_text() { return zubo_test::file_text(log_); }

  fs::path dir_;
  FILE* log_ = nullptr;
  bool started_ = false;
  std::unique_ptr<zubo_test::Coturn> stun_;
  std::unique_ptr<zubo_test::ChildProcess> peer_;
  std::thread listener_;
  std::atomic<int> accepted_{0};
  int link_ = -1;  // signalling line link of a p2pcall device
};

}  // namespace media_test
