// The activation chain against the cloud's answers: each row a fresh device
// given the token, the cloud answering the first calls of one API with a fault.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/iot_active/device_harness.h"
#include "zubo_iot_sdk/gw_active.h"

namespace iot_test {
namespace {

struct ChainCase {
  const char* name;
  const char* api;    // the API the fault aims at
  const char* fault;  // members of the fault command after "kind"
  int count;
  const char* final_line;  // the network status the device settles on
  int calls;               // calls of that API in all
};

const ChainCase kChainCases[] = {
    {"AlreadyBound", "zubo.device.active", "\"error\",\"errorCode\":\"DEVICE_ALREADY_BIND\"", 1, "nw 13", 1},
    {"IllegalIdTwice", "zubo.device.active", "\"error\",\"errorCode\":\"DEV_ID_ILLEGAL\"", 2, "nw 7", 3},
    {"UnknownTextCounted", "zubo.device.active", "\"error\",\"errorCode\":\"SOMETHING_NEW\"", 20, "nw 9", 20},
    {"MalformedReply", "zubo.device.active", "\"malformed\",\"what\":\"json\"", 20, "nw 9", 20},
    {"ResultWithoutDevId", "zubo.device.active",
     "\"result\",\"result\":{\"secKey\":\"0123456789abcdef\",\"localKey\":\"fedcba9876543210\","
     "\"schemaId\":\"1\",\"schema\":\"[]\"}",
     20, "nw 9", 20},
    {"ShortSecretKeyOnce", "zubo.device.active",
     "\"result\",\"result\":{\"secKey\":\"0123\",\"localKey\":\"fedcba9876543210\",\"devId\":\"6c1\","
     "\"schemaId\":\"1\",\"schema\":\"[]\"}",
     1, "nw 7", 2},
    {"Http500ThreeTimes", "zubo.device.active", "\"http_status\",\"status\":500", 3, "nw 7", 4},
    {"BadSignCounted", "zubo.device.active", "\"bad_sign\",\"form\":\"wrong\"", 1, "nw 7", 2},
    {"BootstrapDownFiveTimes", "zubo.device.config.get", "\"drop\"", 5, "nw 7", 6},
    {"BootstrapDownForGood", "zubo.device.config.get", "\"drop\"", 1000, "nw 9", 10},
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainTest, SettlesAsTheCloudAnswers) {
  const ChainCase& c = GetParam();
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  ASSERT_TRUE(world.cloud().ok(std::string("{\"cmd\":\"fault\",\"api\":\"") + c.api + "\",\"kind\":" + c.fault +
                               ",\"count\":" + std::to_string(c.count) + "}"));
  // The chain's retries counted, not timed: the device tries again after 50 ms,
  // not a second.
  gw_active_set_retry_ms_for_test(50);
  PowerOnArgs args;
  args.token = kTokenText;
  auto dev = world.power_on(args);
  ASSERT_TRUE(dev->wait_line(c.final_line, 60000)) << dev->all();
  // Nothing more after a stop; time for twenty periods of a wrongly re-armed retry.
  dev->drain(1000);
  const auto calls = world.take_api_calls();
  const std::string api = std::string(c.api) + " ";
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const std::string& s) { return s.rfind(api, 0) == 0; }),
            c.calls);
  EXPECT_TRUE(dev->with_prefix("reset ").empty()) << dev->all();
  dev->stop();
  const zubo_test::Json rec = world.records();
  ASSERT_TRUE(rec);
  const bool online = std::string(c.final_line) == "nw 7";
  // A failed chain leaves the stored work state as the start wrote it.
  EXPECT_EQ(record_field(rec.get(), "gw_wsm", "stat"), online ? "2" : "0");
  EXPECT_EQ(record_field(rec.get(), "gw_ai", "key"), online ? kSecKey : "");
}

INSTANTIATE_TEST_SUITE_P(Answers, ChainTest, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace iot_test
