// One event notification of a 150 KB picture (encryption, HTTPS PUT to the test
// cloud's storage stub, the event message on DP 185 acknowledged by mosquitto)
// beside curl's PUT of the same bytes to the same stub plus a QoS-1 mosquitto_pub
// of a message of the same size through the same broker, in the same run.
// Target: the notification within 1.5x of the reference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/ipc_notify/notify_fixture.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_ipc_sdk/zubo_ipc_notify.h"

namespace {

constexpr int kIterations = 40;  // well inside the DP engine's report window

struct World : notify_test::NotifyTest {
  std::string pic = notify_test::picture(150 * 1024, 11);
  std::string curl;  // the reference's two commands
  std::string pub;
  bool ready = false;

  void TestBody() override {}

  World() {
    SetUp();
    if (HasFatalFailure()) return;
    const oss_test::Provider p = use("s3");
    uni_log_set_level(LOG_LEVEL_ERR);
    // The first one fetches the configuration and the storage host's CA.
    if (notify() != 0 || next_report().dp != 185) return;
    const std::string dir = cloud_->ca_file().substr(0, cloud_->ca_file().rfind('/'));
    const std::string file = dir + "/bench_picture.jpg";
    std::ofstream(file, std::ios::binary) << pic;
    const std::string message(600, 'm');  // about the size of the event message's frame
    curl = "curl -s -o /dev/null --cacert " + dir + "/storage1/ca.pem --resolve " + p.host +
           ":443:127.0.0.1 -H 'Content-Type: image/jpeg' -H 'Expect:' -T " + file + " https://" + p.host +
           "/detect/dev01/curl.jpg";
    pub = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(MQC_PLAIN_PORT) + " -u cloud -P " +
          zubo_test::kCloudPwd + " -q 1 -t bench/notify -m " + message;
    ready = true;
  }

  int notify() {
    return zubo_ipc_notify_with_event(pic.data(), static_cast<int>(pic.size()), NOTIFICATION_CONTENT_JPEG,
                                      IPC_EVENT_HUMAN);
  }
};

World* g_world = nullptr;

// The peers end with the process; the device's threads are left running to the end.
void stop_peers() {
  g_world->cloud_sub.reset();
  g_world->broker.reset();
  g_world->cloud_.reset();
}

World& world() {
  if (g_world == nullptr) {
    g_world = new World;
    std::atexit(stop_peers);
  }
  return *g_world;
}

void BM_EventNotification(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("device, cloud or broker not ready");
    return;
  }
  for (auto _ : state) {
    if (w.notify() != 0) {
      state.SkipWithError("notification failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.pic.size()));
}
BENCHMARK(BM_EventNotification)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);

// Argument 0: the reference (curl, then mosquitto_pub); 1 and 2: each alone.
void BM_CurlPutAndMosquittoPub(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("device, cloud or broker not ready");
    return;
  }
  const std::string cmd = state.range(0) == 0 ? w.curl + " && " + w.pub : state.range(0) == 1 ? w.curl : w.pub;
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("reference failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.pic.size()));
}
BENCHMARK(BM_CurlPutAndMosquittoPub)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace
