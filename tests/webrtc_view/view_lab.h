#pragma once
// A browser watches the door camera: the test process's own network namespace with
// one non-loopback address (192.0.2.1, which Chromium offers as its
// host candidate; the link is one end of a veth pair whose other end stays unaddressed), the device online on mosquitto (plain, TLS and websockets
// listeners), the test cloud relaying the viewer page's plain topics to the device's
// frames, and the page (tools/webviewer/index.html) in headless Chromium with its own
// MQTT-over-WebSocket client, driven line by line through tools/webviewer/pageview.py.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/online_device.h"
#include "zubo_iot_sdk/mqc_app.h"

namespace view_lab {

using zubo_test::Json;

inline constexpr int kWsPort = 9001;
inline constexpr char kHostIp[] = "192.0.2.1";
inline constexpr char kPrefix[] = "viewer";
inline constexpr int kStunPort = 3478;

// Member path a.b.c of a JSON object (null when any step is missing).
inline const cJSON* at(const cJSON* root, std::initializer_list<const char*> path) {
  const cJSON* v = root;
  for (const char* key : path) v = cJSON_GetObjectItemCaseSensitive(v, key);
  return v;
}
inline double number_at(const cJSON* root, std::initializer_list<const char*> path, double missing = -1) {
  const cJSON* v = at(root, path);
  return cJSON_IsNumber(v) ? v->valuedouble : missing;
}
inline std::string text_at(const cJSON* root, std::initializer_list<const char*> path) {
  const cJSON* v = at(root, path);
  return cJSON_IsString(v) ? v->valuestring : "";
}

inline std::string printed(const cJSON* item) {
  if (item == nullptr) return "null";
  char* text = cJSON_PrintUnformatted(item);
  std::string out = text;
  cJSON_free(text);
  return out;
}

// The page in headless Chromium.
class Page {
 public:
  // mic: a WAV the page's microphone plays ("" for the fake device's beeps).
  Page(const std::string& mic, const std::string& log_path) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {"/usr/bin/python3", ZUBO_SOURCE_DIR "/tools/webviewer/pageview.py"};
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
    ASSERT_EQ(std::system("ip link add zv0 type veth peer name zv1 && ip addr add 192.0.2.1/24 dev zv0 && "
                          "ip link set zv1 up && ip link set zv0 up"),
              0);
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

}  // namespace view_lab
