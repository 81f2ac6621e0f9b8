/*
 * Brings a device up against a local test cloud and a mosquitto broker, and drives cloud-side
 * peers that watch and send its MQTT traffic. bring_up registers the device, fills the gateway
 * record, stubs the radio, binds the device and starts the broker; go_online then starts the MQTT
 * client. Cloud peers are Python processes: a subscriber started by cloud_subscribe, whose lines
 * next_line and next_seen read, and a publisher started on first publish and fed through a FIFO.
 * shut_down stops the client and closes the FIFO.
 */
#include "tests/support/online_device.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tests/support/netns.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_ipc_sdk/ipc_skills.h"

namespace zubo_test {

namespace {

const std::string kTool = std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/mqtt_peer.py";
const std::string kFrames = std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/frames.py";

// Every hook returns -1 except three, which report station work mode, a signal of -40 and the
// state held in OnlineDevice::station, so no real radio is needed.
const WfHooks kRadio = {
    [](ApInfo**, uint32_t*) { return -1; }, [](const char*, ApInfo**) { return -1; }, [](ApInfo*) { return -1; },
    [](uint8_t) { return -1; }, [](uint8_t*) { return -1; }, [](bool, SnifferCallback) { return -1; },
    [](int, NwIp*) { return -1; }, [](int, NwMac*) { return -1; }, [](int, const NwMac*) { return -1; },
    [](WfWorkMode) { return -1; }, [](WfWorkMode* m) { *m = WWM_STATION; return 0; },
    [](const char*, const char*) { return -1; }, [] { return -1; },
    [](int8_t* r) { *r = -40; return 0; },
    [](int* s) { *s = OnlineDevice::station.load(); return 0; }, [](const WfApCfg*) { return -1; }, [] { return -1; },
    [](const char*) { return -1; },
};

}  // namespace

std::string from_hex(const std::string& hex) {
  std::string out;
  // Two hex digits make one byte, so "4142" gives "AB". A trailing odd digit is dropped, and
  // std::stoi throws on a pair that is not hex.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string member_text(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  // "<absent>" tells a missing member from an empty string. Strings come back without quotes and
  // other items as JSON text, so the number 3 gives "3".
  if (item == nullptr) return "<absent>";
  if (cJSON_IsString(item)) return item->valuestring;
  char* text = cJSON_PrintUnformatted(item);
  std::string s = text;
  cJSON_free(text);
  return s;
}

void OnlineDevice::bring_up(const std::string& schema) {
  mqtt_test::start_services();
  uni_time_init();
  uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
  std::vector<std::string> args = {"--host", "localhost", "--listen", "api=0"};
  args.insert(args.end(), cloud_args.begin(), cloud_args.end());
  cloud_ = std::make_unique<TestCloud>(args);
  // The test cloud must be up and know the device before the gateway record is filled with its URL
  // and its CA files are required.
  ASSERT_TRUE(cloud_->ready());
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" + iot_test::device_json() + "}"));
  iot_test::fill_gw_cntl(cloud_->url());
  ASSERT_EQ(iot_test::require_cloud_cas(), 0);
  cloud_->take_log();  // the tests see their own calls only
  // Set before the hooks are registered, since the station hook reads it.
  station.store(WF_STATION_GOT_IP);
  wf_register_hooks(&kRadio);
  set_gw_ext_stat(EXT_STAT_NORMAL);
  set_gw_nc_tp(6);
  GwCntl* gw = get_gw_cntl();
  snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", kFrameKey);
  snprintf(gw->gw_ai.mqs_url, sizeof gw->gw_ai.mqs_url, "localhost");
  DevIf self{};
  snprintf(self.id, sizeof self.id, "%s", iot_test::kDevId);
  snprintf(self.s_id, sizeof self.s_id, "%s", "s1");
  self.bind = 1;
  ASSERT_EQ(__gw_lc_bind_device(&self, schema.c_str()), 0);
  ASSERT_EQ(smart_frame_init(), 0);
  certs = cloud_->ca_file().substr(0, cloud_->ca_file().rfind('/'));
  // A password the test set beforehand is kept; otherwise it is derived from the secret key by
  // frame_md5_mid_hex.
  if (passwd.empty()) {
    char pwd[17];
    frame_md5_mid_hex({iot_test::kSecKey}, pwd);
    passwd = pwd;
  }
  start_broker();
}

void OnlineDevice::shut_down() {
  mqc_app_stop();  // its session thread would outlive the device
  iot_gw_reset_cb();  // the P2P credentials go, as at a reset: the next device asks anew
  if (pub_fd_ >= 0) close(pub_fd_);  // the publisher ends at end of file
  pub_fd_ = -1;
}

void OnlineDeviceTest::SetUp() {
  ASSERT_TRUE(enter_process_netns());
  DevMapTest::SetUp();
  bring_up(dp_schema());
}

void OnlineDeviceTest::TearDown() {
  shut_down();
  DevMapTest::TearDown();
}

// The device reads only its command topics and writes only its output topics.
void OnlineDevice::start_broker() {
  // The folder, password file, ACL and config are written once. A later call starts another broker
  // on the same files, which picks up passwords rewritten by write_passwords.
  if (broker_dir.empty()) {
    broker_dir = mqtt_test::temp_dir();
    write_passwords(passwd);
    // In patterns %u is the connecting user name, which for the device is its device id. The cloud
    // user gets every topic, and the viewer user gets only viewer/#.
    std::ofstream(broker_dir + "/acl") << "user cloud\ntopic readwrite #\n\nuser viewer\ntopic readwrite viewer/#\n\n"
                                       << "pattern read smart/device/in/%u\npattern read /av/d/%u\npattern read d/w/%u\n"
                                       << "pattern write smart/device/out/%u\npattern write d/log/%u\n"
                                       << "pattern write /av/moto/+/d/%u\npattern write log/log_seq/%u\npattern write d/m/o/%u\n";
    std::ofstream conf(broker_dir + "/mosquitto.conf");
    conf << "allow_anonymous false\npassword_file " << broker_dir << "/passwd\nacl_file " << broker_dir << "/acl\n"
         << "persistence false\nlog_dest file " << broker_dir << "/broker.log\nlog_type all\nconnection_messages true\n"
         << "listener " << MQC_PLAIN_PORT << " 127.0.0.1\n"
         << "listener " << MQC_TLS_PORT << " 127.0.0.1\ncafile " << certs << "/ca.pem\ncertfile " << certs
         << "/server.pem\nkeyfile " << certs << "/server.key\n";
    if (ws_port != 0) conf << "listener " << ws_port << " 127.0.0.1\nprotocol websockets\n";
    if (getuid() == 0) conf << "user root\n";
  }
  broker = std::make_unique<mqtt_test::Child>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", broker_dir + "/mosquitto.conf"}, false);
  ASSERT_TRUE(wait_for([this] {
    return mqtt_test::port_open(MQC_PLAIN_PORT) && mqtt_test::port_open(MQC_TLS_PORT) &&
           (ws_port == 0 || mqtt_test::port_open(static_cast<uint16_t>(ws_port)));
  }));
}

void OnlineDevice::write_passwords(const std::string& device_pwd) {
  // -c creates the file anew, so the device entry must come first; the cloud and viewer entries
  // are then added to it.
  ASSERT_EQ(mqtt_test::run({"/usr/bin/mosquitto_passwd", "-b", "-c", broker_dir + "/passwd", iot_test::kDevId, device_pwd}),
            0);
  ASSERT_EQ(mqtt_test::run({"/usr/bin/mosquitto_passwd", "-b", broker_dir + "/passwd", "cloud", kCloudPwd}), 0);
  ASSERT_EQ(mqtt_test::run({"/usr/bin/mosquitto_passwd", "-b", broker_dir + "/passwd", "viewer", kViewerPwd}), 0);
}

std::string OnlineDevice::broker_log() {
  std::ifstream in(broker_dir + "/broker.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void OnlineDevice::go_online(int time_check) {
  ASSERT_EQ(mqc_app_init(time_check), 0);
  // The client connects on its own, and this waits up to 20 s for mqc_get_alive.
  ASSERT_TRUE(wait_for([] { return mqc_get_alive(); }, 20000));
}

std::vector<std::string> OnlineDevice::peer_args(const std::vector<std::string>& tail) {
  std::vector<std::string> a = {"/usr/bin/python3", kTool,  "--port",     std::to_string(MQC_PLAIN_PORT),
                                "--user",           "cloud", "--password", kCloudPwd};
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

void OnlineDevice::cloud_subscribe(const std::vector<std::string>& topics) {
  std::vector<std::string> tail = {"--client-id", "cloud-sub", "sub"};
  tail.insert(tail.end(), topics.begin(), topics.end());
  tail.insert(tail.end(), {"--frame-key", kFrameKey});
  cloud_sub = std::make_unique<mqtt_test::Child>(peer_args(tail), true);
  // Waiting for READY means the subscription is in place, so messages the device sends afterwards
  // are not missed.
  ASSERT_EQ(next_line(20000), "READY");
}

std::string OnlineDevice::next_line(int ms) { return read_line(cloud_sub->out_fd, &pending_, ms); }

// Bytes after a returned line stay in *buffered for the next call, and one deadline bounds the
// whole wait. A timeout, end of file or read error gives "". For example, a buffer "A\nB" returns
// "A" and keeps "B".
std::string OnlineDevice::read_line(int fd, std::string* buffered, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    if (const size_t nl = buffered->find('\n'); nl != std::string::npos) {
      std::string line = buffered->substr(0, nl);
      buffered->erase(0, nl + 1);
      return line;
    }
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return "";
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    buffered->append(buf, static_cast<size_t>(n));
  }
}

SeenMsg OnlineDevice::next_seen(int ms) {
  SeenMsg s;
  const Json msg(cJSON_Parse(next_line(ms).c_str()));
  if (!msg) return s;
  s.topic = member_text(msg.get(), "topic");
  s.qos = cJSON_GetObjectItemCaseSensitive(msg.get(), "qos")->valueint;
  s.payload = from_hex(member_text(msg.get(), "payload"));
  const cJSON* frame = cJSON_GetObjectItemCaseSensitive(msg.get(), "frame");
  // seq keeps its default unless the frame carries it as a number. protocol and data come from the
  // frame's plain text, itself parsed as JSON, when present.
  if (const cJSON* seq = cJSON_GetObjectItemCaseSensitive(frame, "seq"); cJSON_IsNumber(seq)) {
    s.seq = static_cast<long long>(seq->valuedouble);
  }
  const cJSON* plain = cJSON_GetObjectItemCaseSensitive(frame, "plain");
  if (cJSON_IsString(plain)) {
    const Json env(cJSON_Parse(plain->valuestring));
    s.protocol = member_text(env.get(), "protocol");
    s.data = member_text(env.get(), "data");
  }
  return s;
}

int OnlineDevice::publish(cJSON* req) {
  const Json owner(req);
  // The publisher starts on first use. Opening the FIFO for writing blocks until the peer opens it
  // for reading, so this also waits for the peer to start.
  if (!cloud_pub_) {
    const std::string fifo = broker_dir + "/pub.fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
    cloud_pub_ = std::make_unique<mqtt_test::Child>(peer_args({"--client-id", "cloud-pub", "pubs", "--requests", fifo}),
                                                    true);
    pub_fd_ = open(fifo.c_str(), O_WRONLY);
    if (pub_fd_ < 0) return -1;
  }
  char* text = cJSON_PrintUnformatted(req);
  const std::string line = std::string(text) + "\n";
  cJSON_free(text);
  // Each request goes as one JSON line, and the peer answers SENT to each; that answer is read
  // with a buffer of its own within 20 s.
  if (write(pub_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
  return read_line(cloud_pub_->out_fd, &pub_pending_, 20000) == "SENT" ? 0 : -1;
}

int OnlineDevice::cloud_publish(const std::string& topic, int protocol, const std::string& data,
                                    const std::string& root) {
  cJSON* req = cJSON_CreateObject();
  cJSON_AddStringToObject(req, "topic", topic.c_str());
  cJSON_AddStringToObject(req, "frame", data.c_str());
  cJSON_AddStringToObject(req, "key", kFrameKey);
  cJSON_AddNumberToObject(req, "protocol", protocol);
  if (!root.empty()) cJSON_AddItemToObject(req, "root", cJSON_Parse(root.c_str()));
  return publish(req);
}

int OnlineDevice::cloud_publish_hex(const std::string& topic, const std::string& hex) {
  cJSON* req = cJSON_CreateObject();
  cJSON_AddStringToObject(req, "topic", topic.c_str());
  cJSON_AddStringToObject(req, "hex", hex.c_str());
  return publish(req);
}

// Packs data with frames.py at frame version 2.2 under key and returns the first line of output. A
// failing run is recorded as a test failure but does not stop the test.
std::string OnlineDevice::packed_hex(int protocol, const std::string& data, const char* key) {
  std::string out;
  EXPECT_EQ(mqtt_test::run_captured({"/usr/bin/python3", kFrames, "pack", "--version", "2.2", "--key", key,
                                     "--protocol", std::to_string(protocol), data},
                                    &out),
            0);
  return out.substr(0, out.find('\n'));
}

}  // namespace zubo_test
