/*
 * Builds the per-test world for the log service tests. SetUp enters a fresh network namespace with
 * a veth link and a default route, makes a scratch board root holding the settings database and
 * the service's "logs" folder, and shortens the MQTT reconnect timing. start() must follow SetUp:
 * it launches the test cloud, registers the device there, fills the gateway control block with the
 * same credentials, loads CAs, writes a mosquitto config and password file into the scratch
 * folder, starts the broker, waits for the device's MQTT session, and only then starts the log
 * service. Subscriber and frame_plain drive Python helpers from the testcloud tools to see what
 * the device publishes.
 */
#include "tests/log_serv/log_fixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/board_root.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/p2p_password.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_middleware/mqtt/mqtt_client.h"

namespace log_test {

namespace {

constexpr char kUuid[] = "zb1234567890abcdef";
constexpr char kAuthKey[] = "K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k";
constexpr char kSecKey[] = "0123456789abcdef";
constexpr char kPeerUser[] = "cloudpeer";
constexpr char kPeerPassword[] = "Peer-pass-1";
// Helper scripts are found below the source tree; the trailing slash lets script names be appended
// directly.
const std::string kTools = std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/";

// snprintf always NUL-terminates within size, so a source that is too long is cut to size - 1
// characters instead of overrunning the gateway's fixed fields.
void put(char* dst, size_t size, const std::string& src) { snprintf(dst, size, "%s", src.c_str()); }

// Returns only the output stream's state; inserting a stream buffer that yields no characters sets
// failbit, so an empty or unreadable source also reports false.
bool copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from);
  std::ofstream out(to);
  out << in.rdbuf();
  return static_cast<bool>(out);
}

// Probes for a listener with one blocking connect to loopback; true only when it is accepted, and
// the socket is closed either way.
bool port_open(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Runs the subscriber as the peer user, who is also added to the broker's password file, and gives
// it 15 s to print its first line; only an exact "READY" marks it ready.
Subscriber::Subscriber(int port, const std::string& topic) {
  proc_ = std::make_unique<zubo_test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", kTools + "mqtt_peer.py", "--port", std::to_string(port), "--user", kPeerUser, "--password",
      kPeerPassword, "sub", topic});
  ready_ = proc_->read_line(15000) == "READY";
}

bool Subscriber::next(std::string* payload, int ms) {
  const std::string line = proc_->read_line(ms);
  cJSON* msg = cJSON_Parse(line.c_str());
  const cJSON* hex = cJSON_GetObjectItemCaseSensitive(msg, "payload");
  // On a timeout the line does not parse, the parse gives null, the item lookup gives null, and
  // false comes back with *payload untouched.
  const bool ok = cJSON_IsString(hex);
  if (ok) {
    const std::string h = hex->valuestring;
    payload->clear();
    // Two hex digits make one byte, e.g. "6869" gives "hi"; the i + 1 bound drops a lone trailing
    // digit.
    for (size_t i = 0; i + 1 < h.size(); i += 2) payload->push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  cJSON_Delete(msg);
  return ok;
}

// Hex-encodes the frame as lower-case digit pairs, has frames.py parse it as a protocol 2.2 frame
// with the device's local key, and returns the "plain" field of the JSON it prints.
std::string frame_plain(const std::string& frame) {
  std::string hex;
  char b[3];
  for (unsigned char c : frame) {
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  const std::string out = zubo_test::command_output("/usr/bin/python3 " + kTools + "frames.py parse --version 2.2 --key " +
                                                    kLocalKey + " " + hex);
  cJSON* parsed = cJSON_Parse(out.c_str());
  const cJSON* plain = cJSON_GetObjectItemCaseSensitive(parsed, "plain");
  std::string text = cJSON_IsString(plain) ? plain->valuestring : "";
  cJSON_Delete(parsed);
  return text;
}

void LogServTest::SetUp() {
  // The namespace comes first so that the links, routes and broker ports below stay private to
  // this test.
  ASSERT_TRUE(zubo_test::enter_new_netns());
  // A link besides loopback, so that broadcasts have a route (and loop back here).
  ASSERT_EQ(0, system("ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && "
                      "ip link set v0 up && ip link set v1 up && ip route add default dev v0"));
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/log_serv_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  // mkdtemp creates the folder as 0700; 0755 lets other processes traverse it to reach the config,
  // certificates and password file kept here.
  chmod(dir_.c_str(), 0755);
  // Capture starts before any SDK init, so lines logged during start-up can later be counted
  // through captured_log().
  ASSERT_EQ(0, zubo_test::capture_device_log(1024));
  uni_time_init();
  // Seeds the SDK clock with host time, so the absolute "ts" end times that the tests build from
  // time() line up with the service's clock.
  uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
  ASSERT_EQ(0, cmmod_init());
  // The settings database lives below the board root.
  plat_set_board_root(dir_);
  ASSERT_EQ(0, mkdir((dir_ + "/kv").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir_ + "/logs").c_str(), 0755));
  const uint8_t key[16] = {1, 2, 3};
  ASSERT_EQ(0, ws_db_init("/kv/", key, sizeof key));
  // Short backoffs let the session come back within the tests' 20 s waits after the broker is
  // stopped and restarted.
  g_mqtt_timing.backoff_base_ms = 100;
  g_mqtt_timing.backoff_rand_ms = 200;
  g_mqtt_timing.backoff_step_ms = 50;
  g_mqtt_timing.backoff_max_ms = 1000;
  g_mqtt_timing.retry_pause_ms = 100;
}

void LogServTest::TearDown() {
  // The broker goes before the folder holding its config is deleted; the guard on dir_ skips
  // removal when SetUp failed before mkdtemp.
  broker_.reset();
  cloud_.reset();
  if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
}

void LogServTest::start(const char* env) {
  cloud_ = std::make_unique<zubo_test::TestCloud>(std::vector<std::string>{"--listen", "api=0"});
  ASSERT_TRUE(cloud_->ready());
  const std::string device = std::string(R"({"uuid":")") + kUuid + R"(","auth_key":")" + kAuthKey +
                             R"(","dev_id":")" + kDevId + R"(","sec_key":")" + kSecKey + R"(","local_key":")" +
                             kLocalKey + R"("})";
  // The cloud's device record uses the same constants that are written into the gateway block
  // below, so both sides agree on identity and keys.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"device","device":)" + device + "}"));
  GwCntl* gw = get_gw_cntl();
  ASSERT_EQ(0, CreateMutexAndInit(&gw->mutex));
  put(gw->gw_bi.uuid, sizeof(gw->gw_bi.uuid), kUuid);
  put(gw->gw_bi.auth_key, sizeof(gw->gw_bi.auth_key), kAuthKey);
  // Marks the gateway as activated directly, without an activation exchange.
  gw->gw_wsm.stat = GW_ACTIVATED;
  put(gw->gw_if.id, sizeof(gw->gw_if.id), kDevId);
  put(gw->gw_if.pv, sizeof(gw->gw_if.pv), "2.2");
  put(gw->gw_ai.key, sizeof(gw->gw_ai.key), kSecKey);
  put(gw->gw_ai.lckey, sizeof(gw->gw_ai.lckey), kLocalKey);
  put(gw->gw_ai.hs_url, sizeof(gw->gw_ai.hs_url), cloud_->url());
  // The HTTP side points at the test cloud and MQTT at the loopback listener of the broker started
  // below.
  put(gw->gw_ai.mq_url, sizeof(gw->gw_ai.mq_url), "127.0.0.1");
  // The cloud's own CA once without verification, as a built-in root would allow;
  // the broker's host then gets its CA the product's way.
  zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_OPTIONAL);
  ASSERT_EQ(0, cloud_require_new_ca("localhost", 1));
  zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_REQUIRED);
  ASSERT_EQ(0, cloud_require_new_ca("127.0.0.1", 2));

  // The certificate folder is the CA file's path cut at its last '/'.
  const std::string certs = cloud_->ca_file().substr(0, cloud_->ca_file().rfind('/'));
  for (const char* f : {"ca.pem", "server.pem", "server.key"}) {
    ASSERT_TRUE(copy_file(certs + "/" + f, dir_ + "/" + f));
    chmod((dir_ + "/" + f).c_str(), 0644);
  }
  const std::string passwd = dir_ + "/passwd";
  { std::ofstream(passwd) << ""; }
  char device_pwd[17];
  // The device's broker password is derived from its sec key: 16 characters plus the terminating
  // NUL.
  frame_md5_mid_hex({kSecKey}, device_pwd);
  ASSERT_EQ(0, system(("mosquitto_passwd -b " + passwd + " " + kDevId + " " + device_pwd +
                       " && mosquitto_passwd -b " + passwd + " " + kPeerUser + " " + kPeerPassword)
                          .c_str()));
  chmod(passwd.c_str(), 0644);
  // Peer clients use the plain listener on 1883 and the device uses TLS on 8883;
  // "per_listener_settings false" makes one password file serve both.
  plain_port_ = 1883;
  std::ofstream(dir_ + "/mosquitto.conf")
      << "per_listener_settings false\nallow_anonymous false\npassword_file " << passwd
      << "\nlistener 8883 127.0.0.1\ncafile " << dir_ << "/ca.pem\ncertfile " << dir_ << "/server.pem\nkeyfile "
      << dir_ << "/server.key\nlistener " << plain_port_ << " 127.0.0.1\n";
  start_broker();
  // The camera's P2P password is stored already: the connect permission reads it.
  ASSERT_EQ(0, zubo_test::store_p2p_password());
  ASSERT_EQ(0, mqc_app_init(0));
  // The service is started only after the session is up, and the cloud's request log is drained so
  // that tests see only their own calls.
  ASSERT_TRUE(zubo_test::wait_for([] { return mqc_get_alive(); }, 20000));
  ASSERT_EQ(0, log_serv_init(env, "/logs"));
  cloud_->take_log();
}

void LogServTest::start_broker() {
  broker_ = std::make_unique<zubo_test::ChildProcess>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log");
  const uint16_t plain = static_cast<uint16_t>(plain_port_);
  // Only the plain port is probed, not the TLS listener.
  ASSERT_TRUE(zubo_test::wait_for([plain] { return port_open(plain); }));
}

void LogServTest::stop_broker() {
  // Drops the broker handle, then waits up to 20 s for the device's session to report itself down.
  broker_.reset();
  ASSERT_TRUE(zubo_test::wait_for([] { return !mqc_get_alive(); }, 20000));
}

}  // namespace log_test
