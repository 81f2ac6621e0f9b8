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

#include "bench/storage_stub.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/log_serv.h"

namespace {

// The cloud with one device whose detection uploads go to the stub over S3.
struct World {
  zubo_bench::StorageStub stub;
  cloud_storage_cfg_t cfg{};
  std::string blob;       // an encrypted picture of the largest size
  std::string blob_file;  // the same bytes for curl
  bool ready = false;

  World() {
    if (!stub.start("Motion", "normal", "detect", "/detect/bench") || cloud_get_detect_storage_config(&cfg) != 0 ||
        !stub.trust_storage())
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
    blob_file = stub.file("bench_picture.bin");
    std::ofstream(blob_file, std::ios::binary) << blob;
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
  const std::string cmd = w.stub.curl_put(w.blob_file, "image/jpeg", "/detect/bench/curl.jpg");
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
    zubo_bench::put(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "6cbench");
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
