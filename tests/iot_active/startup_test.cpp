// Start-up checks on stored records: an activated device is seeded by a first
// power-on with the token, its records are changed with kvtool, and the next
// power-on shows how the device core takes them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "tests/iot_active/device_harness.h"
#include "tests/support/wait.h"

namespace iot_test {
namespace {

struct StartCase {
  const char* name;
  const char* record;   // record patched before the second power-on, or null
  const char* members;  // its changed members
  const char* product_key;
  const char* sw_ver;
  int start_mode;
  bool skip_base;
  std::vector<std::string> expect;     // lines of the second power-on, in order
  std::vector<std::string> forbidden;  // lines it must not print
  std::vector<std::string> api_calls;  // cloud calls of the second power-on, online tasks aside
  // Online tasks' calls that follow (in this order), and ones that must not come by then.
  std::vector<std::string> task_calls = {};
  std::vector<std::string> no_task_calls = {};
  bool ap_listener = false;  // the AP-mode provisioning listener runs
};


void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

const StartCase kStartCases[] = {
    {"OtherProductKeyApFirst", nullptr, nullptr, "pk00000000000000", "1.2.0", 0, false,
     {"status 2", "wifi mode 3", "wifi ap Varnelio-0A1B 0"}, {"nw 7"}, {}, {}, {}, true},
    {"OtherProductKeySmartFirst", nullptr, nullptr, "pk00000000000000", "1.2.0", 1, false,
     {"status 2", "wifi sniffer 1"}, {"nw 7", "wifi mode 3"}, {}},
    {"ProdTestSkipsChecks", "gw_bi", "\"prod_test\":true", "pk00000000000000", "1.2.0", 0, true,
     // No record is read: the zero work state starts in low power.
     {"STEP dev_init 0", "wifi mode 0"}, {"status 2", "nw 7"}, {}},
    {"ActivatedWithoutKey", "gw_ai", "\"key\":\"\"", kProductKey, "1.2.0", 0, false,
     {"status 2", "wifi ap Varnelio-0A1B 0"}, {"nw 7"}, {}},
    {"NewFirmwareSyncsVersions", nullptr, nullptr, kProductKey, "1.3.0", 0, false,
     {"nw 7"}, {"status 2", "status 1"}, {}, {"zubo.device.versions.update 4.1", "zubo.device.skill.update 1.0"}},
    // The reset reason goes 10 s after going online; versions would have gone by then.
    {"SameFirmwareNoSync", nullptr, nullptr, kProductKey, "1.2.0", 0, false,
     {"nw 7"}, {"status 2"}, {}, {"atop.online.debug.log ?"}, {"zubo.device.versions.update 4.1"}},
    {"WithoutPskEndpointAsksRegion", "gw_ai", "\"hs_psk\":\"\"", kProductKey, "1.2.0", 0, false,
     {"nw 7"}, {"status 2", "status 1"}, {"zubo.device.region.config.get 1.0"}},
    {"CountryDeGoesAsCn", "gw_bi", "\"country_code\":\"DE\"", kProductKey, "1.2.0", 0, true,
     {"wifi country CN", "nw 7"}, {}, {}},
    {"CountryUsKept", "gw_bi", "\"country_code\":\"US\"", kProductKey, "1.2.0", 0, true,
     {"wifi country US", "nw 7"}, {}, {}},
};

class StartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartTest, SecondPowerOn) {
  const StartCase& c = GetParam();
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  ASSERT_TRUE(world.activate());
  if (c.record != nullptr) {
    ASSERT_TRUE(world.patch_record(c.record, c.members));
  }
  world.take_api_calls();
  PowerOnArgs args;
  args.product_key = c.product_key;
  args.sw_ver = c.sw_ver;
  args.start_mode = c.start_mode;
  args.skip_base = c.skip_base;
  auto dev = world.power_on(args);
  for (const std::string& line : c.expect) {
    EXPECT_TRUE(dev->wait_line(line, 15000)) << line << "\n" << dev->all();
  }
  if (c.ap_listener) {
    EXPECT_TRUE(zubo_test::wait_for(ap_listener_bound, 5000));
  }
  dev->drain(1500);
  for (const std::string& line : c.forbidden) {
    EXPECT_EQ(std::find(dev->lines().begin(), dev->lines().end(), line), dev->lines().end()) << line;
  }
  std::vector<std::string> calls = world.take_api_calls();
  std::vector<std::string> start_calls;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(start_calls),
               [](const std::string& call) { return !online_task_call(call); });
  EXPECT_EQ(start_calls, c.api_calls);
  // The online tasks' calls, in order, once the device is online.
  const auto came = [&] {
    auto at = calls.begin();
    for (const std::string& want : c.task_calls) {
      at = std::find(at, calls.end(), want);
      if (at == calls.end()) return false;
      ++at;
    }
    return true;
  };
  for (int i = 0; i < 300 && !came(); ++i) {
    usleep(100000);
    for (const std::string& call : world.take_api_calls()) calls.push_back(call);
  }
  EXPECT_TRUE(came()) << ::testing::PrintToString(calls);
  for (const std::string& call : c.no_task_calls) {
    EXPECT_EQ(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, StartTest, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST(StartupTest, NoIdentityEndsInit) {
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  PowerOnArgs args;
  args.skip_base = true;
  auto dev = world.power_on(args);
  EXPECT_TRUE(dev->wait_line("STEP dev_init -936", 10000)) << dev->all();
}

}  // namespace
}  // namespace iot_test
