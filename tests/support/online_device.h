#pragma once
// An activated device online on a test broker, in a network namespace of the
// test's own (the cloud MQTT layer's fixed ports): the test cloud (API and CA)
// with the device registered, the device record and map with the device bound
// to a DP schema, the DP engine started, and mosquitto (TLS listener for the
// device, plain one for the cloud's peer; password file and ACL with the device's
// id and password). The cloud side subscribes and publishes through
// tools/testcloud/mqtt_peer.py. The cases of a program may run in one process:
// shut_down stops the cloud MQTT layer.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/dev_map/dev_map_fixture.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/testcloud.h"

struct cJSON;

namespace zubo_test {

// The local key the device's frames are encrypted with (its CRC-32 is d1a2787e).
inline constexpr char kFrameKey[] = "a1b2c3d4e5f6g7h8";
inline constexpr char kCloudPwd[] = "Cloud-Pass-1";
inline constexpr char kViewerPwd[] = "Viewer-Pass-1";  // the app's user "viewer" (topics viewer/#)
inline const std::string kIn = std::string("smart/device/in/") + iot_test::kDevId;
inline const std::string kOut = std::string("smart/device/out/") + iot_test::kDevId;
inline const std::string kAv = std::string("/av/d/") + iot_test::kDevId;
inline const std::string kLogTopic = std::string("d/log/") + iot_test::kDevId;

// A member of an object as text (a string's own text), "<absent>" without it.
std::string member_text(const cJSON* obj, const char* name);
// The bytes of a hex text.
std::string from_hex(const std::string& hex);

// A message the cloud's subscriber saw: topic, QoS, and for a frame its sequence
// number and its envelope's protocol and data, else only the payload.
struct SeenMsg {
  std::string topic;
  int qos = -1;
  long long seq = -1;
  std::string protocol;  // "" for a payload that is not a frame
  std::string data;
  std::string payload;
};

// The device and its cloud, for a fixture to own beside its own base. The process
// must be in its own network namespace; the device record's mutexes, the device
// map and the common message module must exist.
class OnlineDevice {
 public:
  // Station state the radio hooks report (the layer connects only with an address).
  static inline std::atomic<int> station{0};

  // Starts the cloud, fills the device record, binds the device to schema,
  // starts the DP engine and the broker (the layer not yet).
  void bring_up(const std::string& schema);
  void shut_down();

  std::unique_ptr<zubo_test::TestCloud> cloud_;
  std::vector<std::string> cloud_args;  // further listeners or options of the test cloud, set before bring_up
  std::string certs;
  std::string passwd;  // the device's in the broker's password file; empty: the right one
  std::string broker_dir;
  int ws_port = 0;  // set before bring_up: a websockets listener on 127.0.0.1 beside the others
  std::unique_ptr<mqtt_test::Child> broker;
  std::unique_ptr<mqtt_test::Child> cloud_sub;

  // Starts mosquitto (again, with the same files) and waits for its listeners.
  void start_broker();
  void write_passwords(const std::string& device_pwd);
  std::string broker_log();
  // Starts the layer and waits until it is online.
  void go_online(int time_check = 0);

  // The cloud's subscriber to topics; READY read.
  void cloud_subscribe(const std::vector<std::string>& topics = {kOut, kLogTopic});
  std::string next_line(int ms = 10000);
  // The subscriber's next message; topic "" when none came within ms.
  SeenMsg next_seen(int ms = 10000);
  // The next line of a child's output, "" after ms without one.
  static std::string read_line(int fd, std::string* buffered, int ms);

  // The cloud's publisher: one connection taking requests through a FIFO.
  int publish(cJSON* req);
  int cloud_publish(const std::string& topic, int protocol, const std::string& data, const std::string& root = "");
  int cloud_publish_hex(const std::string& topic, const std::string& hex);
  // A frame packed by the independent packer, in hex.
  std::string packed_hex(int protocol, const std::string& data, const char* key = kFrameKey);

 private:
  std::vector<std::string> peer_args(const std::vector<std::string>& tail);
  std::string pending_;
  std::unique_ptr<mqtt_test::Child> cloud_pub_;
  int pub_fd_ = -1;
  std::string pub_pending_;
};

// The gtest fixture: a namespace of its own, the device map, the device online-ready.
class OnlineDeviceTest : public DevMapTest, public OnlineDevice {
 protected:
  // The DP schema the device is bound to.
  virtual std::string dp_schema() const { return schema_of(3); }
  void SetUp() override;
  void TearDown() override;
};

}  // namespace zubo_test
