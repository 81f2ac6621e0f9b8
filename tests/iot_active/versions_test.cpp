// The versions upload across power-ons: new firmware is uploaded once online;
// when the description cannot be stored afterwards the next start still finds
// the old versions and uploads again, and once stored it does not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tests/iot_active/device_harness.h"
#include "tests/support/wait.h"

namespace iot_test {
namespace {

const std::string kVersions = "zubo.device.versions.update 4.1";

// A device log line holding part within ms.
bool wait_text(PowerOn& dev, const std::string& part, int ms) {
  return zubo_test::wait_for(
      [&] {
        dev.drain(50);
        return std::any_of(dev.lines().begin(), dev.lines().end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
      },
      ms);
}

// The soft version the firmware's entry of the versions upload carried.
std::string firmware_version(const zubo_test::Json& entry) {
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(entry.get(), "body");
  const zubo_test::Json versions(
      cJSON_Parse(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(body, "versions"))));
  const cJSON* first = cJSON_GetArrayItem(versions.get(), 0);
  const char* ver = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(first, "softVer"));
  return ver != nullptr ? ver : "<none>";
}

TEST(VersionsTest, FailedStoreUploadsAgainAfterRestart) {
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  ASSERT_TRUE(world.activate());
  struct Round {
    const char* name;
    bool store_lost;
    bool uploads;
    const char* log;  // a line part that shows how it ended
  } rounds[] = {
      {"store fails after the upload", true, true, "wd_gw_desc_if_write error:"},
      {"uploads again and stores", false, true, "gateway versions update <<--"},
      // The reset reason goes 10 s after going online; versions would have gone by then.
      {"nothing to upload", false, false, "http_put_rst_log finish"},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    world.take_api_calls();
    PowerOnArgs args;
    args.sw_ver = "1.3.0";
    args.store_lost_online = r.store_lost;
    auto dev = world.power_on(args);
    ASSERT_TRUE(dev->wait_line("nw 7", 30000)) << dev->all();
    if (r.store_lost) {
      EXPECT_TRUE(dev->wait_line("STEP store_lost 0", 1000)) << dev->all();
    }
    ASSERT_TRUE(wait_text(*dev, r.log, 30000)) << dev->all();
    std::vector<zubo_test::Json> entries;
    const auto calls = world.take_api_calls(&entries);
    const auto at = std::find(calls.begin(), calls.end(), kVersions);
    if (r.uploads) {
      ASSERT_NE(at, calls.end()) << ::testing::PrintToString(calls);
      EXPECT_EQ(firmware_version(entries[static_cast<size_t>(at - calls.begin())]), "1.3.0");
    } else {
      EXPECT_EQ(at, calls.end()) << ::testing::PrintToString(calls);
    }
    dev->stop();
    const zubo_test::Json rec = world.records();
    ASSERT_TRUE(rec);
    EXPECT_EQ(record_field(rec.get(), "gw_di", "swv"), r.store_lost ? "1.2.0" : "1.3.0");
    EXPECT_EQ(record_field(rec.get(), "gw_di", "sync"), "0");
  }
}

}  // namespace
}  // namespace iot_test
