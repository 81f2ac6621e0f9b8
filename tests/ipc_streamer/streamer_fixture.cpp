/*
 * Runs the gateway stub as a Python child process, learns its ports from its output and talks to
 * it over a loopback control socket, one JSON line per command and answer. The fixture makes the
 * H.264 clips with ffmpeg, describes the streams, creates the ring channels and starts a thread
 * that appends video and a sine tone in real time. It then starts the gateway and either has the
 * transfer service start the streamer or configures the streamer itself. Tests drive sessions with
 * protocol 312 messages and use a marker message to know when the device has handled them.
 * TearDown undoes this in reverse: the sessions end, the transfer service quits, the feeder stops,
 * the gateway exits, and only then is the log detached.
 */
#include "tests/ipc_streamer/streamer_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/media_cache.h"
#include "tests/support/ring_feed.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "tools/p2pcall/h264_units.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace streamer_test {

namespace {

// The running case, so the capture-less log callback can reach its log_; it is cleared in TearDown
// before the base class tears down.
StreamerTest* g_test = nullptr;

int on_event(p2p_transfer_event_e event, void* args) {
  const auto* arg = static_cast<const TransferEventSession*>(args);
  std::lock_guard g(app().lock);
  // Records the event id only when an argument is present and its channel is 3; anything else is
  // recorded as -1, so an event list compared whole shows an unexpected argument.
  app().events.push_back(arg != nullptr && arg->channel == 3 ? static_cast<int>(event) : -1);
  return 0;
}

void on_talk(TalkAudioFrame* f, int context) {
  std::lock_guard g(app().lock);
  // The talk bytes are copied into the record, so it does not depend on the frame's buffer after
  // the callback returns.
  app().talk.push_back({std::string(reinterpret_cast<char*>(f->data), f->size), f->codec, f->sample_rate, f->databits,
                        f->channel, context});
}

// ffmpeg's test pattern as H.264 access units, a key frame every second.
bool make_h264(const std::string& size, std::vector<std::string>* units, std::vector<bool>* keys) {
  // With -g 25 at 25 fps there is a key frame every second, and 4 s gives 100 units.
  // repeat-headers=1 puts SPS and PPS before each key frame, so decoding can start at any key
  // frame. -bf 0 keeps decode order equal to display order, which feed relies on when it gives
  // unit i a pts of i x 40 ms.
  const std::string file = zubo_test::cached_media(
      "streamer_" + size + ".h264",
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + size +
          ":rate=25 -t 4 -c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p -g 25 "
          "-bf 0 -b:v 800k -x264-params repeat-headers=1 -f h264 {}");
  // An empty path means the clip could not be made.
  if (file.empty()) return false;
  for (const h264_units::Unit& u : h264_units::split(zubo_test::file_text(file))) {
    units->push_back(u.bytes);
    keys->push_back(u.key);
  }
  // The feed starts at unit 0 and wraps back to it, so the first unit must be a key frame.
  return !units->empty() && keys->front();
}

}  // namespace

App& app() {
  static App a;
  return a;
}

// ---- Gateway ----------------------------------------------------------------

Gateway::Gateway(const std::string& out_dir)
    : child_({"/usr/bin/python3", std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/gateway.py", "--out", out_dir,
              "--user", kUser, "--password", kPassword, "--session", kSession, "--dev-id", iot_test::kDevId,
              "--local-key", zubo_test::kFrameKey, "--media-key", kMediaKey},
             out_dir + "/gateway.err") {
  int control = 0;
  std::string line;
  // Reads "PORT gateway N" and "PORT control N" lines and stops at the control port, waiting up to
  // 30 s for each line; the gateway line must therefore come first.
  while (control == 0 && child_.next_line(&line, 30000) == zubo_test::ChildProcess::Line::kRead) {
    std::istringstream words(line);
    std::string kind, name;
    int port = 0;
    words >> kind >> name >> port;
    if (kind == "PORT" && name == "gateway") port_ = port;
    if (kind == "PORT" && name == "control") control = port;
  }
  // With no control port, fd_ stays -1 and ready() is false.
  if (control == 0) return;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(control));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the connect fails, fd_ is reset to -1, so ready() reports the failure.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Gateway::~Gateway() {
  if (fd_ >= 0) close(fd_);
  child_.stop();
}

zubo_test::Json Gateway::command(const std::string& json) {
  const std::string line = json + "\n";
  // A failed or short write returns null at once. Answers are split at newlines, and pending_
  // keeps any bytes after the first newline for the next call: if a read returns "{a}\n{b", then
  // "{b" waits there.
  if (fd_ < 0 || write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
  for (;;) {
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      zubo_test::Json answer(cJSON_Parse(pending_.substr(0, nl).c_str()));
      pending_.erase(0, nl + 1);
      const cJSON* ok = cJSON_GetObjectItemCaseSensitive(answer.get(), "ok");
      // An unparsable answer has no "ok" either, so it counts as refused and the case fails.
      if (!cJSON_IsTrue(ok)) {
        ADD_FAILURE() << "gateway refused " << json << ": " << zubo_test::member_text(answer.get(), "error");
        return nullptr;
      }
      return answer;
    }
    pollfd p{fd_, POLLIN, 0};
    // Gives up after 30 s without data, or when the peer closes.
    if (poll(&p, 1, 30000) != 1) return nullptr;
    char buf[65536];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return nullptr;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int Gateway::connections() { return static_cast<int>(connection_ms().size()); }

std::vector<int> Gateway::connection_ms() {
  std::vector<int> out;
  const zubo_test::Json s = command(R"({"cmd":"state"})");
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(s.get(), "connections");
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) out.push_back(item->valueint);
  return out;
}

int Gateway::authed() {
  const zubo_test::Json s = command(R"({"cmd":"state"})");
  const cJSON* n = cJSON_GetObjectItemCaseSensitive(s.get(), "authed");
  // Returns -1 when the state had no numeric "authed", for example when the command failed.
  return cJSON_IsNumber(n) ? n->valueint : -1;
}

std::vector<std::string> Gateway::errors() {
  std::vector<std::string> out;
  const zubo_test::Json s = command(R"({"cmd":"state"})");
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(s.get(), "errors")) out.push_back(item->valuestring);
  return out;
}

zubo_test::Json Gateway::frames(size_t since) {
  return command(R"({"cmd":"frames","since":)" + std::to_string(since) + "}");
}

std::vector<Seen> seen(const zubo_test::Json& frames) {
  std::vector<Seen> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(frames.get(), "frames")) {
    // Every member is read as a double and then narrowed; pts arrives in microseconds.
    auto num = [item](const char* name) { return cJSON_GetObjectItemCaseSensitive(item, name)->valuedouble; };
    out.push_back({static_cast<int>(num("type")), static_cast<int>(num("stream")), static_cast<uint32_t>(num("seq")),
                   static_cast<uint64_t>(num("pts")), static_cast<int>(num("size")), static_cast<int>(num("conn"))});
  }
  return out;
}

// ---- Fixture ----------------------------------------------------------------

void StreamerTest::SetUp() {
  g_test = this;
  {
    // app() lives for the whole process, so the lists are emptied here for each case.
    std::lock_guard g(app().lock);  // what an earlier case of the process saw
    app().events.clear();
    app().talk.clear();
  }
  zubo_test::OnlineDeviceTest::SetUp();
  if (HasFatalFailure()) return;
  // Trace level makes lines such as the sign check reach log_.
  uni_log_set_level(LOG_LEVEL_TRACE);
  uni_log_set_usr_output([](const char* line, FILE*) {
    if (g_test != nullptr) g_test->log_.add(line);
  });
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" +
                         iot_test::device_json(std::string(",\"encrypt_key\":\"") + kMediaKey + "\"") + "}"));
  char tmpl[] = "/tmp/ipc_streamer_XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl itself, and the gateway writes its files there.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  out_ = tmpl;
  ASSERT_TRUE(make_h264("1280x720", &main_, &main_key_));
  ASSERT_TRUE(make_h264("640x360", &sub_, &sub_key_));
  // feed() indexes both clips with the same unit number.
  ASSERT_EQ(main_.size(), sub_.size());

  IpcMediaInfo& m = media_;
  for (int ch : {0, 1}) {
    m.channel_enable[ch] = 1;
    m.video_fps[ch] = 25;
    m.video_gop[ch] = 25;
    m.video_bitrate[ch] = ch == 0 ? 1024 : 512;
    m.video_width[ch] = ch == 0 ? 1280 : 640;
    m.video_height[ch] = ch == 0 ? 720 : 360;
    m.video_freq[ch] = 90000;
    m.video_codec[ch] = MEDIA_CODEC_VIDEO_H264;
  }
  m.channel_enable[E_CHANNEL_AUDIO] = 1;
  m.audio_codec[E_CHANNEL_AUDIO] = MEDIA_CODEC_AUDIO_PCM;
  m.audio_fps[E_CHANNEL_AUDIO] = 25;
  m.audio_sample[E_CHANNEL_AUDIO] = 8000;
  m.audio_databits[E_CHANNEL_AUDIO] = 16;
  // The ring channels must exist before the feeder thread starts appending to them.
  ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_VIDEO, 1024, 25, 0), 0);
  ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_VIDEO_SUB, 512, 25, 0), 0);
  ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_AUDIO, 125, 25, 0), 0);
  // Set before the thread starts, so its loop does not exit straight away.
  feeding_ = true;
  feeder_ = std::thread([this] { feed(); });

  gw_ = std::make_unique<Gateway>(out_);
  ASSERT_TRUE(gw_->ready());
  if (via_transfer()) {
    // Here the device goes online before the transfer service is initialised; in the direct path
    // below, the streamer is configured first.
    go_online();
    P2pTransferInitParam p{};
    p.on_talk_audio = on_talk;
    p.on_event = on_event;
    p.max_client_num = 2;
    p.media = m;
    ASSERT_EQ(zubo_ipc_tranfser_init(&p), 0);
    streamer_ = GetTStreamerInstance();
    return;
  }
  streamer_ = GetTStreamerInstance();
  ASSERT_NE(streamer_, nullptr);
  ASSERT_EQ(streamer_->ops.SetMediaSetting(&m), 0);
  ASSERT_EQ(streamer_->ops.RegisterCallBack(on_event, on_talk), 0);
  go_online();
}

void StreamerTest::TearDown() {
  // The streamer is the process's: its session ends with the case, and the
  // transfer service that started it quits.
  if (streamer_ != nullptr) {
    // Sessions are waited out before the transfer service quits and the feeder stops.
    streamer_->ops.StopStreaming();
    EXPECT_TRUE(zubo_test::wait_for([this] { return sessions() == 0; }));
  }
  if (via_transfer() && zubo_ipc_get_alive_session_cnt() >= 0) {
    EXPECT_EQ(zubo_ipc_tranfser_quit(), 0);
  }
  feeding_ = false;
  if (feeder_.joinable()) feeder_.join();
  gw_.reset();
  uni_log_set_usr_output(nullptr);
  g_test = nullptr;
  zubo_test::OnlineDeviceTest::TearDown();
  // A failed case keeps its directory, so its files can be inspected.
  if (!out_.empty() && !HasFailure()) std::system(("rm -rf " + out_).c_str());
}

// Frame i of each channel at start + i x 40 ms, pts i x 40 ms; the clips loop.
void StreamerTest::feed() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> pcm(320 * 2);
  for (uint64_t i = 0; feeding_; ++i) {
    // Sleeping until an absolute time keeps the schedule from drifting: frame i is due at start +
    // i x 40 ms however long the appends take.
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * kFrameUs));
    // The clips loop; with 100 units, i = 100 uses unit 0 again, which is a key frame.
    const size_t u = i % main_.size();
    const uint64_t pts = i * kFrameUs;
    const uint64_t now = static_cast<uint64_t>(uni_time_get_posix()) * 1000;
    for (int ch : {0, 1}) {
      const std::string& unit = ch == 0 ? main_[u] : sub_[u];
      const bool key = ch == 0 ? main_key_[u] : sub_key_[u];
      zubo_ipc_ring_buffer_append_data_with_timestamp(ch, reinterpret_cast<const uint8_t*>(unit.data()),
                                                      static_cast<uint32_t>(unit.size()),
                                                      key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, pts, now);
    }
    for (size_t s = 0; s < 320; ++s) {
      // The time runs on across frames through i x 320 + s, so the tone has no phase jump; for
      // example i = 1, s = 0 gives t = 0.04 s. 320 samples at 8 kHz are 40 ms, written as 640
      // bytes.
      const double t = static_cast<double>(i * 320 + s) / 8000.0;
      const auto v = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * kSineHz * t)));
      // The samples are stored little-endian.
      pcm[2 * s] = static_cast<uint8_t>(v & 0xFF);
      pcm[2 * s + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    zubo_ipc_ring_buffer_append_data_with_timestamp(E_CHANNEL_AUDIO, pcm.data(), static_cast<uint32_t>(pcm.size()),
                                                    E_AUDIO_FRAME, pts, now);
  }
}

void StreamerTest::request(const std::string& session, int stream_type, const std::string& user, int port,
                           const std::string& key_md5) {
  // A port below 0 selects the gateway's own port.
  const std::string data = R"({"header":{"type":"start","sessionId":")" + session +
                           R"(","moto_id":"gw-1"},"msg":{"mode":"wg","encKeyMd5":")" + key_md5 +
                           R"(","username":")" + user + R"(","password":")" + kPassword +
                           R"(","streamType":)" + std::to_string(stream_type) + R"(,"port":)" +
                           std::to_string(port < 0 ? gw_->port() : port) + R"(,"host":"127.0.0.1"}})";
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 312, data), 0);
  sync_mqtt();
}

void StreamerTest::stop(const std::string& session) {
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 312,
                          R"({"header":{"type":"stop","sessionId":")" + session + R"("},"msg":{"mode":"wg"}})"),
            0);
  sync_mqtt();
}

void StreamerTest::sync_mqtt() {
  // Protocol 999 has no handler, so the device logs "MQ Not Find 999". markers_ counts the markers
  // sent, so on the second call the wait needs two such lines; messages are handled in order, so
  // everything published earlier has been handled too.
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 999, "{}"), 0);
  ++markers_;
  ASSERT_TRUE(zubo_test::wait_for([&] { return log_.count("MQ Not Find 999") >= static_cast<size_t>(markers_); }));
}

uint32_t StreamerTest::sessions() {
  // Starts at 99, so a failed query returns a count that no test expects.
  uint32_t n = 99;
  EXPECT_EQ(GetStreamingSessionNum(&n), 0);
  return n;
}

size_t StreamerTest::event_count(int event) {
  const std::vector<int> e = app().event_list();
  return static_cast<size_t>(std::count(e.begin(), e.end(), event));
}

bool StreamerTest::wait_event_count(int event, size_t n, int ms) {
  return zubo_test::wait_for([&] { return event_count(event) >= n; }, ms);
}

size_t StreamerTest::frame_count(int stream) {
  const zubo_test::Json s = gw_->command(R"({"cmd":"state"})");
  // The counts are keyed by stream bit written as text: "1" audio, "2" main, "4" sub.
  const cJSON* n = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(s.get(), "counts"),
                                                    std::to_string(stream).c_str());
  return cJSON_IsNumber(n) ? static_cast<size_t>(n->valueint) : 0;
}

bool StreamerTest::wait_frames(int mask, size_t n, int ms) {
  size_t base[4] = {};
  // Takes a baseline first, so mask 7 with n 25 waits for 25 new frames on each of streams 1, 2
  // and 4. Each poll sends one state command per stream in the mask.
  for (int b = 0; b < 4; ++b) base[b] = (mask & (1 << b)) ? frame_count(1 << b) : 0;
  return zubo_test::wait_for(
      [&] {
        for (int b = 0; b < 4; ++b) {
          if ((mask & (1 << b)) != 0 && frame_count(1 << b) < base[b] + n) return false;
        }
        return true;
      },
      ms);
}

}  // namespace streamer_test
