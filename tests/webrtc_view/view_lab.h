#pragma once
// A browser watches the door camera: the test process's own network namespace with
// one non-loopback address (192.0.2.1, which Chromium offers as its
// host candidate; the link is one end of a veth pair whose other end stays unaddressed), the device online on mosquitto (plain, TLS and websockets
// listeners), the test cloud relaying the viewer page's plain topics to the device's
// frames, and the page (tools/webviewer/index.html) in headless Chromium with its own
// MQTT-over-WebSocket client, driven line by line through tools/webviewer/pageview.py.
// CameraTest adds the camera: the device's P2P transfer service fed at 25 fps by a
// stand-in encoder.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/json_path.h"
#include "tests/support/media_cache.h"
#include "tests/support/online_device.h"
#include "tests/support/ring_feed.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "tools/p2pcall/h264_units.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace view_lab {

using zubo_test::Json;

inline constexpr int kWsPort = 9001;
inline constexpr char kHostIp[] = "192.0.2.1";
inline constexpr char kPrefix[] = "viewer";
inline constexpr int kStunPort = 3478;

using zubo_test::at;
using zubo_test::number_at;
using zubo_test::printed;
using zubo_test::text_at;

// The page in headless Chromium.
class Page {
 public:
  // mic: a WAV the page's microphone plays ("" for the fake device's beeps).
  Page(const std::string& mic, const std::string& log_path) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {"/usr/bin/python3", ZUBO_SOURCE_DIR + "/tools/webviewer/pageview.py"};
    if (!mic.empty()) argv.insert(argv.end(), {"--mic", mic});
    child_ = std::make_unique<zubo_test::ChildProcess>(argv, log_path, true);
    ready_ = child_->read_line(60000) == "READY";
  }
  bool ready() const { return ready_; }

  // Awaits the page's function with a JSON argument; its "value" (null on an error,
  // which *error then holds).
  Json call(const std::string& fn, const std::string& arg_json, std::string* error = nullptr, int ms = 70000) {
    if (!child_->write_line(R"({"fn":")" + fn + R"(","arg":)" + arg_json + "}")) return nullptr;
    Json got(cJSON_Parse(child_->read_line(ms).c_str()));
    if (!got) {
      if (error != nullptr) *error = "no answer";
      return nullptr;
    }
    if (const cJSON* e = cJSON_GetObjectItemCaseSensitive(got.get(), "error"); cJSON_IsString(e)) {
      if (error != nullptr) *error = e->valuestring;
      return nullptr;
    }
    return Json(cJSON_DetachItemFromObjectCaseSensitive(got.get(), "value"));
  }

 private:
  std::unique_ptr<zubo_test::ChildProcess> child_;
  bool ready_ = false;
};

// Starts the relay (once) and sets its auth fault ("", "wrong", "short").
inline bool relay(zubo_test::OnlineDevice* dev, const std::string& fault) {
  return dev->cloud_->ok(R"({"cmd":"relay","broker":"127.0.0.1:)" + std::to_string(MQC_PLAIN_PORT) +
                         R"(","user":"cloud","password":")" + zubo_test::kCloudPwd + R"(","dev_id":")" +
                         iot_test::kDevId + R"(","prefix":")" + kPrefix + R"(","auth_fault":")" + fault + "\"}");
}

// The namespace's one outside address, its STUN server (coturn, whose address the
// offers name as the device's ICE server), and the viewer's broker and relay, for a
// fixture that is an OnlineDeviceTest with ws_port set to kWsPort before SetUp. The
// registry's local key becomes the device's (frames and the offers' auth).
class Lab {
 public:
  void open(zubo_test::OnlineDevice* dev) {
    // The link stays for the process (its namespace is the process's).
    static const int link = std::system(
        "ip link add zv0 type veth peer name zv1 && ip addr add 192.0.2.1/24 dev zv0 && "
        "ip link set zv1 up && ip link set zv0 up");
    ASSERT_EQ(link, 0);
    zubo_test::CoturnOptions o;
    o.listen_ips = {kHostIp};
    o.relay_ip = kHostIp;
    o.port = kStunPort;
    coturn_ = std::make_unique<zubo_test::Coturn>(o);
    ASSERT_TRUE(coturn_->wait_ready(20000));
    std::string device = iot_test::device_json();
    const std::string issued = std::string("\"local_key\":\"") + iot_test::kLocalKey + "\"";
    device.replace(device.find(issued), issued.size(), std::string("\"local_key\":\"") + zubo_test::kFrameKey + "\"");
    ASSERT_TRUE(dev->cloud_->ok(R"({"cmd":"device","device":)" + device + "}"));
    ASSERT_TRUE(relay(dev, ""));
  }

 private:
  std::unique_ptr<zubo_test::Coturn> coturn_;
};

// viewerStart's argument: session id, microphone, the STUN server as the offer's token.
inline std::string start_arg(const std::string& sid, bool mic = true, const std::string& moto = "") {
  return R"({"sid":")" + sid + R"(","mic":)" + (mic ? "true" : "false") +
         (moto.empty() ? "" : R"(,"moto":")" + moto + "\"") + R"(,"token":[{"urls":"stun:)" + kHostIp + ":" +
         std::to_string(kStunPort) + "\"}]}";
}

// The page's connection to the broker as the app's user.
inline std::string connect_arg() {
  return std::string(R"({"url":"ws://127.0.0.1:)") + std::to_string(kWsPort) +
         R"(","user":"viewer","password":")" + zubo_test::kViewerPwd + R"(","device":")" + iot_test::kDevId +
         R"(","prefix":")" + kPrefix + "\"}";
}

inline constexpr int kFps = 25;
inline constexpr int kGop = 50;  // frames from one key frame to the next
inline constexpr int kToneSamples = 8000 / kFps;

// The microphone's frame n: 8 kHz 16-bit PCM of a 1 kHz tone, continuous across frames.
inline std::vector<int16_t> tone_frame(uint64_t n) {
  std::vector<int16_t> tone(kToneSamples);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * static_cast<double>(n * kToneSamples + i) / 8000.0));
  }
  return tone;
}

// The camera: both video streams and the microphone into the ring buffer at 25 fps
// (the files loop), as the media pipeline appends them. Frame n has pts n x 40 ms.
class Feeder {
 public:
  Feeder(const std::string& main_video, const std::string& sub_video) {
    main_ = h264_units::split(zubo_test::file_text(main_video));
    sub_ = h264_units::split(zubo_test::file_text(sub_video));
    // The encoder's frames begin with a four-byte start code.
    for (auto* units : {&main_, &sub_}) {
      for (h264_units::Unit& u : *units) {
        if (u.bytes.compare(0, 3, std::string("\0\0\1", 3)) == 0) u.bytes.insert(0, 1, '\0');
      }
    }
    if (ok()) thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return !main_.empty() && !sub_.empty(); }
  // Frames appended so far (each: main, sub and audio).
  uint64_t frames() const { return frames_.load(); }
  const h264_units::Unit& sub(uint64_t n) const { return sub_[n % sub_.size()]; }
  static uint64_t pts(uint64_t n) { return n * 1000000 / kFps; }

  // Appends no more once the frame under way is in; the number of the next frame.
  uint64_t pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
    return next_;
  }
  // Appends again, from frame next on, on the same 40 ms clock.
  void resume(uint64_t next) {
    std::lock_guard lock(mutex_);
    next_ = next;
    paused_ = false;
  }

 private:
  void run() {
    auto at = std::chrono::steady_clock::now();
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        if (!paused_) append(next_++);
      }
      at += std::chrono::microseconds(1000000 / kFps);
      std::this_thread::sleep_until(at);
    }
  }
  void append(uint64_t n) {
    const std::vector<int16_t> tone = tone_frame(n);
    zubo_test::append_av(main_[n % main_.size()], sub(n), {reinterpret_cast<const uint8_t*>(tone.data()), tone.size() * 2},
                         pts(n));
    ++frames_;
  }

  std::vector<h264_units::Unit> main_, sub_;
  std::mutex mutex_;
  bool paused_ = false;
  uint64_t next_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

// The device online with the viewer's lab, its P2P transfer service started with
// the application's callbacks (talk, event: set before SetUp), fed by the Feeder
// from ffmpeg-made streams (main 1280x720, sub 640x360, a key frame every 2 s), and
// the page, started on first use with a 440 Hz microphone. The device log goes to
// log_output at log_level.
class CameraTest : public zubo_test::OnlineDeviceTest {
 protected:
  void SetUp() override {
    ws_port = kWsPort;
    zubo_test::OnlineDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    lab_.open(this);
    if (HasFatalFailure()) return;
    // The device log, as it reaches the user's output (the log manager may be up already).
    uni_log_create_manage(log_level, 1024, [](const char*) {});
    uni_log_set_level(log_level);
    if (log_output != nullptr) uni_log_set_usr_output(log_output);
    iot_register_extra_mqt_cb();
    go_online();
    const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
    const std::string x264 = " -c:v libx264 -profile:v baseline -preset veryfast -pix_fmt yuv420p -g " +
                             std::to_string(kGop) + " -keyint_min " + std::to_string(kGop) +
                             " -sc_threshold 0 -b:v 600k -bsf:v h264_mp4toannexb -f h264 {}";
    const std::string main = zubo_test::cached_media(
        "webrtc_view_main.h264", ff + "-f lavfi -i testsrc2=size=1280x720:rate=25 -t 10" + x264);
    const std::string sub = zubo_test::cached_media(
        "webrtc_view_sub.h264", ff + "-f lavfi -i testsrc2=size=640x360:rate=25 -t 10" + x264);
    mic_ = zubo_test::cached_media("webrtc_view_mic.wav",
                                   ff + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -ac 1 {}");
    ASSERT_FALSE(main.empty() || sub.empty() || mic_.empty());
    ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_VIDEO, 2048, kFps, 4), 0);
    ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_VIDEO_SUB, 1024, kFps, 4), 0);
    ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_AUDIO, 128, kFps, 4), 0);
    feeder_ = std::make_unique<Feeder>(main, sub);
    ASSERT_TRUE(feeder_->ok());
    ASSERT_EQ(start_service(), 0);
    // The relay signs offers with the password the device reported.
    ASSERT_TRUE(zubo_test::wait_for([&] {
      const Json d = cloud_->command(R"({"cmd":"get_device","dev_id":")" + std::string(iot_test::kDevId) + "\"}");
      return cJSON_IsArray(at(d.get(), {"device", "uploads", "p2p_password"}));
    }, 30000));
  }
  void TearDown() override {
    page_.reset();
    zubo_ipc_webrtc_stop();
    zubo_test::wait_for([] { return alive() == 0; });
    zubo_ipc_tranfser_quit();
    feeder_.reset();
    zubo_test::OnlineDeviceTest::TearDown();
  }

  std::string dir() const { return broker_dir; }
  // The browser's microphone: a WAV file, 48 kHz, a 440 Hz tone.
  const std::string& mic() const { return mic_; }
  // WebRTC sessions in use.
  static int alive() {
    int n = -1;
    zubo_ipc_webrtc_alive_cnt(&n);
    return n;
  }

  int start_service() const {
    P2pTransferInitParam p{};
    p.on_talk_audio = talk;
    p.on_event = event;
    p.talk_codec = MEDIA_CODEC_AUDIO_G711U;
    p.talk_sample_rate = 8000;
    p.talk_databits = 16;
    p.max_client_num = 6;
    IpcMediaInfo& m = p.media;
    m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[9] = 1;
    const int32_t w[2] = {1280, 640}, h[2] = {720, 360};
    for (int ch = 0; ch < 2; ++ch) {
      m.video_codec[ch] = MEDIA_CODEC_VIDEO_H264;
      m.video_width[ch] = w[ch];
      m.video_height[ch] = h[ch];
      m.video_fps[ch] = kFps;
      m.video_gop[ch] = kGop;
      m.video_bitrate[ch] = 1024;
    }
    m.audio_codec[9] = MEDIA_CODEC_AUDIO_PCM;
    m.audio_sample[9] = 8000;
    m.audio_databits[9] = 16;
    return zubo_ipc_tranfser_init(&p);
  }

  Page* page() {
    if (!page_) {
      page_ = std::make_unique<Page>(mic(), dir() + "/page.log");
      EXPECT_TRUE(page_->ready());
      std::string error;
      EXPECT_NE(page_->call("viewerConnect", connect_arg(), &error), nullptr) << error;
    }
    return page_.get();
  }

  // Starts a session (sending the microphone or not) and waits until it decodes
  // video; its summary.
  Json watch(const std::string& sid, bool with_mic = true) {
    std::string error;
    EXPECT_NE(page()->call("viewerStart", start_arg(sid, with_mic, "moto7"), &error), nullptr) << error;
    Json stats;
    EXPECT_TRUE(zubo_test::wait_for([&] {
      stats = page()->call("viewerSummary", "\"" + sid + "\"", &error);
      return stats && number_at(stats.get(), {"video", "framesDecoded"}, 0) > 0;
    }, 30000)) << error << " " << printed(stats.get());
    return stats;
  }
  Json summary(const std::string& sid) { return page()->call("viewerSummary", "\"" + sid + "\""); }

  P2pTalkAudioCb talk = nullptr;
  P2pEventCb event = nullptr;
  uint32_t log_level = LOG_LEVEL_DEBUG;
  LogUsrOutputFn log_output = nullptr;

  Lab lab_;
  std::string mic_;
  std::unique_ptr<Feeder> feeder_;
  std::unique_ptr<Page> page_;
};

}  // namespace view_lab
