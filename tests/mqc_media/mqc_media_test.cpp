// The media MQTT session against mosquitto (password file and ACL with the device's
// id and password) and the cloud's paho peer, which parses the flow frames and
// publishes commands.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/frames/frame_peer.h"
#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/netns.h"
#include "tests/support/station_radio.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/mqc_media.h"

namespace {

using frames_test::Json;
using zubo_test::wait_for;

// Used as the device's MQTT client id and user name, as the broker log checks in
// CloudParsesFlowFrames show. It is also the suffix of the media topics d/m/i/ and d/m/o/, which
// the ACL binds to that user name.
constexpr char kId[] = "6c1f00d00r9k";
// Put through frame_md5_mid_hex in start_broker to make the device's broker password, so the
// device only logs in if its session derives the password the same way.
constexpr char kSecKey[] = "0123456789abcdef";
// The gateway holds this as lckey, and the cloud peer is given it both to parse the device's flow
// frames and to build the commands it publishes.
constexpr char kLocalKey[] = "a1b2c3d4e5f6g7h8";
constexpr char kCloudPwd[] = "Cloud-Pass-1";
const std::string kTool = std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/mqtt_peer.py";

// A list of strings behind a mutex. Handlers and the log hook add to it on the session's threads
// while the test thread reads it, so every access takes lock.
struct Seen {
  std::mutex lock;
  std::vector<std::string> calls;  // "handler protocol data"
  void add(const std::string& s) {
    std::lock_guard g(lock);
    calls.push_back(s);
  }
  size_t size() {
    std::lock_guard g(lock);
    return calls.size();
  }
};
// Never destroyed: the session and timer threads may still log while the process exits.
Seen& g_seen = *new Seen;
Seen& g_log = *new Seen;  // log lines of the device

// Counts the log lines that contain what. The dispatch test waits for a count of exactly 1, so
// each line it expects must appear only once in that test.
size_t logged(const std::string& what) {
  std::lock_guard g(g_log.lock);
  size_t n = 0;
  for (const std::string& l : g_log.calls) n += l.find(what) != std::string::npos;
  return n;
}

// Prints the message's data member back as compact JSON, so the recorded call can be compared with
// the text the cloud published, whether that is an object or an array.
std::string data_of(cJSON* root) {
  char* text = cJSON_PrintUnformatted(cJSON_GetObjectItem(root, "data"));
  std::string s = text;
  cJSON_free(text);
  return s;
}
int handler_a(cJSON* root) {
  g_seen.add("a " + std::to_string(cJSON_GetObjectItem(root, "protocol")->valueint) + " " + data_of(root));
  return 0;
}
// Records the call like handler_a but returns -1, which the session answers by logging MQ Not Find
// with the protocol, as the dispatch test expects.
int handler_b(cJSON* root) {
  g_seen.add("b " + std::to_string(cJSON_GetObjectItem(root, "protocol")->valueint) + " " + data_of(root));
  return -1;
}

// A flow record of n data bytes.
std::vector<uint8_t> record(uint16_t id, uint32_t posix, uint8_t step, uint32_t offset, uint16_t n) {
  // Allocates the header plus n bytes, so the trailing data array of FlowBody is filled in place
  // inside the same buffer.
  std::vector<uint8_t> buf(sizeof(FlowBody) + n);
  auto* b = reinterpret_cast<FlowBody*>(buf.data());
  b->id = id;
  b->posix = posix;
  b->step = step;
  b->offset = offset;
  b->len = n;
  // Fills a known pattern in which byte i is i*7+1 cut to 8 bits, so i=40 gives 281, stored as 25.
  // The cloud's hex of the data can then be compared byte for byte.
  for (uint16_t i = 0; i < n; ++i) b->data[i] = static_cast<uint8_t>(i * 7 + 1);
  return buf;
}
// Only a view of the buffer: the vector must outlive the returned pointer.
const FlowBody* body(const std::vector<uint8_t>& r) { return reinterpret_cast<const FlowBody*>(r.data()); }

class MediaSession : public ::testing::Test {
 protected:
  std::string dir;
  std::unique_ptr<mqtt_test::Child> broker;
  std::unique_ptr<mqtt_test::Child> cloud_sub;
  // Holds bytes read from the subscriber that don't yet form a whole line.
  std::string pending;

  void SetUp() override {
    ASSERT_TRUE(zubo_test::enter_new_netns());
    mqtt_test::start_services();
    uni_log_set_level(LOG_LEVEL_DEBUG);
    // Every device log line goes to g_log, where the dispatch test looks for the lines that show a
    // message was handled or dropped.
    uni_log_set_usr_output([](const char* line, FILE*) { g_log.add(line); });
    GwCntl* gw = get_gw_cntl();
    ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
    // Normal extended status and the activated state are what mqc_media_init accepts;
    // StartAndPublishRefusals shows it returns -1 when the gateway is only registered.
    set_gw_ext_stat(EXT_STAT_NORMAL);
    set_gw_wsm_stat(GW_ACTIVATED);
    set_gw_nc_tp(2);
    wf_register_hooks(&zubo_test::kStationRadio);
    snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", kId);
    snprintf(gw->gw_if.pv, sizeof gw->gw_if.pv, "2.2");
    snprintf(gw->gw_ai.key, sizeof gw->gw_ai.key, "%s", kSecKey);
    snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", kLocalKey);
    // The host the media session connects to, on MQC_MEDIA_PORT.
    snprintf(gw->gw_ai.mqm_url, sizeof gw->gw_ai.mqm_url, "127.0.0.1");
    start_broker();
  }

  void start_broker() {
    dir = mqtt_test::temp_dir();
    char pwd[17];
    // Computes the device's expected password from kSecKey into a 17-byte buffer and writes it to
    // the password file under kId.
    frame_md5_mid_hex({kSecKey}, pwd);
    ASSERT_EQ(mqtt_test::run({"/usr/bin/mosquitto_passwd", "-b", "-c", dir + "/passwd", kId, pwd}), 0);
    ASSERT_EQ(mqtt_test::run({"/usr/bin/mosquitto_passwd", "-b", dir + "/passwd", "cloud", kCloudPwd}), 0);
    // The cloud user may use every topic. The %u patterns limit the device to reading d/m/i/<its
    // user name> and writing d/m/o/<its user name>, so a session using another user name or topic
    // is refused.
    std::ofstream(dir + "/acl") << "user cloud\ntopic readwrite #\n\n"
                                << "pattern read d/m/i/%u\npattern write d/m/o/%u\n";
    std::ofstream conf(dir + "/mosquitto.conf");
    // Anonymous logins are refused. Connection messages and every log type go to broker.log, which
    // CloudParsesFlowFrames searches for the device's client id and user name.
    conf << "allow_anonymous false\npassword_file " << dir << "/passwd\nacl_file " << dir << "/acl\n"
         << "persistence false\nlog_dest file " << dir << "/broker.log\nlog_type all\nconnection_messages true\n"
         << "listener " << MQC_MEDIA_PORT << " 127.0.0.1\n";
    // Mosquitto started as root otherwise switches to its own user; staying root keeps it able to
    // write broker.log in the temp directory.
    if (getuid() == 0) conf << "user root\n";
    conf.close();
    broker = std::make_unique<mqtt_test::Child>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, false);
    // Tests may only connect once the listener accepts connections.
    ASSERT_TRUE(wait_for([] { return mqtt_test::port_open(MQC_MEDIA_PORT); }));
  }

  std::vector<std::string> peer_args(const std::vector<std::string>& tail) {
    // Every peer logs in as the cloud user. tail adds the client id, the verb and its arguments.
    std::vector<std::string> a = {"/usr/bin/python3", kTool, "--port", std::to_string(MQC_MEDIA_PORT),
                                  "--user", "cloud", "--password", kCloudPwd};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }

  // The cloud subscribes to the device's media output.
  void cloud_subscribe() {
    cloud_sub = std::make_unique<mqtt_test::Child>(
        peer_args({"--client-id", "cloud-sub", "sub", std::string("d/m/o/") + kId, "--flow-key", kLocalKey}), true);
    // The subscription must be in place before the device publishes, because messages sent before
    // it would not reach it. The READY line, waited for up to 20 s, marks that.
    ASSERT_EQ(next_line(20000), "READY");
  }

  // The subscriber's next line, "" after ms without one.
  std::string next_line(int ms = 10000) {
    // One deadline covers all reads, so several partial reads still end within ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      // A complete buffered line is returned before any new read, and the rest stays in pending
      // for the next call.
      if (const size_t nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      pollfd p{cloud_sub->out_fd, POLLIN, 0};
      // A time-out or poll failure gives "", and so do end of file and a read error below.
      if (poll(&p, 1, left) <= 0) return "";
      char buf[4096];
      const ssize_t n = read(cloud_sub->out_fd, buf, sizeof buf);
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Starts the session and waits until a synchronous publish goes through (the
  // first one that does is what the cloud sees first).
  void go_online(const std::vector<uint8_t>& first) {
    ASSERT_EQ(mqc_media_init(), 0);
    // Retries for up to 20 s until the result is no longer MQC_MEDIA_OFFLINE. That first publish
    // is the first frame the cloud subscriber receives, and CloudParsesFlowFrames reads it as its
    // zero-byte case.
    ASSERT_TRUE(wait_for([&] { return mqc_media_pub_sync(body(first), 5) != MQC_MEDIA_OFFLINE; }, 20000));
  }

  int cloud_publish(int protocol, const std::string& data) {
    // Runs the peer once to send data as a frame of the given protocol to the device's input
    // topic, and returns the peer's exit status.
    return mqtt_test::run(peer_args({"--client-id", "cloud-pub", "pub", std::string("d/m/i/") + kId, "--frame", data,
                                     "--key", kLocalKey, "--protocol", std::to_string(protocol)}));
  }

  std::string broker_log() {
    std::ifstream in(dir + "/broker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(MediaSession, CloudParsesFlowFrames) {
  cloud_subscribe();
  struct Case {
    uint16_t n;
    // In every case frame_len is length+12. The payload is hex, so its text is twice frame_len: 28
    // bytes give 56 characters. length rises in 16-byte steps: n=3 gives 32 and n=2000 gives 2016.
    int length, frame_len;  // body length L and frame bytes; 0: from the padding rule
  };
  const Case cases[] = {{0, 16, 28}, {3, 32, 44}, {100, 128, 140}, {2000, 2016, 2028}};
  const std::vector<uint8_t> first = record(1, 1700000000, 1, 0, 0);
  go_online(first);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::vector<uint8_t> r = record(0xBEEF, 1700000123, 9, 0x01020304u, c.n);
    // For n=0 nothing new is sent. The line read below is the frame go_online published, and the
    // checks use first.
    if (c.n != 0) {
      ASSERT_EQ(mqc_media_pub_sync(body(r), 5), 0);  // acknowledged
    }
    // On a time-out next_line returns "", which fails to parse, so the ASSERT stops the loop.
    Json msg(cJSON_Parse(next_line().c_str()));
    ASSERT_TRUE(msg);
    EXPECT_EQ(cJSON_GetObjectItem(msg.get(), "qos")->valueint, 1);
    EXPECT_EQ(std::strlen(cJSON_GetObjectItem(msg.get(), "payload")->valuestring), 2u * c.frame_len);
    const cJSON* flow = cJSON_GetObjectItem(msg.get(), "flow");
    // The streamed text is only built when the assertion fails, that is when error is present, so
    // it never reads a null item.
    ASSERT_EQ(cJSON_GetObjectItem(flow, "error"), nullptr) << cJSON_GetObjectItem(flow, "error")->valuestring;
    EXPECT_EQ(cJSON_GetObjectItem(flow, "length")->valueint, c.length);
    EXPECT_STREQ(cJSON_GetObjectItem(flow, "crc")->valuestring, "ok");
    const std::vector<uint8_t>& src = c.n == 0 ? first : r;
    const FlowBody* b = body(src);
    EXPECT_EQ(cJSON_GetObjectItem(flow, "id")->valueint, b->id);
    // valuedouble holds the whole unsigned 32-bit range, which the int valueint might not.
    EXPECT_EQ(cJSON_GetObjectItem(flow, "posix")->valuedouble, b->posix);
    EXPECT_EQ(cJSON_GetObjectItem(flow, "step")->valueint, b->step);
    EXPECT_EQ(cJSON_GetObjectItem(flow, "offset")->valuedouble, b->offset);
    EXPECT_EQ(cJSON_GetObjectItem(flow, "data")->valuestring, frames_test::to_hex(b->data, b->len));
  }
  // The device logged in with its id as client id and user name.
  const std::string log = broker_log();
  // Mosquitto's connection message gives the client id after " as ", and the u'...' part names the
  // user name.
  EXPECT_NE(log.find(std::string(" as ") + kId + " ("), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("u'") + kId + "'"), std::string::npos);
  EXPECT_EQ(mqc_media_init(), 0);  // already running
}

TEST_F(MediaSession, SyncPublishReturnsTheAcknowledgementResult) {
  const std::vector<uint8_t> r = record(2, 5, 0, 0, 10);
  go_online(r);
  // A stopped broker sends no PUBACK: the wait ends with the time-out result.
  ASSERT_EQ(kill(broker->pid, SIGSTOP), 0);
  EXPECT_EQ(mqc_media_pub_sync(body(r), 1), MQTT_PUBACK_TIMEOUT);
  // Resumed so the rest of the test and the teardown deal with a live broker.
  ASSERT_EQ(kill(broker->pid, SIGCONT), 0);
  // Too long for one MQTT packet: refused before anything is sent.
  const std::vector<uint8_t> big = record(3, 5, 0, 0, 16384);
  EXPECT_EQ(mqc_media_pub_sync(body(big), 1), -2);
  // A null body is refused with the same -2.
  EXPECT_EQ(mqc_media_pub_async(nullptr, 1, nullptr, nullptr), -2);
}

TEST_F(MediaSession, ReceiveDispatchesToTheFirstHandlerAndDropsDuringUpgrade) {
  ASSERT_EQ(mqc_media_register_cb(7, handler_a), 0);
  // Both registrations succeed, but dispatch stops at the first handler registered for a protocol.
  ASSERT_EQ(mqc_media_register_cb(7, handler_b), 0);  // never reached: first match wins
  ASSERT_EQ(mqc_media_register_cb(8, handler_b), 0);
  ASSERT_EQ(mqc_media_register_cb(9, handler_a), 0);
  ASSERT_EQ(mqc_media_register_cb(10, handler_a), 0);
  // Five registrations fit; the sixth is refused whatever its protocol.
  EXPECT_EQ(mqc_media_register_cb(11, handler_a), -2);  // a sixth
  go_online(record(1, 1, 1, 1, 1));
  struct Step {
    uint8_t ext_stat;
    int protocol;
    const char* data;
    const char* seen;  // the call it adds, null when dropped
    const char* log;   // else the line that shows it was handled
  };
  const Step steps[] = {
      {EXT_STAT_NORMAL, 7, "{\"x\":1}", "a 7 {\"x\":1}", nullptr},
      {EXT_STAT_UPGRADING, 7, "{\"x\":2}", nullptr, "gateway at upgrade status. 3"},
      {EXT_STAT_SUB_UPGRADING, 8, "{\"x\":3}", nullptr, "gateway at upgrade status. 4"},
      {EXT_STAT_NORMAL, 8, "{\"x\":4}", "b 8 {\"x\":4}", "MQ Not Find 8"},  // its handler fails
      {EXT_STAT_NORMAL, 99, "{\"x\":5}", nullptr, "MQ Not Find 99"},         // no handler
      {EXT_STAT_NORMAL, 10, "[1,2]", "a 10 [1,2]", nullptr},
  };
  std::vector<std::string> want;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.data);
    // Set before each publish. Each step waits until its message is handled, so the status applies
    // to that message only.
    set_gw_ext_stat(s.ext_stat);
    ASSERT_EQ(cloud_publish(s.protocol, s.data), 0);
    if (s.seen) {
      want.push_back(s.seen);
      // Waiting for each call before the next publish keeps the recorded calls in step order.
      ASSERT_TRUE(wait_for([&] { return g_seen.size() == want.size(); }, 10000));
    }
    if (s.log) {
      // A dropped or unhandled message adds no call, so its log line is the only sign it was
      // processed.
      ASSERT_TRUE(wait_for([&] { return logged(s.log) == 1; }, 10000));
    }
  }
  std::lock_guard g(g_seen.lock);
  // Only the steps with seen may have run a handler, in this order.
  EXPECT_EQ(g_seen.calls, want);
}

TEST_F(MediaSession, StartAndPublishRefusals) {
  const std::vector<uint8_t> r = record(1, 1, 1, 1, 1);
  // Before mqc_media_init, both publish paths report offline and send nothing.
  EXPECT_EQ(mqc_media_pub_async(body(r), 1, nullptr, nullptr), MQC_MEDIA_OFFLINE);
  EXPECT_EQ(mqc_media_pub_sync(body(r), 1), MQC_MEDIA_OFFLINE);
  set_gw_wsm_stat(GW_REGISTERED);
  EXPECT_EQ(mqc_media_init(), -1);
  set_gw_wsm_stat(GW_ACTIVATED);
  GwCntl* gw = get_gw_cntl();
  // With an empty broker URL, init is refused as well.
  gw->gw_ai.mqm_url[0] = '\0';
  EXPECT_EQ(mqc_media_init(), -1);
}

}  // namespace
