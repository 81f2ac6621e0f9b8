/*
 * Sets up the state every cloud test starts from: a device entry for the test cloud's registry,
 * the same identity written into the shared device control record, and the cloud's CA certificates
 * fetched the way the product does. Helpers then read the cloud's request log, a cJSON array, by
 * picking API entries and comparing their members and bodies. CloudTest::start runs these in order
 * (cloud, registry, record, CAs) and finally empties the log, so each test sees only its own
 * requests.
 */
#include "tests/iot_cloud/cloud_fixture.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_iot_sdk/gw_cntl.h"

namespace iot_test {

namespace {

// snprintf always writes a terminating NUL when size is nonzero, so a value longer than the fixed
// field is cut to size-1 bytes instead of running past it.
void put(char* dst, size_t size, const char* src) {
  snprintf(dst, size, "%s", src);
}

}  // namespace

// extra is pasted in just before the closing brace, unescaped, so it must begin with a comma;
// ",\"x\":1" ends the text as ...],"x":1}.
std::string device_json(const std::string& extra) {
  return std::string("{\"uuid\":\"") + kUuid + "\",\"auth_key\":\"" + kAuthKey + "\",\"dev_id\":\"" + kDevId +
         "\",\"sec_key\":\"" + kSecKey + "\",\"local_key\":\"" + kLocalKey + "\",\"product_key\":\"" + kProductKey +
         "\",\"tokens\":[\"" + kToken + "\"]" + extra + "}";
}

// Writes into the record returned by get_gw_cntl, which later API calls in the process read, using
// the same identity constants that device_json registers with the cloud.
void fill_gw_cntl(const std::string& url) {
  GwCntl* gw = get_gw_cntl();
  put(gw->gw_bi.uuid, sizeof(gw->gw_bi.uuid), kUuid);
  put(gw->gw_bi.auth_key, sizeof(gw->gw_bi.auth_key), kAuthKey);
  put(gw->gw_wsm.token, sizeof(gw->gw_wsm.token), kToken);
  put(gw->gw_wsm.region, sizeof(gw->gw_wsm.region), "AZ");
  gw->gw_wsm.stat = GW_ACTIVATED;
  gw->gw_if.abi = 0;
  put(gw->gw_if.id, sizeof(gw->gw_if.id), kDevId);
  put(gw->gw_if.pk, sizeof(gw->gw_if.pk), kProductKey);
  put(gw->gw_if.swv, sizeof(gw->gw_if.swv), "1.2.0");
  put(gw->gw_if.pv, sizeof(gw->gw_if.pv), "2.2");
  put(gw->gw_if.bv, sizeof(gw->gw_if.bv), "40.00");
  put(gw->gw_if.dev_swv, sizeof(gw->gw_if.dev_swv), "3.4.5");
  put(gw->gw_ai.key, sizeof(gw->gw_ai.key), kSecKey);
  put(gw->gw_ai.hs_url, sizeof(gw->gw_ai.hs_url), url.c_str());
}

// The returned pointers stay owned by log and are valid only while log lives.
std::vector<cJSON*> api_entries(cJSON* log) {
  std::vector<cJSON*> out;
  cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, log) {
    if (text_member(entry, "type") == "api") out.push_back(entry);
  }
  return out;
}

// Failures are non-fatal EXPECTs, so the test goes on; callers must still check for nullptr.
const cJSON* one_signed_call(cJSON* log) {
  const auto entries = api_entries(log);
  EXPECT_EQ(entries.size(), 1u);
  if (entries.size() != 1) return nullptr;
  EXPECT_EQ(text_member(entries[0], "sign"), "ok");
  EXPECT_EQ(text_member(entries[0], "key"), "secret");
  return entries[0];
}

// The body is deep-copied, so entry stays unchanged; dropping "t" makes the text independent of
// the clock. Both the copy and the printed text are freed before returning.
std::string body_without_t(const cJSON* entry) {
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(entry, "body");
  if (!cJSON_IsObject(body)) return "";
  cJSON* copy = cJSON_Duplicate(body, 1);
  cJSON_DeleteItemFromObjectCaseSensitive(copy, "t");
  char* text = cJSON_PrintUnformatted(copy);
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(copy);
  return out;
}

// A missing or non-string member gives "", the same as an empty string value.
std::string text_member(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

int require_cloud_cas() {
  // The first fetch without verification, as a device's built-in root would allow.
  // Two CA types, since identical certificates of one type keep only the newest host.
  zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_OPTIONAL);
  const int first = cloud_require_new_ca("localhost", 1);
  zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_REQUIRED);
  // Verification is REQUIRED again whether or not the first fetch failed, and the second host is
  // tried only after the first returned 0.
  return first != 0 ? first : cloud_require_new_ca("127.0.0.1", 2);
}

void CloudTest::SetUp() {
  // Starts the device clock from the host's, so device and cloud agree on time before any request.
  uni_time_init();
  uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
}

// The registry entry must exist before the record is filled and the CAs fetched, since those
// requests run as that device.
void CloudTest::start(const std::vector<std::string>& args, const std::string& device_extra) {
  cloud_ = std::make_unique<zubo_test::TestCloud>(args);
  ASSERT_TRUE(cloud_->ready());
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" + device_json(device_extra) + "}"));
  fill_gw_cntl(cloud_->url());
  ASSERT_EQ(require_cloud_cas(), 0);
  cloud_->take_log();
}

}  // namespace iot_test
