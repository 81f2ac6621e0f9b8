// p2pcall: one P2P library instance on the command line, either side of a call.
// Signalling travels as one JSON text per line over a TCP link (--lan) and/or over
// an MQTT broker (--broker) the way the device's cloud connection carries it
// (tools/p2pcall/broker_link.h; --key is the device's local key, --user/--pass the
// broker login). With only --lan, every path of the library uses the line link, each
// text naming its path; with --broker, the MQTT paths use the broker and the LAN
// path the line link (when given).
//
//   p2pcall --id ID (--lan H:P | --broker H:P --key K [--user U --pass P] [--lan H:P])
//           (--listen | --connect PEER --token F) [--timeout MS]
//           [--channels N] [--echo] [--send CH:BYTES ...] [--expect CH:BYTES ...]
//           [--hold MS | --hold-until-line] [--close-reason N]
//           [--video F.h264] [--audio F.ulaw] [--save-audio F] [--audio-frames F]
//           [--bridge H:P]
//
// Prints "ready", "connect RC" or "accepted HANDLE", "sent CH BYTES SHA256" (once the
// peer acknowledged them), "recv CH BYTES SHA256", "log JSON" per log record, "closed
// HANDLE" when the session ends, "done". A listening (device) side serves until the
// caller ends the session; a caller with --hold-until-line ends it when a line (or the
// end) comes on its input, else --hold MS after its own transfers. On a WebRTC session
// --video sends an Annex-B H.264 file at 25 frames a second and --audio a G.711 mu-law
// file in 20 ms frames, in real time once streaming ("media video FRAMES audio FRAMES"
// when both ended); --save-audio appends the received audio to a file until the session
// ends ("saved BYTES"), and --audio-frames writes one line "LENGTH PTS" per received
// audio frame to a file. --bridge connects to a TCP listener once the session stands
// and carries channel data both ways as units [channel u8][length u32 LE][bytes]; the
// listener closing the link ends the session, the session ending closes the link
// ("bridge" once linked).
// Offers' "auth" values are accepted as they come.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_rtc.h"
#include "tests/support/hex.h"
#include "tests/support/text_io.h"
#include "tools/p2pcall/broker_link.h"
#include "tools/p2pcall/h264_units.h"

namespace {

constexpr int kChunk = 32768;
constexpr size_t kUnitHead = 5;  // bridge unit: channel byte, uint32 length
// Longest wait for a session's "disconnect" and connection log to leave before the
// library stops (they leave from the library's own threads).
constexpr int kFarewellMs = 10000;

struct Transfer {
  int channel;
  long long bytes;
};

struct Options {
  std::string id, lan, broker, key, user, pass, peer, token_file, video_file, audio_file, save_audio, audio_frames,
      bridge;
  bool listen = false, echo = false, hold_until_line = false;
  int timeout_ms = 15000, channels = 4, hold_ms = 0, close_reason = 0;
  std::vector<Transfer> sends, expects;
};

std::mutex g_out_mutex;
std::mutex g_link_mutex;
int g_link = -1;
std::atomic<bool> g_closed{false};

// What has left this side: any signalling text, a "disconnect", a connection log.
struct Departures {
  std::mutex mutex;
  std::condition_variable changed;
  bool signalling = false, disconnect = false, connection_log = false;
};
Departures g_left;

void say(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

int link_write(const char* text, int length) {
  std::lock_guard lock(g_link_mutex);
  if (g_link < 0) return -1;
  std::string line(text, static_cast<size_t>(length));
  line.push_back('\n');
  size_t at = 0;
  while (at < line.size()) {
    const ssize_t n = send(g_link, line.data() + at, line.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    at += static_cast<size_t>(n);
  }
  return 0;
}

// The "type" member of a JSON text's object at member (the root for nullptr); "" when missing.
std::string type_of(const char* text, int length, const char* member) {
  cJSON* root = cJSON_ParseWithLength(text, static_cast<size_t>(length));
  const cJSON* obj = member != nullptr ? cJSON_GetObjectItemCaseSensitive(root, member) : root;
  const char* type = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, "type"));
  std::string out = type != nullptr ? type : "";
  cJSON_Delete(root);
  return out;
}

void note_left(bool Departures::*what) {
  {
    std::lock_guard lock(g_left.mutex);
    g_left.*what = true;
  }
  g_left.changed.notify_all();
}

// A signalling text the link took.
int signalling_sent(int rc, const char* text, int length) {
  if (rc != 0) return rc;
  note_left(&Departures::signalling);
  if (type_of(text, length, "header") == "disconnect") note_left(&Departures::disconnect);
  return rc;
}

// Waits until the session's "disconnect" and connection log have left, or kFarewellMs.
void await_farewell() {
  std::unique_lock lock(g_left.mutex);
  g_left.changed.wait_for(lock, std::chrono::milliseconds(kFarewellMs),
                          [] { return g_left.disconnect && g_left.connection_log; });
}

bool signalling_left() {
  std::lock_guard lock(g_left.mutex);
  return g_left.signalling;
}

int on_signaling(const char*, const char* text, int length) {
  return signalling_sent(link_write(text, length), text, length);
}

int on_broker_signaling(const char*, const char* text, int length) {
  return signalling_sent(broker_link_send(text, length), text, length);
}

void on_broker_text(const char* text, int length) { zubo_p2p_rtc_set_signaling(nullptr, text, length); }

int on_log(const char* text, int length) {
  say("log " + std::string(text, static_cast<size_t>(length)));
  if (type_of(text, length, nullptr) == "connection") note_left(&Departures::connection_log);
  return 0;
}

void link_reader() {
  zubo_test::read_lines(g_link, [](const std::string& line) {
    if (!line.empty()) zubo_p2p_rtc_set_signaling(nullptr, line.data(), static_cast<int>(line.size()));
  });
}

bool parse_transfer(const char* text, Transfer* t) {
  return sscanf(text, "%d:%lld", &t->channel, &t->bytes) == 2 && t->bytes >= 0;
}

// The bytes sent on a channel: a fixed pseudo-random stream per channel.
void fill(std::mt19937& gen, uint8_t* d, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(gen());
}

void sender(int handle, Transfer t) {
  std::mt19937 gen(static_cast<unsigned>(t.channel) + 1);
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  mbedtls_sha256_starts_ret(&sha, 0);
  std::vector<uint8_t> data(kChunk);
  long long left = t.bytes;
  while (left > 0) {
    const int n = static_cast<int>(std::min<long long>(left, kChunk));
    fill(gen, data.data(), static_cast<size_t>(n));
    mbedtls_sha256_update_ret(&sha, data.data(), static_cast<size_t>(n));
    int at = 0;
    while (at < n) {
      const int rc =
          zubo_p2p_rtc_send_data(handle, t.channel, reinterpret_cast<const char*>(data.data()) + at, n - at, -1);
      if (rc < 0) {
        say("send " + std::to_string(t.channel) + " failed " + std::to_string(rc));
        mbedtls_sha256_free(&sha);
        return;
      }
      at += rc;
    }
    left -= n;
  }
  // "sent" once the peer acknowledged everything: closing earlier would drop the tail.
  int queued = 0;
  while ((queued = zubo_p2p_rtc_get_send_queue_len(handle, t.channel)) > 0 && zubo_p2p_rtc_check_session(handle) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  uint8_t digest[32];
  mbedtls_sha256_finish_ret(&sha, digest);
  mbedtls_sha256_free(&sha);
  if (queued != 0) {
    say("send " + std::to_string(t.channel) + " unacknowledged " + std::to_string(queued));
    return;
  }
  say("sent " + std::to_string(t.channel) + " " + std::to_string(t.bytes) + " " + zubo_test::to_hex(digest, 32));
}

void receiver(int handle, Transfer t) {
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  mbedtls_sha256_starts_ret(&sha, 0);
  std::vector<char> buf(kChunk);
  long long got = 0;
  while (got < t.bytes) {
    int len = kChunk;
    const int rc = zubo_p2p_rtc_recv_data(handle, t.channel, buf.data(), &len, 200);
    if (rc == -13) break;
    if (rc != 0) continue;
    mbedtls_sha256_update_ret(&sha, reinterpret_cast<uint8_t*>(buf.data()), static_cast<size_t>(len));
    got += len;
  }
  uint8_t digest[32];
  mbedtls_sha256_finish_ret(&sha, digest);
  mbedtls_sha256_free(&sha);
  say("recv " + std::to_string(t.channel) + " " + std::to_string(got) + " " + zubo_test::to_hex(digest, 32));
}

void echoer(int handle, int channel) {
  std::vector<char> buf(kChunk);
  for (;;) {
    int len = kChunk;
    const int rc = zubo_p2p_rtc_recv_data(handle, channel, buf.data(), &len, 200);
    if (rc == -13) return;
    if (rc != 0) continue;
    int at = 0;
    while (at < len) {
      const int w = zubo_p2p_rtc_send_data(handle, channel, buf.data() + at, len - at, -1);
      if (w < 0) return;
      at += w;
    }
  }
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sends one frame list in real time: frame i leaves at start + i * period.
int send_paced(int handle, const std::vector<std::string>& frames, const std::vector<int>& types, int period_us) {
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(period_us) * i));
    rtc_frame_t f{};
    f.data = reinterpret_cast<uint8_t*>(const_cast<char*>(frames[i].data()));
    f.length = static_cast<int32_t>(frames[i].size());
    f.pts = static_cast<uint64_t>(period_us) * i;
    f.timestamp = f.pts / 1000;
    f.type = types[i];
    const int rc = zubo_p2p_rtc_send_frame(handle, &f);
    if (rc < 0) break;
    if (rc > 0) ++sent;
  }
  return sent;
}

void media_sender(int handle, const Options& o) {
  std::vector<std::string> video;
  std::vector<int> video_types;
  if (!o.video_file.empty()) {
    for (auto& u : h264_units::split(read_all(o.video_file))) {
      video_types.push_back(u.key ? 2 : 1);
      video.push_back(std::move(u.bytes));
    }
  }
  std::vector<std::string> audio;
  if (!o.audio_file.empty()) {
    const std::string a = read_all(o.audio_file);
    for (size_t at = 0; at + 160 <= a.size(); at += 160) audio.push_back(a.substr(at, 160));
  }
  int video_sent = 0;
  std::thread v([&] { video_sent = send_paced(handle, video, video_types, 40000); });
  const int audio_sent = send_paced(handle, audio, std::vector<int>(audio.size(), 0), 20000);
  v.join();
  say("media video " + std::to_string(video_sent) + " audio " + std::to_string(audio_sent));
}

// frames_path (when given) gets one line "LENGTH PTS" per frame.
void audio_saver(int handle, const std::string& path, const std::string& frames_path) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::ofstream frames;
  if (!frames_path.empty()) frames.open(frames_path);
  uint8_t buf[1024];
  long long saved = 0;
  for (;;) {
    rtc_frame_t f{buf, sizeof(buf), 0, 0, 0, 0};
    const int rc = zubo_p2p_rtc_recv_frame(handle, &f);
    if (rc < 0) break;
    if (rc == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    out.write(reinterpret_cast<const char*>(buf), rc);
    out.flush();
    if (frames.is_open()) frames << f.length << ' ' << f.pts << '\n' << std::flush;
    saved += rc;
  }
  say("saved " + std::to_string(saved));
}

// ---- Channel bridge ----------------------------------------------------------

std::mutex g_bridge_mutex;

bool write_exact(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_exact(int fd, char* data, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Session channel -> link, until the session closes.
void bridge_out(int handle, int channel, int fd) {
  std::vector<char> unit(kUnitHead + kChunk);
  for (;;) {
    int len = kChunk;
    const int rc = zubo_p2p_rtc_recv_data(handle, channel, unit.data() + kUnitHead, &len, 200);
    if (rc == -13 || rc == -11) break;
    if (rc != 0 || len <= 0) continue;
    // Head and data in one write, which the link sends at once (no Nagle).
    unit[0] = static_cast<char>(channel);
    const uint32_t n = static_cast<uint32_t>(len);
    memcpy(unit.data() + 1, &n, 4);
    std::lock_guard lock(g_bridge_mutex);
    if (!write_exact(fd, unit.data(), kUnitHead + static_cast<size_t>(len))) break;
  }
  shutdown(fd, SHUT_RDWR);
}

// Link -> session channels, until the link closes.
void bridge_in(int handle, int fd) {
  std::vector<char> buf;
  for (;;) {
    char head[kUnitHead];
    if (!read_exact(fd, head, kUnitHead)) break;
    uint32_t n = 0;
    memcpy(&n, head + 1, 4);
    buf.resize(n);
    if (n > 0 && !read_exact(fd, buf.data(), n)) break;
    int at = 0;
    while (at < static_cast<int>(n)) {
      const int w = zubo_p2p_rtc_send_data(handle, static_cast<unsigned char>(head[0]), buf.data() + at,
                                           static_cast<int>(n) - at, -1);
      if (w < 0) break;
      at += w;
    }
  }
}

int accept_any(const char*, int, const char*, int) { return 0; }

int usage() {
  fprintf(stderr,
          "usage: p2pcall --id ID (--lan H:P | --broker H:P --key K [--user U --pass P] [--lan H:P])\n"
          "               (--listen | --connect PEER --token F) [--timeout MS]\n"
          "               [--channels N] [--echo] [--send CH:BYTES ...] [--expect CH:BYTES ...]\n"
          "               [--hold MS | --hold-until-line] [--close-reason N] [--video F.h264] [--audio F.ulaw]\n"
          "               [--save-audio F] [--audio-frames F] [--bridge H:P]\n");
  return 2;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    Transfer t{};
    if (a == "--id" && has) {
      o->id = argv[++i];
    } else if (a == "--lan" && has) {
      o->lan = argv[++i];
    } else if (a == "--broker" && has) {
      o->broker = argv[++i];
    } else if (a == "--key" && has) {
      o->key = argv[++i];
    } else if (a == "--user" && has) {
      o->user = argv[++i];
    } else if (a == "--pass" && has) {
      o->pass = argv[++i];
    } else if (a == "--listen") {
      o->listen = true;
    } else if (a == "--connect" && has) {
      o->peer = argv[++i];
    } else if (a == "--token" && has) {
      o->token_file = argv[++i];
    } else if (a == "--timeout" && has) {
      o->timeout_ms = atoi(argv[++i]);
    } else if (a == "--channels" && has) {
      o->channels = atoi(argv[++i]);
    } else if (a == "--hold" && has) {
      o->hold_ms = atoi(argv[++i]);
    } else if (a == "--hold-until-line") {
      o->hold_until_line = true;
    } else if (a == "--close-reason" && has) {
      o->close_reason = atoi(argv[++i]);
    } else if (a == "--video" && has) {
      o->video_file = argv[++i];
    } else if (a == "--audio" && has) {
      o->audio_file = argv[++i];
    } else if (a == "--save-audio" && has) {
      o->save_audio = argv[++i];
    } else if (a == "--audio-frames" && has) {
      o->audio_frames = argv[++i];
    } else if (a == "--bridge" && has) {
      o->bridge = argv[++i];
    } else if (a == "--echo") {
      o->echo = true;
    } else if ((a == "--send" || a == "--expect") && has && parse_transfer(argv[++i], &t)) {
      (a == "--send" ? o->sends : o->expects).push_back(t);
    } else {
      return false;
    }
  }
  return !o->id.empty() && (!o->lan.empty() || !o->broker.empty()) && (o->broker.empty() || !o->key.empty()) &&
         (o->listen != !o->peer.empty()) &&
         (o->listen || !o->token_file.empty());
}

// "H:P" with an IPv4 address.
bool parse_hostport(const std::string& hostport, sockaddr_in* sa) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  const int port = atoi(hostport.c_str() + colon + 1);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  return port > 0 && port < 65536 && inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa->sin_addr) == 1;
}

int connect_link(const std::string& hostport) {
  sockaddr_in sa{};
  if (!parse_hostport(hostport, &sa)) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) return usage();
  if (!o.lan.empty()) {
    g_link = connect_link(o.lan);
    if (g_link < 0) {
      fprintf(stderr, "p2pcall: cannot reach %s\n", o.lan.c_str());
      return 1;
    }
  }
  rtc_options_t opt{};
  if (!o.broker.empty()) {
    sockaddr_in sa{};
    char host[INET_ADDRSTRLEN] = {};
    if (!parse_hostport(o.broker, &sa) || inet_ntop(AF_INET, &sa.sin_addr, host, sizeof(host)) == nullptr) return usage();
    BrokerLinkOptions b;
    b.host = host;
    b.port = ntohs(sa.sin_port);
    b.user = o.user.empty() ? o.id : o.user;
    b.pass = o.pass;
    b.local_key = o.key;
    b.client_id = "p2pcall-" + o.id;
    b.device_side = o.listen;
    b.device_id = o.listen ? o.id : o.peer;
    if (!broker_link_start(b, on_broker_text)) {
      fprintf(stderr, "p2pcall: broker %s not reached\n", o.broker.c_str());
      return 1;
    }
    opt.signaling = on_broker_signaling;
    opt.moto_signaling = on_broker_signaling;
  } else {
    opt.signaling = on_signaling;
    opt.moto_signaling = on_signaling;
  }
  snprintf(opt.local_id, sizeof(opt.local_id), "%s", o.id.c_str());
  opt.lan_signaling = on_signaling;
  opt.log = on_log;
  opt.max_channel_number = static_cast<uint32_t>(o.channels);
  opt.max_session_number = 6;
  opt.auth = accept_any;
  opt.video_bitrate_kbps = 2000;
  if (zubo_p2p_rtc_init(&opt) != 0) {
    fprintf(stderr, "p2pcall: init failed\n");
    return 1;
  }
  if (g_link >= 0) std::thread(link_reader).detach();
  say("ready");
  int handle = -1;
  if (o.listen) {
    handle = zubo_p2p_rtc_listen();
    say("accepted " + std::to_string(handle));
  } else {
    std::ifstream f(o.token_file);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string token = ss.str();
    handle = zubo_p2p_rtc_connect(o.peer.c_str(), token.data(), static_cast<int>(token.size()), "p2pcall-trace",
                                  {0, o.timeout_ms});
    say("connect " + std::to_string(handle));
  }
  if (handle < 0) {
    // A peer that heard of the failed session hears of its end.
    if (signalling_left()) await_farewell();
    zubo_p2p_rtc_deinit();
    broker_link_stop();
    say("done");
    return 3;
  }
  std::vector<std::thread> work;
  for (const Transfer& t : o.sends) work.emplace_back(sender, handle, t);
  for (const Transfer& t : o.expects) work.emplace_back(receiver, handle, t);
  std::vector<std::thread> echoes;
  if (o.echo) {
    for (int ch = 0; ch < o.channels; ++ch) echoes.emplace_back(echoer, handle, ch);
  }
  if (!o.video_file.empty() || !o.audio_file.empty()) work.emplace_back(media_sender, handle, std::cref(o));
  std::thread saver;
  if (!o.save_audio.empty()) saver = std::thread(audio_saver, handle, o.save_audio, o.audio_frames);
  for (auto& t : work) t.join();
  if (!o.bridge.empty()) {
    const int fd = connect_link(o.bridge);
    if (fd >= 0) {
      // A unit written while an earlier one is unacknowledged would otherwise wait
      // for the peer's delayed acknowledgement (40 ms and more).
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      say("bridge");
      std::vector<std::thread> outs;
      for (int ch = 0; ch < o.channels; ++ch) outs.emplace_back(bridge_out, handle, ch, fd);
      bridge_in(handle, fd);
      zubo_p2p_rtc_close(handle, o.close_reason);
      for (auto& t : outs) t.join();
      close(fd);
    }
  } else if (o.echo || o.listen) {
    // An echoing or listening side serves until the caller ends the session.
    while (zubo_p2p_rtc_check_session(handle) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else if (o.hold_until_line) {
    // The peer's own sends wait for this side's acknowledgements: whoever watches
    // both sides says when they are done.
    std::string line;
    std::getline(std::cin, line);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(o.hold_ms));
  }
  zubo_p2p_rtc_close(handle, o.close_reason);
  for (auto& t : echoes) t.join();
  if (saver.joinable()) saver.join();
  say("closed " + std::to_string(handle));
  await_farewell();
  zubo_p2p_rtc_deinit();
  broker_link_stop();
  say("done");
  return 0;
}
