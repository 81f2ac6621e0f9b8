// LAN channel round trip between two network namespaces joined by veth: tools/phone
// sends a DP command (type 7, LAN codec under the local key) and times the DP report
// (type 8) that follows; the DP engine hands the command to an application that
// reports the command's DPs back at once, as the door unit's DP table does. Beside it, in the same run, a plain TCP echo of frames of the same size
// between the same namespaces (tools/phone's echo server and echo mode). p50 and
// p95 of 500 each; target: p50 within 3x of the echo.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/lan_ctl/lan_wifi.h"
#include "tests/lan_ctl/phone_driver.h"
#include "tests/support/netns.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_dev_map.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace {

constexpr int kTrips = 500;
constexpr int kEchoPort = 7070;

// The application's part: the command's DPs reported back as they came.
void echo_as_report(const DpCommand* cmd) { dev_report_dp_json_async(cmd->cid, cmd->dps, cmd->dps_cnt, 1); }

std::vector<double> times_of(const cJSON* reply) {
  std::vector<double> out;
  for (const cJSON* i = cJSON_GetObjectItem(reply, "ms") ? cJSON_GetObjectItem(reply, "ms")->child : nullptr;
       i != nullptr; i = i->next) {
    out.push_back(i->valuedouble);
  }
  std::sort(out.begin(), out.end());
  return out;
}

double pct(const std::vector<double>& v, double p) {
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_LanCommandToReport(benchmark::State& state) {
  zubo_test::NetnsLab lab("zlanb");
  const std::string dev = lab.add("d");
  const std::string ph = lab.add("p");
  if (!lab.link(dev, "d0", ph, "p0") || !lab.addr(dev, "d0", std::string(lan_test::kDevIp) + "/24") ||
      !lab.addr(ph, "p0", std::string(lan_test::kPhoneIp) + "/24") || !zubo_test::NetnsLab::enter(dev)) {
    state.SkipWithError("no network namespaces");
    return;
  }
  uni_log_set_level(0);
  uni_time_init();
  uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
  GwCntl* gw = get_gw_cntl();
  CreateMutexAndInit(&gw->mutex);
  CreateMutexAndInit(&gw->dev_mutex);
  gw->dev_map = hashmap_create(GW_DEV_MAP_BUCKETS, nullptr, nullptr);
  wf_register_hooks(&lan_test::kWifi);
  snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", lan_test::kDevId);
  snprintf(gw->gw_if.lpv, sizeof gw->gw_if.lpv, "%s", "3.3");
  snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", lan_test::kLocalKey);
  set_gw_wsm_stat(GW_ACTIVATED);
  gw->gw_wsm.nc_tp = 6;  // provisioned as a station
  set_gw_ext_stat(EXT_STAT_NORMAL);
  gw->cbs.dp_cmd_cb = echo_as_report;
  DevIf self{};
  snprintf(self.id, sizeof self.id, "%s", lan_test::kDevId);
  self.bind = 1;
  // The string DP the phone's commands set (a distinct value each).
  if (smart_frame_init() != 0 ||
      __gw_lc_bind_device(&self, R"([{"id":1,"mode":"rw","property":{"type":"string","maxlen":64}}])") != 0) {
    state.SkipWithError("DP engine not started");
    return;
  }
  {
    // Flow control would hold the reports after 200 a minute: room for all trips.
    const DpHandle dp = get_dev_dp_cntl(nullptr, 1);
    gw_dev_map_lock();
    dp->limit = 2 * kTrips;
    gw_dev_map_unlock();
  }
  if (lan_pro_cntl_init(0) != 0) {
    state.SkipWithError("channel not started");
    return;
  }
  zubo_test::ChildProcess echo(lan_test::phone_argv(dev, {"echo-server", "--port", std::to_string(kEchoPort)}));
  if (echo.read_line(10000).empty()) {
    state.SkipWithError("echo server not started");
    return;
  }
  lan_test::Phone phone(ph, lan_test::kLocalKey);
  if (!phone.ok(R"({"op":"connect"})")) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double> lan, ref;
  for (auto _ : state) {
    const zubo_test::Json cmd = phone.req(R"({"op":"cmd_rtt","dp":1,"count":)" + std::to_string(kTrips) + "}", 120000);
    if (!cmd || !lan_test::flag(cmd.get(), "ok")) {
      state.SkipWithError(("command round trips failed: " + (cmd ? lan_test::str(cmd.get(), "error") : "")).c_str());
      return;
    }
    const int size = static_cast<int>(lan_test::num(cmd.get(), "size"));
    const zubo_test::Json e = phone.req(R"({"op":"echo","port":)" + std::to_string(kEchoPort) + R"(,"size":)" +
                                            std::to_string(size) + R"(,"count":)" + std::to_string(kTrips) + "}",
                                        120000);
    if (!e || !lan_test::flag(e.get(), "ok")) {
      state.SkipWithError("echo round trips failed");
      return;
    }
    lan = times_of(cmd.get());
    ref = times_of(e.get());
    state.counters["frame_bytes"] = size;
  }
  state.counters["p50_ms"] = pct(lan, 0.5);
  state.counters["p95_ms"] = pct(lan, 0.95);
  state.counters["echo_p50_ms"] = pct(ref, 0.5);
  state.counters["echo_p95_ms"] = pct(ref, 0.95);
  state.counters["p50_ratio"] = pct(ref, 0.5) > 0 ? pct(lan, 0.5) / pct(ref, 0.5) : 0;
  lan_pro_cntl_exit();
}
BENCHMARK(BM_LanCommandToReport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
