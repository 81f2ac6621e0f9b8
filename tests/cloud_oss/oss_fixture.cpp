/*
 * A shared fixture for cloud storage tests. SetUp moves each test into a fresh network namespace
 * and sets the clock. start() then runs a test cloud with API and storage listeners, resolves
 * names under the test domain to loopback, fills the gateway's device identity, and stores the API
 * host's CA. provider() builds a storage configuration reply, and use() sends it to the cloud as
 * both Motion and MediaStor storage. start() must run first because use() talks to cloud_.
 */
#include "tests/cloud_oss/oss_fixture.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "tests/support/netns.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"

namespace oss_test {

namespace {

constexpr char kUuid[] = "zb1234567890abcdef";
constexpr char kAuthKey[] = "K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k";
constexpr char kLocalKey[] = "fedcba9876543210";

// snprintf truncates to fit and always ends dst with a NUL.
void put(char* dst, size_t size, const std::string& src) { snprintf(dst, size, "%s", src.c_str()); }

// start() replaces this value, and resolve_storage reads it for each lookup.
std::string g_domain = kDomain;

}  // namespace

int resolve_storage(const char* name, uint32_t* addr, void*) {
  const std::string n = name;
  // Only localhost, the domain itself and names ending in "." plus the domain resolve, all to the
  // loopback address. Any other name gives -1.
  if (n != "localhost" && n != g_domain && !n.ends_with("." + g_domain)) return -1;
  *addr = 0x7f000001;
  return 0;
}

Provider provider(const std::string& name, int port, const std::string& extra) {
  // Port 443 is left out of the endpoint, and any other port is appended as ":port".
  const std::string at_port = g_domain + (port == 443 ? "" : ":" + std::to_string(port));
  // The credentials expire one hour after the current time.
  const std::string expiration = std::to_string(time(nullptr) + 3600);
  const std::string paths = R"("pathConfig":{"mediaStor":"/media/dev01","log":"/log/dev01","detect":"/detect/dev01"})";
  Provider p{name, "", "", ""};
  // For azure the endpoint begins with "." after the domain, and the host and key prefix start
  // with the account name. Other providers use the bucket name as the host prefix.
  if (name == "azure") {
    p.json = R"({"provider":"azure","ak":"zbacct","sk":"unused","expiration":")" + expiration +
             R"(","bucket":"zbcontainer","endpoint":".)" + at_port +
             R"(","region":"eastus","mode":"normal","token":"?sv=2021-08-06&ss=b&srt=o&sp=rwc&se=2030-01-01T00%3A00%3A00Z&sig=Zx9%2Bq0w%3D","msgType":1,)" +
             paths;
    p.host = "zbacct." + g_domain;
    p.key_prefix = "zbacct." + at_port + "/zbcontainer";
  } else {
    const bool s3 = name == "s3";
    p.json = R"({"provider":")" + name + R"(","ak":")" + (s3 ? "AKIDSTORAGETEST" : "LTAIstoragetest") +
             R"(","sk":")" + (s3 ? "s3/Secret+Key0123456789abcdefghij" : "Zb4K3xI1vC9fM0pB4jL9jE9zK3kI7zS6") +
             R"(","expiration":")" + expiration + R"(","bucket":"zb-media","endpoint":")" + at_port +
             R"(","region":"us-east-1","mode":"normal","token":")" +
             (s3 ? "IQoJb3JpZ2luX2VjEXAMPLETOKEN" : "CAISzAJ1q6Ft5B2yfSjIr5bMLEXAMPLE") + R"(","msgType":1,)" + paths;
    p.host = "zb-media." + g_domain;
    p.key_prefix = "zb-media." + at_port;
  }
  // The JSON is still open after the paths, so a non-empty extra must begin with a comma to add
  // members.
  p.json += extra + "}";
  return p;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // A fixed seed gives the same bytes on every run. Each 32-bit output keeps only its low byte.
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string text_member(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  // A missing or non-string member gives an empty string.
  return cJSON_IsString(item) ? item->valuestring : "";
}

std::vector<const cJSON*> entries(const cJSON* log, const std::string& type) {
  std::vector<const cJSON*> out;
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, log) {
    if (text_member(entry, "type") == type) out.push_back(entry);
  }
  return out;
}

int api_count(const cJSON* log, const std::string& api) {
  int n = 0;
  for (const cJSON* e : entries(log, "api")) n += text_member(e, "api") == api ? 1 : 0;
  return n;
}

void OssTest::SetUp() {
  ASSERT_TRUE(zubo_test::enter_new_netns());
  uni_time_init();
  // The SDK clock starts from the host's current time.
  uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
}

void OssTest::start(int storage_port, const std::string& domain) {
  g_domain = domain;
  unw_register_gethostbyname(resolve_storage);
  // The storage listener uses the given port, and storage_port() reads the port in use afterwards.
  cloud_ = std::make_unique<zubo_test::TestCloud>(std::vector<std::string>{
      "--listen", "api=0", "--listen", "storage=" + std::to_string(storage_port), "--storage-domain", domain});
  ASSERT_TRUE(cloud_->ready());
  use(provider("s3", this->storage_port()));
  GwCntl* gw = get_gw_cntl();
  put(gw->gw_bi.uuid, sizeof(gw->gw_bi.uuid), kUuid);
  put(gw->gw_bi.auth_key, sizeof(gw->gw_bi.auth_key), kAuthKey);
  // The device is marked activated.
  gw->gw_wsm.stat = GW_ACTIVATED;
  put(gw->gw_if.id, sizeof(gw->gw_if.id), kDevId);
  put(gw->gw_ai.key, sizeof(gw->gw_ai.key), kSecKey);
  put(gw->gw_ai.hs_url, sizeof(gw->gw_ai.hs_url), cloud_->url());
  // The API host's own CA, fetched once without verification as a device's
  // built-in root would let it.
  zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_OPTIONAL);
  ASSERT_EQ(0, cloud_require_new_ca("localhost", 1));
  // Verification is required again, so every later connection must pass it.
  zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_REQUIRED);
  // The log is emptied so that each test counts only its own calls.
  cloud_->take_log();
}

void OssTest::use(const Provider& p) {
  // The same provider JSON serves both storage types.
  const std::string device = std::string(R"({"uuid":")") + kUuid + R"(","auth_key":")" + kAuthKey +
                             R"(","dev_id":")" + kDevId + R"(","sec_key":")" + kSecKey + R"(","local_key":")" +
                             kLocalKey + R"(","encrypt_key":")" + kPicKey + R"(","storage":{"Motion":)" + p.json +
                             R"(,"MediaStor":)" + p.json + "}}";
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"device","device":)" + device + "}"));
}

}  // namespace oss_test
