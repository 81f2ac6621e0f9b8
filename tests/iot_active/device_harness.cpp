#include "tests/iot_active/device_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "tests/iot_doubles/call_log.h"
#include "tests/support/child_process.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/tree_paths.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/simplekv.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_reset.h"
#include "zubo_iot_sdk/iot_endpoint.h"
#include "zubo_iot_sdk/zubo_iot_api.h"

namespace iot_test {

namespace {

// Set only in the child after the fork; every emit and the doubles' call log write to this
// descriptor.
int g_out = -1;      // child: the line pipe
std::string g_then;  // child: what to do once online
// A plain global because the status callback is a captureless lambda and cannot carry state of its
// own.
bool g_store_lost_online = false;  // child: close the store at status 3

// Line and newline go out in one write call, so a line is not split with other output; the result
// of write is discarded.
void emit(const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(g_out, text.data(), text.size());
}

// WiFi stand-in: a station that connects to any router at once, and a
// monitor mode whose capture thread replays the phone's frames, if any.
struct WifiStandIn {
  // The mode hook stores into this and the get-mode hook reads it back; it starts in low power
  // until the SDK sets a mode.
  std::atomic<int> mode{WWM_LOWPOWER};
  std::atomic<bool> connected{false};
  std::mutex sniffer_lock;
  std::atomic<bool> sniffing{false};
  std::thread capture;
  // Filled by load_airkiss_frames before the hooks are registered, then only read by the capture
  // thread.
  std::vector<std::vector<uint8_t>> air;  // 802.11 frames heard while sniffing
};
WifiStandIn g_wifi;

// Replays the whole list in rounds until sniffing is turned off, with 1 ms between frames; with no
// frames it returns at once. The flag is checked before each frame, so a stop takes effect within
// one frame.
void replay_air(SnifferCallback cb) {
  while (g_wifi.sniffing.load() && !g_wifi.air.empty()) {
    for (const auto& f : g_wifi.air) {
      if (!g_wifi.sniffing.load()) return;
      cb(f.data(), static_cast<uint16_t>(f.size()));
      usleep(1000);
    }
  }
}

// Asking for the state already in effect does nothing and emits nothing. Disabling clears the flag
// before joining, so replay_air sees false and ends; the join happens under the lock, which
// replay_air never takes.
int standin_sniffer_set(bool en, SnifferCallback cb) {
  std::lock_guard lock(g_wifi.sniffer_lock);
  if (en == g_wifi.sniffing.load()) return 0;
  emit(std::string("wifi sniffer ") + (en ? "1" : "0"));
  g_wifi.sniffing.store(en);
  if (en) {
    g_wifi.capture = std::thread(replay_air, cb);
  } else if (g_wifi.capture.joinable()) {
    g_wifi.capture.join();
  }
  return 0;
}

// The AirKiss frames of a phone handing over "standin-ap", "standin-pw",
// made by tools/air; radiotap headers removed as a capture does.
void load_airkiss_frames(const std::string& board) {
  // The file holds records of a 2-byte little-endian length followed by that many bytes; for
  // example, length bytes 0x2c 0x01 give 300.
  const std::string path = board + "/airkiss.bin";
  zubo_test::command_output(std::string("/usr/bin/python3 ") + ZUBO_SOURCE_DIR +
                            "/tools/air/air.py frames --method airkiss --ssid standin-ap --passwd standin-pw "
                            "--cycles 2 --out " + path);
  std::ifstream in(path, std::ios::binary);
  uint8_t len[2];
  while (in.read(reinterpret_cast<char*>(len), 2)) {
    std::vector<uint8_t> rec(static_cast<size_t>(len[0] | len[1] << 8));
    if (!in.read(reinterpret_cast<char*>(rec.data()), static_cast<std::streamsize>(rec.size()))) break;
    // Bytes 2 and 3 hold the radiotap header length, little-endian. Records shorter than 4 bytes,
    // or whose header covers the whole record, are dropped.
    const size_t rt = rec.size() >= 4 ? static_cast<size_t>(rec[2] | rec[3] << 8) : rec.size();
    if (rt < rec.size()) g_wifi.air.emplace_back(rec.begin() + static_cast<long>(rt), rec.end());
  }
}

// The scan reports no access points, a lookup of a single AP fails, the channel is 1, the address
// is loopback, the MAC is fixed, RSSI is -40, and the status is 6 once any connect call has been
// made, 0 after a disconnect.
const WfHooks kWifiHooks = {
    [](ApInfo**, uint32_t* num) {
      *num = 0;
      return 0;
    },
    [](const char*, ApInfo**) { return -1; },
    [](ApInfo*) { return 0; },
    [](uint8_t) { return 0; },
    [](uint8_t* chan) {
      *chan = 1;
      return 0;
    },
    standin_sniffer_set,
    [](int, NwIp* ip) {
      snprintf(ip->ip, sizeof ip->ip, "127.0.0.1");
      snprintf(ip->mask, sizeof ip->mask, "255.0.0.0");
      snprintf(ip->gw, sizeof ip->gw, "127.0.0.1");
      return 0;
    },
    [](int, NwMac* mac) {
      const uint8_t m[6] = {0x02, 0x00, 0x5e, 0x10, 0x0a, 0x1b};
      memcpy(mac->mac, m, 6);
      return 0;
    },
    [](int, const NwMac*) { return 0; },
    [](WfWorkMode mode) {
      g_wifi.mode.store(mode);
      emit("wifi mode " + std::to_string(mode));
      return 0;
    },
    [](WfWorkMode* mode) {
      *mode = static_cast<WfWorkMode>(g_wifi.mode.load());
      return 0;
    },
    [](const char* ssid, const char*) {
      emit(std::string("wifi connect ") + ssid);
      g_wifi.connected.store(true);
      return 0;
    },
    []() {
      g_wifi.connected.store(false);
      return 0;
    },
    [](int8_t* rssi) {
      *rssi = -40;
      return 0;
    },
    [](int* stat) {
      *stat = g_wifi.connected.load() ? 6 : 0;
      return 0;
    },
    [](const WfApCfg* cfg) {
      emit(std::string("wifi ap ") + reinterpret_cast<const char*>(cfg->ssid) + " " + std::to_string(cfg->md));
      return 0;
    },
    []() { return 0; },
    [](const char* code) {
      emit(std::string("wifi country ") + code);
      return 0;
    },
};

// The child's whole life: it never returns. With a.device set, that function takes over; otherwise
// it runs the standard start and emits "STEP <name> <return code>" for each SDK call, which the
// parent can wait for. Then it pauses until the parent kills it.
[[noreturn]] void run_device(const std::string& board, const std::string& store, const std::string& api_url,
                             const PowerOnArgs& a) {
  g_then = a.then;
  if (a.airkiss) load_airkiss_frames(board);
  uni_time_init();
  // The device clock starts from the host's wall clock.
  uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
  wf_register_hooks(&kWifiHooks);
  // The doubles' call records go into the same pipe as the harness lines.
  iot_double::set_call_fd(g_out);
  if (a.device) {
    a.device(store, api_url);
    for (;;) pause();
  }
  emit("STEP init " + std::to_string(zubo_iot_init_params(store.c_str(), nullptr)));
  // The built-in root does not cover the test cloud: its CA goes into the device's
  // CA list for the cloud's host names, fetched as the registered device.
  fill_gw_cntl(api_url);
  emit("STEP ca " + std::to_string(require_cloud_cas()));
  *get_gw_cntl() = GwCntl{};
  uni_log_set_level(a.log_level);
  const ZuboIotBaseIf bi{kUuid, kAuthKey, a.ap_ssid, a.ap_passwd};
  if (!a.skip_base) emit("STEP base " + std::to_string(zubo_iot_gw_base_if_write(&bi)));
  static IotCbs cbs{};
  g_store_lost_online = a.store_lost_online;
  // Status 3 with store_lost_online closes the key-value store, so whatever the SDK does next runs
  // without its store.
  cbs.status_cb = [](int s) {
    emit("status " + std::to_string(s));
    if (s == 3 && g_store_lost_online) emit("STEP store_lost " + std::to_string(simplekv_deinit()));
  };
  cbs.reset_cb = [](int t) {
    emit("reset " + std::to_string(t));
    // What the camera's reset hook left of the P2P records (sizes; -1 unreadable).
    std::string sizes = "p2p records";
    // Each of the three keys is reported as its stored length, or -1 when the read fails; the
    // buffer is freed in both cases.
    for (const char* key : {"p2p_pwd", "p2p_auth_info", "p2p_type"}) {
      uint8_t* data = nullptr;
      uint32_t len = 0;
      const bool ok = iot_wd_common_read(key, &data, &len) == 0;
      iot_wd_common_free(data);
      sizes += " " + std::to_string(ok ? static_cast<int>(len) : -1);
    }
    emit(sizes);
  };
  emit("STEP dev_init " + std::to_string(zubo_iot_wf_soc_dev_init(static_cast<uint8_t>(a.cfg_type),
                                                                   static_cast<uint8_t>(a.start_mode), &cbs,
                                                                   a.product_key.c_str(), a.sw_ver.c_str())));
  // Emits "nw N" for every status. On the first 7 with g_then set, the queued action runs once and
  // g_then is cleared, so later 7s do nothing. "unregister_cloud" writes sub-device "sub1" before
  // unregistering, and unknown actions are cleared without effect.
  emit("STEP poll " + std::to_string(zubo_iot_reg_get_wf_nw_stat_cb_params(
                          [](int s) {
                            emit("nw " + std::to_string(s));
                            if (s != 7 || g_then.empty()) return;
                            const std::string what = g_then;
                            g_then.clear();
                            if (what == "unactive") {
                              emit("STEP unactive " + std::to_string(zubo_iot_wf_gw_unactive()));
                            } else if (what == "unregister_cloud") {
                              DevIf sub{};
                              snprintf(sub.id, sizeof sub.id, "sub1");
                              emit("STEP sub " + std::to_string(wd_dev_if_write(&sub)));
                              const GwResetRecord rst{1};
                              emit("STEP unregister " + std::to_string(gw_unregister(&rst)));
                            }
                          },
                          1)));
  if (!a.token.empty()) {
    emit("STEP user_cfg " + std::to_string(zubo_iot_gw_wifi_user_cfg("standin-ap", "standin-pw", a.token.c_str())));
  }
  for (;;) pause();
}

}  // namespace

void emit_line(const std::string& line) { emit(line); }

// If pipe fails, no child is started.
PowerOn::PowerOn(const std::string& board, const std::string& store, const std::string& api_url,
                 const PowerOnArgs& args) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    g_out = fds[1];
    // The device's log lines come with the harness lines.
    dup2(g_out, 1);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    plat_set_board_root(board);
    run_device(board, store, api_url, args);
  }
  close(fds[1]);
  fd_ = fds[0];
}

PowerOn::~PowerOn() {
  stop();
  if (fd_ >= 0) close(fd_);
}

// Kills and reaps the child; setting pid_ to -1 makes repeat calls, and the call from the
// destructor, do nothing.
void PowerOn::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Waits up to ms for data, reads at most 4096 bytes and moves each complete line into lines_; a
// trailing partial line stays in pending_ for the next read. Returns false on timeout, end of file
// or error.
bool PowerOn::read_some(int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    lines_.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
  return true;
}

// The scan starts from the first line on every call, so a line that arrived before the call still
// counts. It returns false only after the deadline, even when the pipe has closed.
bool PowerOn::wait_line(const std::string& line, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen] == line) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    read_some(static_cast<int>(left));
  }
}

// Keeps reading for the whole period, so lines that arrive late are still collected before the
// test counts them.
void PowerOn::drain(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    read_some(static_cast<int>(left));
  }
}

std::vector<std::string> PowerOn::with_prefix(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& l : lines_) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

std::string PowerOn::all() const {
  std::string out;
  for (const std::string& l : lines_) out += l + "\n";
  return out;
}

namespace {

std::string port_of(const std::string& url) {
  const size_t colon = url.find(':', url.find("//"));
  return url.substr(colon + 1, url.find('/', colon) - colon - 1);
}

// Mode 0644 lets the broker read the files after it drops root.
bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  return chmod(path.c_str(), 0644) == 0;
}

// True once something accepts a TCP connection on the loopback port.
bool port_open(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

DeviceWorld::DeviceWorld() {
  // A new namespace gives the fixed ports 8883, 1883, 6668 and 6669 a loopback of their own. Each
  // early return below skips the final ready_ assignment.
  if (!zubo_test::enter_new_netns()) return;
  char tmpl[] = "/tmp/iot-active-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);
  // The store is a board path below the board root of the device processes.
  board_ = dir_ + "/board";
  mkdir(board_.c_str(), 0700);
  mkdir((board_ + "/store").c_str(), 0700);
  // A path relative to the board root, which the child sets with plat_set_board_root before it
  // starts.
  store_ = "/store/";
  // Handed-out endpoints by name: the certificate's names are checked.
  std::vector<std::string> args = {"--host", "localhost", "--listen", "api=0"};
  // Each region name listens on the port its bootstrap URL names, so the device reaches the cloud
  // through its own endpoint table.
  for (const char* r : {"AY", "AZ", "EU", "UE", "WE"}) {
    args.push_back("--listen");
    args.push_back(std::string(r) + "=" + port_of(iot_region_bootstrap_url(r)));
  }
  cloud_ = std::make_unique<zubo_test::TestCloud>(args);
  if (!cloud_->ready()) return;
  if (!register_device()) return;

  // The broker with the cloud's server certificate; mosquitto drops root, so
  // its files are readable by others.
  const std::string certs = cloud_->ca_file().substr(0, cloud_->ca_file().rfind('/'));
  for (const char* f : {"ca.pem", "server.pem", "server.key"}) {
    const std::string from = certs + "/" + f;
    std::ifstream in(from);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!write_file(dir_ + "/" + f, text)) return;
  }
  const std::string passwd = dir_ + "/passwd";
  write_file(passwd, "");
  char pwd[17];
  // The broker password for kDevId is derived from kSecKey with frame_md5_mid_hex; pwd holds 16
  // characters and the NUL.
  frame_md5_mid_hex({kSecKey}, pwd);
  const std::string cmd = std::string("mosquitto_passwd -b ") + passwd + " " + kDevId + " " + pwd;
  if (system(cmd.c_str()) != 0) return;
  chmod(passwd.c_str(), 0644);
  write_file(dir_ + "/mosquitto.conf", "listener 8883 127.0.0.1\ncafile " + dir_ + "/ca.pem\ncertfile " + dir_ +
                                           "/server.pem\nkeyfile " + dir_ + "/server.key\nallow_anonymous false\n"
                                           "password_file " + passwd +
                                           // The plain session of the default endpoints (AirKiss binding).
                                           "\nlistener 1883 127.0.0.1\n");
  // The broker runs with stdout and stderr on /dev/null; if exec fails, the child exits with 127.
  broker_ = fork();
  if (broker_ == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string conf = dir_ + "/mosquitto.conf";
    execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), nullptr);
    _exit(127);
  }
  // Polls up to 500 times at 10 ms, about 5 s, until both broker ports accept connections.
  for (int i = 0; i < 500 && !(port_open(8883) && port_open(1883)); ++i) usleep(10000);
  ready_ = port_open(8883) && port_open(1883);
}

// The broker stops before the cloud is released and the temporary tree is removed.
DeviceWorld::~DeviceWorld() {
  stop_broker();
  cloud_.reset();
  if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
}

void DeviceWorld::stop_broker() {
  zubo_test::stop_child(broker_);
  broker_ = -1;
}

::testing::AssertionResult DeviceWorld::activate(int ms) {
  PowerOnArgs args;
  args.token = kTokenText;
  return activate(args, ms);
}

::testing::AssertionResult DeviceWorld::activate(const PowerOnArgs& args, int ms) {
  // Activation counts as done once "nw 7" appears within ms; on failure the message carries every
  // line the device wrote.
  auto dev = power_on(args);
  if (!dev->wait_line("nw 7", ms)) return ::testing::AssertionFailure() << dev->all();
  dev->stop();
  return ::testing::AssertionSuccess();
}

std::unique_ptr<PowerOn> DeviceWorld::power_on(const PowerOnArgs& args) {
  return std::make_unique<PowerOn>(board_, store_, cloud_->url(), args);
}

// members is inserted as further JSON members of the device object, after product_key.
bool DeviceWorld::register_device(const std::string& members) {
  const std::string device = std::string("{\"uuid\":\"") + kUuid + "\",\"auth_key\":\"" + kAuthKey +
                             "\",\"dev_id\":\"" + kDevId + "\",\"sec_key\":\"" + kSecKey + "\",\"local_key\":\"" +
                             kLocalKey + "\",\"product_key\":\"" + kProductKey + "\"," + members + "}";
  return cloud_->ok("{\"cmd\":\"device\",\"device\":" + device + "}");
}

// Sends the heartbeat to port 6668 every 100 ms until ms has passed. Each try waits up to 2 s per
// read for a full 28-byte answer.
bool lan_heartbeat_answered(int ms) {
  // A heartbeat frame: prefix, sequence 7, type 9, L 8, CRC-32, suffix.
  const uint8_t hb[24] = {0, 0, 0x55, 0xAA, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 8, 0x01, 0xF2, 0x61, 0xEB, 0, 0, 0xAA, 0x55};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6668);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t answer[28];
    size_t got = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(fd, hb, sizeof hb) == sizeof hb) {
      pollfd p{fd, POLLIN, 0};
      while (got < sizeof answer && poll(&p, 1, 2000) == 1) {
        const ssize_t n = read(fd, answer + got, sizeof answer - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
    close(fd);
    // Type 9, sequence 0, L 12, return code 0.
    if (got == sizeof answer && answer[11] == 9 && answer[7] == 0 && answer[15] == 12 && answer[19] == 0) return true;
    usleep(100000);
  }
  return false;
}

// Tries to bind UDP port 6669 on every address: EADDRINUSE means the device holds it. A successful
// bind, or any other error, counts as not bound.
bool ap_listener_bound() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6669);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

// Returns "<absent>" when the record or field is missing; non-strings come back as unformatted
// JSON, so a number 2 gives "2".
std::string record_field(const cJSON* records, const char* record, const char* field) {
  const cJSON* rec = cJSON_GetObjectItemCaseSensitive(records, record);
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(rec, field);
  if (item == nullptr) return "<absent>";
  if (cJSON_IsString(item)) return item->valuestring;
  char* text = cJSON_PrintUnformatted(item);
  std::string out = text;
  cJSON_free(text);
  return out;
}

// Runs kvtool with the store directory as its first argument and captures its stdout. Returns its
// exit status, -1 if the pipe fails or the tool did not exit normally, or 127 if exec failed.
int DeviceWorld::kvtool(const std::vector<std::string>& args, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    const std::string tool = std::string(ZUBO_BINARY_DIR) + "/bin/kvtool";
    const std::string dir = store_dir();
    std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>(dir.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads, edits and writes back: each member of the patch replaces the member of the same name in
// the stored record. Returns false if the get, either parse or the put fails.
bool DeviceWorld::patch_record(const std::string& key, const std::string& members) {
  std::string text;
  if (kvtool({"get", key}, &text) != 0) return false;
  zubo_test::Json rec(cJSON_Parse(text.c_str()));
  zubo_test::Json patch(cJSON_Parse(("{" + members + "}").c_str()));
  if (!rec || !patch) return false;
  cJSON* item = nullptr;
  cJSON_ArrayForEach(item, patch.get()) {
    cJSON_ReplaceItemInObjectCaseSensitive(rec.get(), item->string, cJSON_Duplicate(item, 1));
  }
  char* printed = cJSON_PrintUnformatted(rec.get());
  const std::string value = printed;
  cJSON_free(printed);
  return kvtool({"put", key, value}) == 0;
}

// Deletes the store directory and creates it again empty.
void DeviceWorld::wipe_store() {
  const std::string dir = store_dir();
  system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
}

// All records, secrets included, parsed as JSON; null when popen fails or the output does not
// parse.
zubo_test::Json DeviceWorld::records() {
  const std::string cmd = std::string(ZUBO_BINARY_DIR) + "/bin/kvtool " + store_dir() + " records --secrets";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return nullptr;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return zubo_test::Json(cJSON_Parse(out.c_str()));
}

// Each prefix ends in a space, so a name matches only in full and never as the start of a longer
// name.
bool online_task_call(const std::string& call) {
  for (const char* api : {"zubo.device.versions.update ", "zubo.device.skill.update ", "atop.online.debug.log ",
                          "zubo.device.dynamic.config.get ", "zubo.device.dynamic.config.ack ",
                          "zubo.device.upgrade.silent.get "}) {
    if (call.rfind(api, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> DeviceWorld::take_api_calls(std::vector<zubo_test::Json>* entries, bool online_tasks) {
  std::vector<std::string> out;
  zubo_test::Json log = cloud_->take_log();
  cJSON* e = nullptr;
  cJSON_ArrayForEach(e, log.get()) {
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(e, "type");
    if (!cJSON_IsString(type) || strcmp(type->valuestring, "api") != 0) continue;
    const cJSON* api = cJSON_GetObjectItemCaseSensitive(e, "api");
    const cJSON* ver = cJSON_GetObjectItemCaseSensitive(e, "version");
    // The power-on's own fetch of the cloud's CA is no call of the device.
    const char* domain = cJSON_GetStringValue(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(e, "body"), "domain"));
    if (cJSON_IsString(api) && strcmp(api->valuestring, "zubo.device.domain.certificate.get") == 0 &&
        domain != nullptr && (strcmp(domain, "localhost") == 0 || strcmp(domain, "127.0.0.1") == 0)) {
      continue;
    }
    std::string call = std::string(cJSON_IsString(api) ? api->valuestring : "?") + " " +
                       (cJSON_IsString(ver) ? ver->valuestring : "?");
    if (!online_tasks && online_task_call(call)) continue;
    out.push_back(std::move(call));
    if (entries != nullptr) entries->emplace_back(cJSON_Duplicate(e, 1));
  }
  return out;
}

}  // namespace iot_test
