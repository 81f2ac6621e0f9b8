// LAN channel round trip between two network namespaces joined by veth: tools/phone
// sends a DP command (type 7, LAN codec under the local key) and times the DP report
// (type 8) that follows; the DP engine's stand-in reports the command's DPs back at
// once. Beside it, in the same run, a plain TCP echo of frames of the same size
// between the same namespaces (tools/phone's echo server and echo mode). p50 and
// p95 of 500 each; target: p50 within 3x of the echo.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/iot_doubles/smart_frame_double.h"
#include "tests/lan_ctl/phone_driver.h"
#include "tests/support/netns.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/sys_timer.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/share_data.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace {

constexpr int kTrips = 500;
constexpr int kEchoPort = 7070;

// The DP engine's part: the command's DPs as a report record for the LAN.
void echo_as_report(const cJSON* data) {
  const cJSON* dps = cJSON_GetObjectItem(data, "dps");
  char* dps_text = cJSON_PrintUnformatted(dps);
  const std::string text = std::string(R"({"devId":")") + lan_test::kDevId + R"(","dps":)" + dps_text + "}";
  cJSON_free(dps_text);
  std::vector<uint8_t> rec(sizeof(DpReportMsg) + text.size() + 1);
  const DpReportMsg head{1, static_cast<uint32_t>(text.size())};
  memcpy(rec.data(), &head, sizeof head);
  memcpy(rec.data() + sizeof head, text.c_str(), text.size() + 1);
  ShareData* sd = CreateShareData(rec.data(), static_cast<uint32_t>(rec.size()), 1, 1);
  if (sd != nullptr && lan_dp_sata_report(sd) != 0) ShareDataRelease(sd);
}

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
  system_timer_init();
  cmmod_init();
  GwCntl* gw = get_gw_cntl();
  CreateMutexAndInit(&gw->mutex);
  snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", lan_test::kDevId);
  snprintf(gw->gw_if.lpv, sizeof gw->gw_if.lpv, "%s", "3.3");
  snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", lan_test::kLocalKey);
  set_gw_wsm_stat(GW_ACTIVATED);
  set_gw_ext_stat(EXT_STAT_NORMAL);
  iot_double::set_dev_cmd_hook(echo_as_report);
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
    const zubo_test::Json cmd = phone.req(R"({"op":"cmd_rtt","count":)" + std::to_string(kTrips) + "}", 120000);
    if (!cmd || !lan_test::flag(cmd.get(), "ok")) {
      state.SkipWithError("command round trips failed");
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
