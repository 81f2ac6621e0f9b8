// tools/ipcsdk once against the test cloud and mosquitto: on the store of a device
// activated by an earlier power-on it comes online, reports a DP, makes a cloud
// call, publishes a module message, and prints the camera messages the cloud sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/iot_active/device_harness.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/ipc_api/init_param.h"
#include "tests/support/child_process.h"
#include "tests/support/new_process.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace iot_test {
namespace {

using zubo_test::ChildProcess;

void activate(const std::string& store, const std::string& api_url) {
  IpcSdkInitParam p = test_init_param(store);
  p.net_status_cb = [](uint8_t s) { emit_line("nw " + std::to_string(s)); };
  emit_line("STEP init " + std::to_string(zubo_ipc_init_sdk(&p)));
  fill_gw_cntl(api_url);
  emit_line("STEP ca " + std::to_string(require_cloud_cas()));
  *get_gw_cntl() = GwCntl{};
  emit_line("STEP start " + std::to_string(zubo_ipc_start_sdk(1, "")));
  const std::string text = std::string(R"({"s":"standin-ap","t":")") + kTokenText + "\"}";
  emit_line("STEP direct " + std::to_string(zubo_ipc_direct_connect(text.c_str(), 0)));
}

// The lines a child printed that no look-up took, for a failure's message.
std::string g_skipped;

// The next line starting with prefix, "" when none came within ms.
std::string line_with(ChildProcess& child, const std::string& prefix, int ms) {
  std::string line;
  while (child.next_line(&line, ms) == ChildProcess::Line::kRead) {
    if (line.rfind(prefix, 0) == 0) return line;
    g_skipped += line + "\n";
  }
  return "";
}

void runs_the_sdk_against_the_test_cloud();

// The activating power-on is a fork of a process the SDK never ran in.
TEST(IpcSdkTool, RunsTheSdkAgainstTheTestCloud) {
  zubo_test::expect_in_new_process(runs_the_sdk_against_the_test_cloud);
}

void runs_the_sdk_against_the_test_cloud() {
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  PowerOnArgs args;
  args.device = activate;
  ASSERT_TRUE(world.activate(args, 60000));
  char pwd[17];
  frame_md5_mid_hex({kSecKey}, pwd);
  const std::string peer = std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/mqtt_peer.py";
  const std::vector<std::string> login = {"/usr/bin/python3", peer, "--port", "1883", "--user", kDevId,
                                          "--password", pwd};
  const std::string dev_id = kDevId;
  std::vector<std::string> sub_args = login;
  sub_args.insert(sub_args.end(), {"--client-id", "cloud-sub", "sub", "smart/device/out/" + dev_id,
                                   "/av/moto/wg/d/" + dev_id, "--frame-key", kLocalKey});
  ChildProcess sub(sub_args);
  ASSERT_EQ(line_with(sub, "READY", 20000), "READY");

  const std::string body = std::string(R"({"devId":")") + kDevId + R"(","lastFetchTime":"0"})";
  ChildProcess tool({std::string(ZUBO_BINARY_DIR) + "/bin/ipcsdk", "--cloud", world.cloud().url(), "--ca",
                     world.cloud().ca_file(), "--storage", world.store_dir(), "--dp", "1:0:1", "--api",
                     "zubo.device.timer.count", "4.0", body, "--moto", "wg", "312", R"({"mode":"wg","x":1})",
                     "--wait", "40"},
                    world.dir() + "/ipcsdk.err");
  // Status changes come from the device core and the 5-second poll, in no fixed
  // order with the actions' results.
  std::vector<std::string> lines;
  std::string line;
  const auto seen = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  while (!(seen("status 7") && seen("moto ")) && tool.next_line(&line, 40000) == ChildProcess::Line::kRead) {
    lines.push_back(line);
  }
  const std::string all = [&] {
    std::string t;
    for (const std::string& l : lines) t += l + "\n";
    return t + zubo_test::file_text(world.dir() + "/ipcsdk.err");
  }();
  ASSERT_TRUE(seen("status 7") && seen("moto ")) << all;
  const auto first = [&](const std::string& prefix) {
    for (const std::string& l : lines) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return std::string();
  };
  EXPECT_TRUE(seen("online")) << all;
  EXPECT_EQ(first("dp "), "dp 1 0") << all;
  const std::string api = first("api ");
  EXPECT_EQ(api.rfind("api zubo.device.timer.count 0 {", 0), 0u) << all;
  EXPECT_NE(api.find("\"count\":0"), std::string::npos) << all;
  EXPECT_EQ(first("moto "), "moto wg 0") << all;

  // The cloud's camera messages reach the tool's targets.
  const auto publish = [&](const std::string& topic, int protocol, const std::string& data) {
    std::vector<std::string> a = login;
    a.insert(a.end(), {"--client-id", "cloud-pub", "pub", topic, "--frame", data, "--key", kLocalKey, "--protocol",
                       std::to_string(protocol)});
    ChildProcess pub(a);
    std::string line;
    while (pub.next_line(&line, 20000) == ChildProcess::Line::kRead) {
    }
  };
  const std::string ring = R"({"type":"ac_doorbell","data":{"event":"accept","ts":5}})";
  publish("smart/device/in/" + dev_id, 308, ring);
  EXPECT_EQ(line_with(tool, "mqtt ", 20000), "mqtt 308 accept " + ring);
  publish("/av/d/" + dev_id, 312, R"({"msg":{"mode":"wg","cmd":"start"}})");
  const std::string moto = line_with(tool, "mqtt ", 20000);
  EXPECT_EQ(moto.rfind("mqtt 312 {", 0), 0u) << moto;
  EXPECT_NE(moto.find("\"cmd\":\"start\""), std::string::npos) << moto;
  tool.stop();

  // What the cloud received from the tool's device: the DP report and the module message.
  bool dp_seen = false;
  bool moto_seen = false;
  while (!(dp_seen && moto_seen) && sub.next_line(&line, 10000) == ChildProcess::Line::kRead) {
    dp_seen = dp_seen || (line.find("smart/device/out/") != std::string::npos &&
                          line.find(R"(\"dps\":{\"1\":true})") != std::string::npos);
    moto_seen = moto_seen || (line.find("/av/moto/wg/d/") != std::string::npos &&
                              line.find(R"(\"x\":1)") != std::string::npos);
  }
  EXPECT_TRUE(dp_seen);
  EXPECT_TRUE(moto_seen);
}

}  // namespace
}  // namespace iot_test
