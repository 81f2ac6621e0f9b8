// The camera SDK API's cloud calls against the test cloud: the forced time
// synchronisation and the upgrade status.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/new_process.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace iot_test {
namespace {

// The cloud with the device registered and the device record filled, but no call
// made yet: no cloud reply has set the clock. Its TLS certificate is taken
// unverified, as a device's built-in root would allow, since fetching its CA
// would be a cloud reply already.
class IpcCloudCalls : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    cloud_ = std::make_unique<zubo_test::TestCloud>(std::vector<std::string>{"--host", "localhost"});
    ASSERT_TRUE(cloud_->ready());
    ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" + device_json() + "}"));
    fill_gw_cntl(cloud_->url());
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_OPTIONAL);
  }
  // The API names called since the last look.
  std::vector<std::string> calls() {
    const zubo_test::Json log = cloud_->take_log();
    std::vector<std::string> out;
    for (const cJSON* e : api_entries(log.get())) out.push_back(text_member(e, "api"));
    return out;
  }
  void forced_sync();
  void failed_forced_sync();
  uint32_t set_cloud_clock(uint32_t ahead) {
    const uint32_t clock = static_cast<uint32_t>(time(nullptr)) + ahead;
    EXPECT_TRUE(cloud_->ok("{\"cmd\":\"set\",\"clock\":" + std::to_string(clock) + "}"));
    return clock;
  }
};

// The clock a cloud reply set stays the process's: each case that needs none set
// yet runs in a new process, which ends its own cloud.
TEST_F(IpcCloudCalls, ForcedSyncMakesOneTimerCountCall) {
  zubo_test::expect_in_new_process([this] {
    forced_sync();
    cloud_.reset();
  });
}

void IpcCloudCalls::forced_sync() {
  const uint32_t clock = set_cloud_clock(5 * 86400);
  uint32_t t = 0;
  int32_t zone = 0;
  EXPECT_EQ(zubo_ipc_get_service_time(&t, &zone), -1);  // neither cloud time nor zone
  ASSERT_EQ(uni_set_time_zone("-03:30"), 0);
  EXPECT_EQ(zubo_ipc_get_service_time(&t, &zone), -1);  // a zone, no cloud time
  EXPECT_TRUE(calls().empty());
  ASSERT_EQ(zubo_ipc_get_service_time_force(&t, &zone), 0);
  EXPECT_EQ(calls(), std::vector<std::string>{"zubo.device.timer.count"});
  EXPECT_GE(t, clock);
  EXPECT_LE(t, clock + 30);
  EXPECT_EQ(zone, -(3 * 3600 + 1800));
  // Known now: no further call.
  uint32_t again = 0;
  ASSERT_EQ(zubo_ipc_get_service_time_force(&again, &zone), 0);
  EXPECT_GE(again, t);
  EXPECT_TRUE(calls().empty());
  ASSERT_EQ(zubo_ipc_get_service_time(&again, &zone), 0);
  // A camera-set clock is taken but does not count as the cloud's.
  ASSERT_EQ(zubo_ipc_set_service_time(clock + 86400), 0);
  ASSERT_EQ(zubo_ipc_get_utc_time(&again), 0);
  EXPECT_GE(again, clock + 86400);
  EXPECT_LE(again, clock + 86400 + 30);
}

TEST_F(IpcCloudCalls, FailedForcedSyncGivesTheCallsCode) {
  zubo_test::expect_in_new_process([this] {
    failed_forced_sync();
    cloud_.reset();
  });
}

void IpcCloudCalls::failed_forced_sync() {
  ASSERT_EQ(uni_set_time_zone("+01:00"), 0);
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.timer.count","kind":"http_status","count":1})"));
  uint32_t t = 0;
  int32_t zone = 0;
  const int rc = zubo_ipc_get_service_time_force(&t, &zone);
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, -1);
  EXPECT_EQ(calls(), std::vector<std::string>{"zubo.device.timer.count"});
  EXPECT_EQ(zubo_ipc_get_service_time(&t, &zone), -1);
  // The next forced call tries again.
  EXPECT_EQ(zubo_ipc_get_service_time_force(&t, &zone), 0);
  EXPECT_EQ(calls(), std::vector<std::string>{"zubo.device.timer.count"});
}

TEST_F(IpcCloudCalls, UpgradeStatusOfTheDeviceOrASubDevice) {
  struct StatusCase {
    const char* dev_id;
    int fw_type;
    int status;
    int result;
    const char* body;  // as the cloud decrypted it; null: no call
  };
  const StatusCase cases[] = {
      {nullptr, 0, 2, 0, R"({"type":0,"upgradeStatus":2})"},
      {nullptr, 1, 4, 0, R"({"type":9,"upgradeStatus":4})"},
      {nullptr, 4, 3, 0, R"({"type":1,"upgradeStatus":3})"},
      {"sub\"1", 2, 3, 0, R"({"subId":"sub\"1","upgradeStatus":3,"type":3})"},
      {nullptr, 5, 2, -2, nullptr},
      {"sub1", -1, 2, -2, nullptr},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.fw_type) + " " + (c.dev_id != nullptr ? c.dev_id : "(gw)"));
    EXPECT_EQ(zubo_ipc_upgrade_progress_status(c.dev_id, c.fw_type, c.status), c.result);
    const zubo_test::Json log = cloud_->take_log();
    const auto entries = api_entries(log.get());
    if (c.body == nullptr) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(text_member(entries[0], "api"), "zubo.device.upgrade.status.update");
    EXPECT_EQ(text_member(entries[0], "version"), "4.1");
    const zubo_test::Json want(cJSON_Parse(c.body));
    const zubo_test::Json got(cJSON_Parse(body_without_t(entries[0]).c_str()));
    EXPECT_TRUE(cJSON_Compare(want.get(), got.get(), true)) << body_without_t(entries[0]);
  }
}

}  // namespace
}  // namespace iot_test
