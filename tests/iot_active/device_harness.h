#pragma once
// A simulated device for the tests: the test cloud on the bootstrap ports and
// mosquitto on 8883 in the test's network namespace, and each power-on a child
// process running the device core through the IoT API facade with a WiFi
// stand-in. The child prints its results, callbacks and the doubles' calls as
// lines ("status N", "reset N", "nw N", "call NAME", "STEP N") among its log lines;
// its LAN channel is reached on loopback.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/device_identity.h"
#include "tests/support/testcloud.h"

namespace iot_test {

// Region, token and registration key as the app hands them over.
inline constexpr char kTokenText[] = "AYAbCd1234k9Z2";

struct PowerOnArgs {
  std::string token;  // handed in through zubo_iot_gw_wifi_user_cfg when set
  std::string product_key = kProductKey;
  std::string sw_ver = "1.2.0";
  int cfg_type = 0;
  int start_mode = 0;
  int log_level = 3;
  // Once status 7 was seen: "unactive" (zubo_iot_wf_gw_unactive) or
  // "unregister_cloud" (a sub-device record stored, then the cloud's unregister).
  std::string then;
  bool skip_base = false;  // no zubo_iot_gw_base_if_write
  const char* ap_ssid = nullptr;  // soft-AP name and password of the identity
  const char* ap_passwd = nullptr;
  bool airkiss = false;  // a phone sends "standin-ap", "standin-pw" by AirKiss while the sniffer runs
  bool store_lost_online = false;  // the store closes as the device goes online (status 3): later writes fail
  // When set, the device process runs this in place of the facade steps (after the
  // board root, the clock, the WiFi stand-in and the call log are in place) and
  // then waits to be stopped; arguments: the store path and the cloud's API URL.
  std::function<void(const std::string& store, const std::string& api_url)> device;
};

// In a device process: one line to the test.
void emit_line(const std::string& line);

// A call ("API VERSION") of the timer tasks that run once the device is online.
bool online_task_call(const std::string& call);

// A member of one record of kvtool's records output as text (numbers and
// booleans printed); "<absent>" when missing.
std::string record_field(const cJSON* records, const char* record, const char* field);

// The device's LAN control server (TCP 6668 in the test's namespace) answers a
// heartbeat within ms.
bool lan_heartbeat_answered(int ms);
// The AP-mode provisioning listener holds UDP 6669 in the test's namespace.
bool ap_listener_bound();

class PowerOn {
 public:
  // api_url: the test cloud, whose CA the device fetches first.
  PowerOn(const std::string& board, const std::string& store, const std::string& api_url, const PowerOnArgs& args);
  ~PowerOn();
  // Waits for a line; true when it came within ms.
  bool wait_line(const std::string& line, int ms);
  // Reads what arrives within ms.
  void drain(int ms);
  const std::vector<std::string>& lines() const { return lines_; }
  // The lines starting with prefix, in order.
  std::vector<std::string> with_prefix(const std::string& prefix) const;
  std::string all() const;
  void stop();

 private:
  bool read_some(int ms);
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

class DeviceWorld {
 public:
  // Enters a new network namespace and starts the cloud and the broker.
  DeviceWorld();
  ~DeviceWorld();
  bool ready() const { return ready_; }
  zubo_test::TestCloud& cloud() { return *cloud_; }
  // The store's folder on the host.
  std::string store_dir() const { return board_ + store_; }
  std::unique_ptr<PowerOn> power_on(const PowerOnArgs& args = {});
  // Powers the device on with args (by default: a fresh device handed its token)
  // until it is online ("nw 7" within ms), then off; the store keeps what it stored.
  // A failure carries the power-on's output.
  ::testing::AssertionResult activate(int ms = 30000);
  ::testing::AssertionResult activate(const PowerOnArgs& args, int ms);
  // The API names of the request log since the last take, oldest first; without
  // online_tasks those of the tasks that start 10 s after going online are left out.
  std::vector<std::string> take_api_calls(std::vector<zubo_test::Json>* entries = nullptr, bool online_tasks = true);
  // (Re-)registers the device with the cloud: its identity and the further
  // members of its registry entry (JSON members text).
  bool register_device(const std::string& members = std::string("\"tokens\":[\"") + kToken + "\"]");
  void stop_broker();
  // Removes the store's files: the next power-on is a fresh device.
  void wipe_store();
  // The folder of the broker's files (ca.pem, passwd, ...).
  const std::string& dir() const { return dir_; }
  // The device records as kvtool reads them (secrets shown); null on failure.
  zubo_test::Json records();
  // kvtool on the store with these arguments, its output into *out; its exit status.
  int kvtool(const std::vector<std::string>& args, std::string* out = nullptr);
  // Changes members of a stored record (JSON members text, e.g. "\"prod_test\":true").
  bool patch_record(const std::string& key, const std::string& members);

 private:
  bool ready_ = false;
  std::unique_ptr<zubo_test::TestCloud> cloud_;
  std::string dir_;
  std::string board_;
  std::string store_;
  pid_t broker_ = -1;
};

}  // namespace iot_test
