// A camera cloud API round trip (the P2P configuration fetch: sign, encrypt,
// TLS post, decrypt and parse the reply) against the test cloud, beside curl
// replaying the same signed request to the same server, each a fresh TLS
// connection; curl's figure is its own time_total, without process start.
// Target: time_vs_curl <= 1.3.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/device_identity.h"
#include "tests/support/testcloud.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_ipc_sdk/https/httpc_ipc.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 40;

// Successful API answers in the cloud's request log.
int successes(zubo_test::TestCloud* cloud) {
  zubo_test::Json log = cloud->take_log();
  int n = 0;
  for (cJSON* e : iot_test::api_entries(log.get())) n += iot_test::text_member(e, "answer") == "success";
  return n;
}

void BM_IpcHttpsRoundTrip(benchmark::State& state) {
  uni_log_create_manage(LOG_LEVEL_ERR, 1024, &uni_log_output);
  uni_time_init();
  uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
  zubo_test::TestCloud cloud;
  if (!cloud.ready() || !cloud.ok("{\"cmd\":\"device\",\"device\":" + iot_test::device_json() + "}")) {
    state.SkipWithError("test cloud did not start");
    return;
  }
  iot_test::fill_gw_cntl(cloud.url());
  if (iot_test::require_cloud_cas() != 0) {
    state.SkipWithError("no CA for the test cloud");
    return;
  }
  cloud.take_log();
  double ours = 0;
  for (auto _ : state) {
    cJSON* result = nullptr;
    const auto start = Clock::now();
    const int ret = httpc_ipc_p2p_cfg_get(4, &result);
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    cJSON_Delete(result);
    if (ret != 0) {
      state.SkipWithError("camera call failed");
      return;
    }
  }
  const int n = static_cast<int>(state.iterations());
  if (successes(&cloud) != n) {
    state.SkipWithError("the cloud did not answer every call with success");
    return;
  }
  // The same request as the call signs it now, replayed by curl.
  char body[64] = "{\"type\":4}";
  const IotHttpcReq req{"zubo.device.ipc.p2p.config.get", "2.0", nullptr, iot_test::kSecKey, iot_test::kDevId,
                        body, sizeof(body), nullptr};
  std::string url;
  std::string form;
  if (iot_httpc_make_request(cloud.url().c_str(), req, uni_time_get_posix(), &url, &form) != 0) {
    state.SkipWithError("request not built");
    return;
  }
  char dir_template[] = "/tmp/ipc_https_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::ofstream(dir + "/form") << form;
  const std::string cmd = "for i in $(seq " + std::to_string(n) + "); do curl -s -o /dev/null -w '%{time_total}\\n' "
                          "--cacert " + cloud.ca_file() + " --data-binary @" + dir + "/form '" + url + "'; done";
  double theirs = 0;
  int runs = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    double t = 0;
    while (fscanf(p, "%lf", &t) == 1) {
      theirs += t;
      ++runs;
    }
    pclose(p);
  }
  std::system(("rm -rf " + dir).c_str());
  if (runs != n || successes(&cloud) != n) {
    state.SkipWithError("curl's replay was not answered with success every time");
    return;
  }
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["curl_ms"] = theirs / n * 1e3;
  state.counters["time_vs_curl"] = ours / theirs;
  state.SetLabel("target time_vs_curl <= 1.3");
}

BENCHMARK(BM_IpcHttpsRoundTrip)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
