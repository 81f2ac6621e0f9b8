// A 32 MB firmware image through the whole upgrade path (the application's
// upgrade callback on the simulated board, the device core's download job over
// TLS with its keyed digest, the application's file writes, the finish and the
// script) from the test cloud, beside curl --cacert fetching the same file from
// the same server into a file in the same run; the ratio is printed after both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/board_root.h"
#include "platform/sim.h"
#include "src/Control/I2c.h"
#include "src/Control/MediaHooks.h"
#include "src/Control/SdkGlue.h"
#include "tests/support/testcloud.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/sys_timer.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_upgrade.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace {

constexpr size_t kImageSize = 32u * 1024 * 1024;

void put(char* dst, size_t size, const std::string& src) { snprintf(dst, size, "%s", src.c_str()); }

// The cloud offering the image, the device record, and the simulated board.
struct World {
  std::unique_ptr<zubo_test::TestCloud> cloud;
  FwUpgradeInfo fw{};
  std::string dir;
  std::string url;
  bool ready = false;
  double ours = 0;   // bytes per second, best iteration
  double curl = 0;

  World() {
    uni_time_init();
    uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
    uni_log_set_level(LOG_LEVEL_ERR);
    char tmpl[] = "/tmp/bench_fw_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    std::string image(kImageSize, '\0');
    std::mt19937 gen(5);
    for (char& c : image) c = static_cast<char>(gen());
    std::ofstream(dir + "/fw.bin", std::ios::binary) << image;
    cloud = std::make_unique<zubo_test::TestCloud>(std::vector<std::string>{"--files", dir});
    if (!cloud->ready()) return;
    const std::string device = R"({"uuid":"zbbench","auth_key":"K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k","dev_id":)"
                               R"("6cbench","sec_key":"0123456789abcdef","local_key":"fedcba9876543210",)"
                               R"("firmware":[{"type":0,"file":"fw.bin","version":"9.9.9"}]})";
    if (!cloud->ok(R"({"cmd":"device","device":)" + device + "}")) return;
    GwCntl* gw = get_gw_cntl();
    if (CreateMutexAndInit(&gw->mutex) != 0 || system_timer_init() != 0) return;
    put(gw->gw_if.id, sizeof gw->gw_if.id, "6cbench");
    put(gw->gw_ai.key, sizeof gw->gw_ai.key, "0123456789abcdef");
    put(gw->gw_ai.hs_url, sizeof gw->gw_ai.hs_url, cloud->url());
    gw->gw_wsm.stat = GW_ACTIVATED;
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_OPTIONAL);
    // Two CA types: identical certificates of one type keep only the newest host.
    int boot = cloud_require_new_ca("localhost", 1);
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_REQUIRED);
    if (boot == 0) boot = cloud_require_new_ca("127.0.0.1", 2);
    cJSON* result = nullptr;
    if (boot != 0 || http_gw_check_upgrade_info(0, &result) != 0 || gw_upgrade_info_fill(result, 0, &fw) != 0) {
      cJSON_Delete(result);
      return;
    }
    cJSON_Delete(result);
    url = fw.fw_url;
    // The board: media wired as the program wires it, and the upgrade script.
    plat_set_board_root(dir + "/board");
    std::filesystem::create_directories(dir + "/board/dev");
    std::filesystem::create_directories(dir + "/board/customer");
    std::ofstream(dir + "/board/customer/upgrade.sh") << "#!/bin/sh\n";
    sim_script_command("/dev/upgrade.sh", "", 0);
    InstallMediaHooks();
    I2cInit();
    ready = true;
  }
  ~World() { std::filesystem::remove_all(dir); }
};

World& world() {
  static World w;
  return w;
}

// The application's per-block prints go to /dev/null while the image flows.
struct QuietStdout {
  int saved = dup(STDOUT_FILENO);
  QuietStdout() {
    if (getenv("BENCH_FW_VERBOSE") != nullptr) return;
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
};

void BM_FwUpgradePath(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("test cloud not ready");
    return;
  }
  const std::string image_path = w.dir + "/board/dev/QX410KP_APP.bin";
  for (auto _ : state) {
    std::filesystem::remove(image_path);
    const auto start = std::chrono::steady_clock::now();
    {
      QuietStdout quiet;
      if (IPC_APP_upgrade_inform_cb(&w.fw) != 0) {
        state.SkipWithError("upgrade refused");
        return;
      }
      while (gw_upgrade_running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    if (std::filesystem::file_size(image_path, ec) != kImageSize) {
      state.SkipWithError("image incomplete");
      return;
    }
    w.ours = std::max(w.ours, kImageSize / s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageSize));
}
BENCHMARK(BM_FwUpgradePath)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CurlDownload(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("test cloud not ready");
    return;
  }
  const std::string out = w.dir + "/curl.bin";
  const std::string cmd = "curl -s -o " + out + " --cacert " + w.cloud->ca_file() + " " + w.url;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    if (std::filesystem::file_size(out, ec) != kImageSize) {
      state.SkipWithError("curl file incomplete");
      return;
    }
    w.curl = std::max(w.curl, kImageSize / s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageSize));
}
BENCHMARK(BM_CurlDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Best of each, side by side (target ratio >= 0.7).
void BM_RatioToCurl(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.ours);
  if (w.ours <= 0 || w.curl <= 0) {
    state.SkipWithError("a side did not run");
    return;
  }
  state.counters["upgrade_MBps"] = w.ours / 1e6;
  state.counters["curl_MBps"] = w.curl / 1e6;
  state.counters["ratio"] = w.ours / w.curl;
  fprintf(stderr, "firmware upgrade path %.1f MB/s, curl --cacert %.1f MB/s: ratio %.2f (target >= 0.7)\n",
          w.ours / 1e6, w.curl / 1e6, w.ours / w.curl);
}
BENCHMARK(BM_RatioToCurl)->Iterations(1);

}  // namespace
