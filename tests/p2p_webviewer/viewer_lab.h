#pragma once
// The device (tools/p2pcall --listen) and a browser viewer (tools/webviewer, headless
// Chromium) in two network namespaces joined by one link; mosquitto carries their
// signalling as the cloud does and coturn is the device's STUN server, both on the
// viewer's side. No namespace has a route off the machine, and the peers never use
// loopback (Chromium skips it).
//
//   device 192.0.2.2 (d0) --------- (v0) 192.0.2.3 viewer, mosquitto :1883, coturn :3478
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/json_path.h"
#include "tests/support/media_cache.h"
#include "tests/support/netns.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"

namespace viewer_lab {

constexpr const char* kDevIp = "192.0.2.2";
constexpr const char* kViewerIp = "192.0.2.3";
constexpr int kBrokerPort = 1883;
constexpr int kStunPort = 3478;
constexpr const char* kDeviceId = "webviewdev0001";
constexpr const char* kLocalKey = "0123456789abcdef";

using zubo_test::at;
using zubo_test::file_text;
using zubo_test::number_at;
using zubo_test::text_at;

inline bool tcp_port_open(const char* ip, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

// The media a test sends and plays, made by ffmpeg in the lab's folder.
struct Media {
  std::string video;  // H.264 Annex B, 640x360, 25 fps, 10 s, a key frame every 2 s
  std::string audio;  // PCMU (mu-law, 8 kHz), 10 s of a 440 Hz tone
  std::string mic;    // WAV, 48 kHz, a 1 kHz tone: the browser's microphone
};

class Lab {
 public:
  Lab() : ns_("wv") {
    std::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/zubo_webviewer_XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    dev_ = ns_.add("d");
    viewer_ = ns_.add("v");
    ok_ = !dir_.empty() && ns_.link(dev_, "d0", viewer_, "v0") && ns_.addr(dev_, "d0", std::string(kDevIp) + "/24") &&
          ns_.addr(viewer_, "v0", std::string(kViewerIp) + "/24");
    if (!ok_) return;
    zubo_test::CoturnOptions o;
    o.netns = viewer_;
    o.listen_ips = {kViewerIp};
    o.relay_ip = kViewerIp;
    o.port = kStunPort;
    coturn_ = std::make_unique<zubo_test::Coturn>(o);
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << kBrokerPort << " " << kViewerIp << "\nallow_anonymous true\npersistence false\n"
         << "log_dest none\n";
    if (getuid() == 0) conf << "user root\n";
    conf.close();
    broker_ = std::make_unique<zubo_test::ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", viewer_, "/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"},
        dir_ + "/mosquitto.log");
  }
  ~Lab() {
    device_.reset();
    broker_.reset();
    coturn_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // The servers answer (checked from the viewer's namespace, which this process enters).
  bool ready() {
    return ok_ && zubo_test::NetnsLab::enter(viewer_) && coturn_->wait_ready(20000) &&
           zubo_test::wait_for([] { return tcp_port_open(kViewerIp, kBrokerPort); }, 20000);
  }

  const std::string& dir() const { return dir_; }
  const std::string& dev_ns() const { return dev_; }

  // ffmpeg makes the lab's media once per build tree; false when it could not.
  static bool make_media(Media* m) {
    const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
    m->video = zubo_test::cached_media(
        "webviewer_video.h264",
        ff + "-f lavfi -i testsrc2=size=640x360:rate=25 -t 10 -c:v libx264 -profile:v baseline -preset veryfast "
             "-pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 -bsf:v h264_mp4toannexb -f h264 {}");
    m->audio = zubo_test::cached_media("webviewer_audio.ulaw",
                                       ff + "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 10 -ac 1 -ar 8000 -f mulaw {}");
    m->mic = zubo_test::cached_media("webviewer_mic.wav", ff + "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 20 -ac 1 {}");
    return !m->video.empty() && !m->audio.empty() && !m->mic.empty();
  }

  // Drops percent % of the RTP and RTCP datagrams the device sends to the viewer, at
  // random, once after_bytes of them have passed.
  bool lose_device_media(int percent, long long after_bytes = 0) {
    const std::string quota = after_bytes > 0 ? "quota over " + std::to_string(after_bytes) + " bytes " : "";
    return ns_.nft(dev_, "table inet zubo_loss {\n"
                         "  chain out {\n"
                         "    type filter hook output priority 0; policy accept;\n"
                         "    oifname \"d0\" meta l4proto udp @th,64,2 2 " + quota + "numgen random mod 100 < " +
                             std::to_string(percent) + " drop\n  }\n}\n");
  }

  // p2pcall listening as the device over the broker, with further arguments.
  void start_device(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"ip", "netns", "exec", dev_, std::string(ZUBO_BINARY_DIR) + "/bin/p2pcall",
                                     "--id", kDeviceId, "--broker", std::string(kViewerIp) + ":" + std::to_string(kBrokerPort),
                                     "--key", kLocalKey, "--listen"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    device_ = std::make_unique<zubo_test::ChildProcess>(argv, dir_ + "/p2pcall.log");
  }
  zubo_test::ChildProcess* device() { return device_.get(); }
  std::string device_log() const { return file_text(dir_ + "/p2pcall.log"); }

  // The first device output line starting with prefix, among the lines kept so far or
  // those still to come (kept as they are read), waiting up to ms.
  std::string device_line(const std::string& prefix, int ms) {
    for (const std::string& kept : device_lines_) {
      if (kept.rfind(prefix, 0) == 0) return kept;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      std::string line;
      if (device_->next_line(&line, static_cast<int>(left.count())) != zubo_test::ChildProcess::Line::kRead) return "";
      device_lines_.push_back(line);
      if (line.rfind(prefix, 0) == 0) return line;
    }
  }
  const std::vector<std::string>& device_lines() const { return device_lines_; }

  // Runs the browser viewer in the viewer's namespace to its end; its result (null when
  // it wrote none). The caller frees it. ms: how long the viewer may take.
  cJSON* run_viewer(const std::vector<std::string>& extra, int ms) {
    const std::string out = dir_ + "/viewer.json";
    std::vector<std::string> argv = {"ip", "netns", "exec", viewer_, "/usr/bin/python3",
                                     std::string(ZUBO_SOURCE_DIR) + "/tools/webviewer/webviewer.py", "--broker",
                                     std::string(kViewerIp) + ":" + std::to_string(kBrokerPort), "--device", kDeviceId,
                                     "--key", kLocalKey, "--stun", std::string(kViewerIp) + ":" + std::to_string(kStunPort),
                                     "--out", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The device's output is kept meanwhile, so it never waits on a full pipe.
    std::atomic<bool> viewing{true};
    std::thread drain([&] {
      std::string line;
      while (viewing && device_ != nullptr) {
        const auto got = device_->next_line(&line, 100);
        if (got == zubo_test::ChildProcess::Line::kEnd) return;
        if (got == zubo_test::ChildProcess::Line::kRead) device_lines_.push_back(line);
      }
    });
    zubo_test::ChildProcess viewer(argv, dir_ + "/viewer.log");
    std::string line;
    while (viewer.next_line(&line, ms) == zubo_test::ChildProcess::Line::kRead) {
    }
    viewer.terminate();
    viewing = false;
    drain.join();
    return cJSON_Parse(file_text(out).c_str());
  }
  std::string viewer_log() const { return file_text(dir_ + "/viewer.log"); }

 private:
  zubo_test::NetnsLab ns_;
  std::string dir_, dev_, viewer_;
  bool ok_ = false;
  std::unique_ptr<zubo_test::Coturn> coturn_;
  std::unique_ptr<zubo_test::ChildProcess> broker_;
  std::unique_ptr<zubo_test::ChildProcess> device_;
  std::vector<std::string> device_lines_;
};

}  // namespace viewer_lab
