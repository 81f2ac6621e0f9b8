// Object-storage uploads of a largest encrypted picture against the test cloud's
// storage stub, beside curl -T of the same bytes to the same stub in the same
// run; and the cost of a raw log line with the real-time MQTT log terminal on
// and off.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/testcloud.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/log_serv.h"

namespace {

constexpr char kDomain[] = "storage.test";

int resolve(const char*, uint32_t* addr, void*) {
  *addr = 0x7f000001;
  return 0;
}

void put(char* dst, size_t size, const std::string& src) { snprintf(dst, size, "%s", src.c_str()); }

// The cloud with one device whose detection uploads go to the stub over S3.
struct World {
  std::unique_ptr<zubo_test::TestCloud> cloud;
  cloud_storage_cfg_t cfg{};
  std::string blob;       // an encrypted picture of the largest size
  std::string blob_file;  // the same bytes for curl
  std::string storage_ca;
  int port = 0;
  bool ready = false;

  World() {
    uni_time_init();
    uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
    unw_register_gethostbyname(resolve);
    cloud = std::make_unique<zubo_test::TestCloud>();
    if (!cloud->ready()) return;
    port = cloud->port("storage");
    const std::string storage = R"({"provider":"s3","ak":"AKIDBENCH","sk":"bench/secret","expiration":")" +
                                std::to_string(time(nullptr) + 86400) +
                                R"(","bucket":"zb-media","endpoint":"storage.test:)" + std::to_string(port) +
                                R"(","region":"us-east-1","mode":"normal","token":"BENCHTOKEN",)"
                                R"("pathConfig":{"detect":"/detect/bench"}})";
    const std::string device = R"({"uuid":"zbbench","auth_key":"K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k","dev_id":)"
                               R"("6cbench","sec_key":"0123456789abcdef","local_key":"fedcba9876543210",)"
                               R"("storage":{"Motion":)" + storage + "}}";
    if (!cloud->ok(R"({"cmd":"device","device":)" + device + "}")) return;
    GwCntl* gw = get_gw_cntl();
    put(gw->gw_if.id, sizeof gw->gw_if.id, "6cbench");
    put(gw->gw_ai.key, sizeof gw->gw_ai.key, "0123456789abcdef");
    put(gw->gw_ai.hs_url, sizeof gw->gw_ai.hs_url, cloud->url());
    gw->gw_wsm.stat = GW_ACTIVATED;
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_OPTIONAL);
    const int boot = cloud_require_new_ca("localhost", 1);
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_REQUIRED);
    if (boot != 0 || cloud_get_detect_storage_config(&cfg) != 0 ||
        cloud_require_new_ca((std::string("zb-media.") + kDomain).c_str(), 2) != 0)
      return;
    std::string picture(CLOUD_PIC_MAX, '\0');
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 131 + 7);
    uint8_t* out = nullptr;
    uint32_t len = 0;
    if (cloud_encrypt_pic_with_random_iv(reinterpret_cast<const uint8_t*>(picture.data()), CLOUD_PIC_MAX, &out,
                                         &len, "k3Y9pQ2wE5rT7uI1") != 0)
      return;
    blob.assign(reinterpret_cast<char*>(out), len);
    free(out);
    const std::string dir = cloud->ca_file().substr(0, cloud->ca_file().rfind('/'));
    blob_file = dir + "/bench_picture.bin";
    std::ofstream(blob_file, std::ios::binary) << blob;
    storage_ca = dir + "/storage1/ca.pem";
    ready = true;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_PictureUpload(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("test cloud not ready");
    return;
  }
  for (auto _ : state) {
    const int ret = cloud_put_data_to_file(&w.cfg, "https", CLOUD_PATH_DETECT, "bench.jpg", "image/jpeg",
                                           reinterpret_cast<const uint8_t*>(w.blob.data()),
                                           static_cast<uint32_t>(w.blob.size()));
    if (ret != 0) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.blob.size()));
}
BENCHMARK(BM_PictureUpload)->UseRealTime()->Unit(benchmark::kMillisecond);

// curl -T of the same bytes to the same stub (the stub refuses its unsigned
// request once the body is in: a transport reference).
void BM_CurlUpload(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("test cloud not ready");
    return;
  }
  const std::string host = std::string("zb-media.") + kDomain;
  const std::string cmd = "curl -s -o /dev/null --cacert " + w.storage_ca + " --resolve " + host + ":" +
                          std::to_string(w.port) + ":127.0.0.1 -H 'Content-Type: image/jpeg' -H 'Expect:' -T " + w.blob_file +
                          " https://" + host + ":" + std::to_string(w.port) + "/detect/bench/curl.jpg";
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.blob.size()));
}
BENCHMARK(BM_CurlUpload)->UseRealTime()->Unit(benchmark::kMillisecond);

void quiet(const char*) {}

// A raw log line; with the argument 1 the real-time MQTT terminal is on.
void BM_RawLogLine(benchmark::State& state) {
  static const bool started = [] {
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, quiet);
    uni_time_init();
    cmmod_init();
    put(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "6cbench");
    return log_serv_init(nullptr, "/tmp") == 0;
  }();
  if (!started) {
    state.SkipWithError("log service not started");
    return;
  }
  if (state.range(0) == 1) {
    const std::string req = R"({"data":{"reqType":"mqttRLog","ts":)" + std::to_string(time(nullptr) + 3600) + "}}";
    cJSON* root = cJSON_Parse(req.c_str());
    const int ret = log_serv_handle_mqtt_req(root);
    cJSON_Delete(root);
    if (ret != 0) {
      state.SkipWithError("mqttRLog refused");
      return;
    }
  }
  int i = 0;
  for (auto _ : state) uni_log_print_raw("door 1 rang, picture %d queued for upload\n", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLogLine)->Arg(0)->Arg(1);

}  // namespace
