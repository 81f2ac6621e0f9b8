// Power-on to the MQTT CONNACK of the device core through the IoT API facade, in
// a network namespace with the test cloud and mosquitto (TLS on 8883):
// - restart of an activated device beside a bare mosquitto_sub TLS connect with
//   the same credentials (target: 2x the reference + 1 s, the poll included);
// - a fresh device given its token, bootstrap and activation included (target:
//   the restart's reference + 1.5 s, the 1 s scheduled start included).
// Each figure is the time from the fork of the device process to its line of
// the connected session.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/iot_active/device_harness.h"
#include "zubo_iot_sdk/frame_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

iot_test::DeviceWorld& world() {
  static iot_test::DeviceWorld w;
  return w;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A TLS connect, CONNECT and SUBSCRIBE by mosquitto_sub, exiting at the SUBACK.
double reference_connect() {
  char pw[17];
  frame_md5_mid_hex({iot_test::kSecKey}, pw);
  const std::string cmd = "mosquitto_sub -h localhost -p 8883 --cafile " + world().dir() + "/ca.pem -u " +
                          iot_test::kDevId + " -P " + pw + " -i ref-" + iot_test::kDevId + " -t ref -E -q 1";
  const auto start = Clock::now();
  const int rc = system(cmd.c_str());
  const double s = seconds_since(start);
  return rc == 0 ? s : -1;
}

double power_on_to_connack(const iot_test::PowerOnArgs& args) {
  const auto start = Clock::now();
  auto dev = world().power_on(args);
  if (!dev->wait_line("nw 11", 30000)) return -1;
  const double s = seconds_since(start);
  dev->stop();
  return s;
}

// Times power-ons with args beside the reference connect, one of each per
// iteration; wipe_each: the store is removed before each. The target is factor x
// the reference + slack.
void against_reference(benchmark::State& state, const iot_test::PowerOnArgs& args, bool wipe_each, double slack,
                       double factor) {
  double total = 0, ref_total = 0;
  int n = 0;
  for (auto _ : state) {
    if (wipe_each) world().wipe_store();
    const double d = power_on_to_connack(args);
    const double r = reference_connect();
    if (d < 0 || r < 0) {
      state.SkipWithError("no CONNACK");
      return;
    }
    total += d;
    ref_total += r;
    ++n;
    state.SetIterationTime(d);
  }
  const double mean = total / n;
  const double ref = ref_total / n;
  state.counters["device_s"] = mean;
  state.counters["reference_s"] = ref;
  state.counters["target_s"] = factor * ref + slack;
  state.counters["within_target"] = mean <= factor * ref + slack ? 1 : 0;
}

void BM_RestartToConnack(benchmark::State& state) {
  if (!world().ready()) {
    state.SkipWithError("no namespace, cloud or broker");
    return;
  }
  world().wipe_store();
  iot_test::PowerOnArgs first;
  first.token = iot_test::kTokenText;
  if (power_on_to_connack(first) < 0) {
    state.SkipWithError("the device did not activate");
    return;
  }
  against_reference(state, {}, false, 1.0, 2.0);
}
BENCHMARK(BM_RestartToConnack)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TokenToConnack(benchmark::State& state) {
  if (!world().ready()) {
    state.SkipWithError("no namespace, cloud or broker");
    return;
  }
  iot_test::PowerOnArgs args;
  args.token = iot_test::kTokenText;
  against_reference(state, args, true, 1.5, 1.0);
}
BENCHMARK(BM_TokenToConnack)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
