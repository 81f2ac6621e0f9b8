#pragma once
// Firmware images served by the test cloud and what the cloud saw of an upgrade.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/testcloud.h"

namespace fw_test {

// Bytes that differ at every offset of a long run.
inline std::string random_image(size_t size, unsigned seed = 11) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  return data;
}

// Registers image as the cloud's file name (through a file of dir); its URL.
inline std::string serve(zubo_test::TestCloud& cloud, const std::string& dir, const std::string& name,
                         const std::string& image) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << image;
  const zubo_test::Json answer = cloud.command(R"({"cmd":"file","name":")" + name + R"(","path":")" + path + "\"}");
  const std::string url = iot_test::text_member(answer.get(), "url");
  EXPECT_FALSE(url.empty());
  return url;
}

// The registry's firmware member offering file name as type 0.
inline std::string firmware_json(const std::string& name, bool silent = false, const std::string& extra = "") {
  return R"(,"firmware":[{"type":0,"file":")" + name + R"(","version":"1.2.12")" +
         (silent ? R"(,"silent":true)" : "") + extra + "}]";
}

// A fault on the file's GETs ("kind" and its members as JSON members).
inline bool file_fault(zubo_test::TestCloud& cloud, const std::string& name, const std::string& spec) {
  return cloud.ok(R"({"cmd":"fault","file":")" + name + "\"," + spec + "}");
}

// What the cloud logged: the upgrade statuses reported, and how often an API was called.
struct CloudSeen {
  std::vector<int> statuses;
  int calls(const std::string& api) const {
    int n = 0;
    for (const auto& a : apis) n += a == api ? 1 : 0;
    return n;
  }
  std::vector<std::string> apis;
};

inline void add_log(zubo_test::TestCloud& cloud, CloudSeen* seen) {
  zubo_test::Json log = cloud.take_log();
  for (cJSON* entry : iot_test::api_entries(log.get())) {
    const std::string api = iot_test::text_member(entry, "api");
    seen->apis.push_back(api);
    if (api != "zubo.device.upgrade.status.update") continue;
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(entry, "body"),
                                                           "upgradeStatus");
    seen->statuses.push_back(cJSON_IsNumber(status) ? status->valueint : -1);
  }
}

inline std::string temp_dir() {
  char tmpl[] = "/tmp/fw_upgrade_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir != nullptr ? dir : "";
}

}  // namespace fw_test
