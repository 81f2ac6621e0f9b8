#pragma once
// The test cloud for the storage benchmarks: one activated device whose uploads of
// one kind go to the cloud's storage stub over S3, the names of the storage domain
// on loopback, and curl PUTs of a file to the same stub as the transport reference.
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "tests/support/testcloud.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace zubo_bench {

// A text field of a device record, cut to its size.
inline void put(char* dst, size_t size, const std::string& src) { snprintf(dst, size, "%s", src.c_str()); }

class StorageStub {
 public:
  static constexpr char kDomain[] = "storage.test";
  static constexpr char kBucket[] = "zb-media";

  // Starts the cloud with the device registered: its uploads of `kind` ("Motion",
  // "MediaStor") in storage `mode` go to `path` under the configuration's path
  // member `path_key`. The device record is filled, the API host's CA fetched.
  bool start(const std::string& kind, const std::string& mode, const std::string& path_key, const std::string& path) {
    uni_time_init();
    uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
    unw_register_gethostbyname(resolve);
    cloud_ = std::make_unique<zubo_test::TestCloud>();
    if (!cloud_->ready()) return false;
    port_ = cloud_->port("storage");
    const std::string storage = R"({"provider":"s3","ak":"AKIDBENCH","sk":"bench/secret","expiration":")" +
                                std::to_string(time(nullptr) + 86400) + R"(","bucket":")" + kBucket +
                                R"(","endpoint":")" + kDomain + ":" + std::to_string(port_) +
                                R"(","region":"us-east-1","mode":")" + mode + R"(","token":"BENCHTOKEN",)" +
                                R"("pathConfig":{")" + path_key + R"(":")" + path + "\"}}";
    const std::string device = R"({"uuid":"zbbench","auth_key":"K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k","dev_id":)"
                               R"("6cbench","sec_key":"0123456789abcdef","local_key":"fedcba9876543210",)"
                               R"("storage":{")" + kind + "\":" + storage + "}}";
    if (!cloud_->ok(R"({"cmd":"device","device":)" + device + "}")) return false;
    GwCntl* gw = get_gw_cntl();
    put(gw->gw_if.id, sizeof gw->gw_if.id, "6cbench");
    put(gw->gw_ai.key, sizeof gw->gw_ai.key, "0123456789abcdef");
    put(gw->gw_ai.hs_url, sizeof gw->gw_ai.hs_url, cloud_->url());
    gw->gw_wsm.stat = GW_ACTIVATED;
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_OPTIONAL);
    const int boot = cloud_require_new_ca("localhost", 1);
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_REQUIRED);
    return boot == 0;
  }

  // Fetches the CA of the bucket's host, once the device took its storage configuration.
  bool trust_storage() { return cloud_require_new_ca(host().c_str(), 2) == 0; }

  // A path for a file of the benchmark beside the cloud's own.
  std::string file(const std::string& name) const { return dir() + "/" + name; }

  // curl -T of file to key on the stub (it refuses the unsigned request once the
  // body is in: a transport reference).
  std::string curl_put(const std::string& file, const std::string& content_type, const std::string& key) const {
    return "curl -s -o /dev/null --cacert " + dir() + "/storage1/ca.pem --resolve " + host() + ":" +
           std::to_string(port_) + ":127.0.0.1 -H 'Content-Type: " + content_type + "' -H 'Expect:' -T " + file +
           " https://" + host() + ":" + std::to_string(port_) + key;
  }

 private:
  static int resolve(const char*, uint32_t* addr, void*) {
    *addr = 0x7f000001;
    return 0;
  }
  static std::string host() { return std::string(kBucket) + "." + kDomain; }
  std::string dir() const { return cloud_->ca_file().substr(0, cloud_->ca_file().rfind('/')); }

  std::unique_ptr<zubo_test::TestCloud> cloud_;
  int port_ = 0;
};

}  // namespace zubo_bench
