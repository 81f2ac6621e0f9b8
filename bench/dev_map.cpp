// Device records and the device map against plain cJSON and standard containers:
// binding a 254-DP schema beside cJSON_Parse of its text (target within 3x); gw_ai
// serialize plus deserialize beside a cJSON parse and print of the same text (within
// 2x); get_dev_dp_cntl beside a std::unordered_map lookup under a mutex (within 3x).
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zubo_adapter/mem_pool.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_dev_map.h"
#include "zubo_iot_sdk/ws_db_serial.h"

namespace {

using Clock = std::chrono::steady_clock;

double nanos_since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

// Counters are per-iteration means in nanoseconds, and the ratio uses the totals, e.g. 3000 ns
// ours against 1000 ns reference gives 3.0.
void report(benchmark::State& state, const char* ours, double ours_ns, const char* ref, double ref_ns,
            const char* target) {
  const auto n = static_cast<double>(state.iterations());
  state.counters[ours] = ours_ns / n;
  state.counters[ref] = ref_ns / n;
  state.counters["ratio"] = ours_ns / ref_ns;
  state.SetLabel(target);
}

void map_setup() {
  GwCntl* gw = get_gw_cntl();
  // Returns early once the map exists, so the second benchmark reuses the mutexes and map made by
  // the first rather than creating them again.
  if (gw->dev_map != nullptr) return;
  CreateMutexAndInit(&gw->mutex);
  CreateMutexAndInit(&gw->dev_mutex);
  gw->dev_map = hashmap_create(GW_DEV_MAP_BUCKETS, nullptr, nullptr);
}

// A schema of n DPs of every property type, as the cloud sends it.
std::string schema_text(int n) {
  // DP i+1 takes property type i % 5, so n = 254 cycles the five types about 51 times each; n = 2
  // gives DP 1 bool and DP 2 value.
  static const char* props[] = {R"({"type":"bool"})", R"({"type":"value","min":0,"max":1000,"scale":0,"step":1})",
                                R"({"type":"string","maxlen":255})", R"({"type":"enum","range":["0","1","2","3"]})",
                                R"({"type":"bitmap","label":["a","b"],"maxlen":2})"};
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    s += i ? "," : "";
    s += R"({"mode":"rw","property":)" + std::string(props[i % 5]) + R"(,"id":)" + std::to_string(i + 1) +
         R"(,"type":"obj"})";
  }
  return s + "]";
}

DevIf device(const char* id) {
  DevIf d{};
  std::strcpy(d.id, id);
  std::strcpy(d.s_id, "000003abcd");
  return d;
}

void BM_Bind254DpSchema(benchmark::State& state) {
  map_setup();
  const std::string text = schema_text(254);
  const DevIf d = device("6c1234567890abcdefgh");
  double ours = 0, ref = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Only the bind is timed; the unbind and __tmm_dev_delete that follow sit outside both timed
    // spans, so each iteration binds the same id anew.
    benchmark::DoNotOptimize(__gw_lc_bind_device(&d, text.c_str()));
    ours += nanos_since(t0);
    gw_lc_unbind_device(d.id);
    __tmm_dev_delete(nullptr);
    t0 = Clock::now();
    cJSON* root = cJSON_Parse(text.c_str());
    benchmark::DoNotOptimize(root);
    cJSON_Delete(root);
    ref += nanos_since(t0);
  }
  report(state, "bind_ns", ours, "cjson_parse_ns", ref, "target ratio <= 3");
}

template <size_t N>
DbFieldDesc text(const char* name, char (&a)[N]) {
  return {name, DB_STR, a, N};
}

void BM_GwAiRoundTrip(benchmark::State& state) {
  GwAi ai{};
  std::strcpy(ai.key, "0123456789abcdef");
  std::strcpy(ai.lckey, "fedcba9876543210");
  std::strcpy(ai.h_url, "http://a1.zubo-cloud.example/d.json");
  std::strcpy(ai.hs_url, "https://a1.zubo-cloud.example/d.json");
  std::strcpy(ai.hs_psk, "https://a1-psk.zubo-cloud.example/d.json");
  std::strcpy(ai.mqm_url, "m1.zubo-cloud.example:1883");
  std::strcpy(ai.mqs_url, "m1.zubo-cloud.example:8883");
  std::strcpy(ai.mq_url, "m1.zubo-cloud.example:1883");
  std::strcpy(ai.time_z, "+01:00");
  std::strcpy(ai.s_time_z, "[[1711846800,1729990800],[1743296400,1761440400]]");
  // Twelve descriptors, matching the count 12 passed to both serialize and deserialize; wx_app_id
  // and wx_uuid stay empty from the zero initialisation of ai.
  DbFieldDesc tbl[] = {text("key", ai.key),         text("lckey", ai.lckey),         text("h_url", ai.h_url),
                       text("hs_url", ai.hs_url),   text("hs_psk", ai.hs_psk),       text("mqm_url", ai.mqm_url),
                       text("mqs_url", ai.mqs_url), text("mq_url", ai.mq_url),       text("time_z", ai.time_z),
                       text("s_time_z", ai.s_time_z), text("wx_app_id", ai.wx_app_id), text("wx_uuid", ai.wx_uuid)};
  double ours = 0, ref = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    char* out = nullptr;
    uint32_t len = 0;
    // The serialized text is also the reference's input, so both sides handle the same bytes; it
    // is freed only after the reference finishes.
    __zb_serialize(tbl, 12, &out, &len);
    benchmark::DoNotOptimize(__zb_deserialize(out, tbl, 12));
    ours += nanos_since(t0);
    t0 = Clock::now();
    cJSON* root = cJSON_Parse(out);
    char* printed = cJSON_PrintUnformatted(root);
    benchmark::DoNotOptimize(printed);
    cJSON_free(printed);
    cJSON_Delete(root);
    ref += nanos_since(t0);
    Free(out);
  }
  report(state, "ser_deser_ns", ours, "cjson_parse_print_ns", ref, "target ratio <= 2");
}

void BM_DpLookup(benchmark::State& state) {
  map_setup();
  const char* ids[] = {"6c1234567890abcdefgh", "6c0000000000000sub01", "6c0000000000000sub02"};
  std::unordered_map<std::string, DevCntl*> reference;
  std::mutex ref_mutex;
  // Each of the three devices is bound with a 20-DP schema, and the reference map holds the same
  // DevCntl pointers, read under the map lock.
  for (const char* id : ids) {
    const DevIf d = device(id);
    __gw_lc_bind_device(&d, schema_text(20).c_str());
    gw_dev_map_lock();
    reference[id] = get_dev_cntl_nolock(id);
    gw_dev_map_unlock();
  }
  double ours = 0, ref = 0;
  int i = 0;
  for (auto _ : state) {
    // Ids cycle mod 3 and DP ids mod 20, so 60 combinations recur: i = 0 gives the first id with
    // DP 1, i = 21 the first id with DP 2.
    const char* id = ids[i % 3];
    const auto dpid = static_cast<uint8_t>(1 + i++ % 20);
    auto t0 = Clock::now();
    {
      // The handle lives only in this block, so its destructor runs inside the timed span.
      const DpHandle dp = get_dev_dp_cntl(id, dpid);
      benchmark::DoNotOptimize(dp.get());
    }
    ours += nanos_since(t0);
    t0 = Clock::now();
    {
      // The lock_guard is scoped likewise, so the reference pays for both lock and unlock.
      std::lock_guard lock(ref_mutex);
      benchmark::DoNotOptimize(reference.find(id)->second);
    }
    ref += nanos_since(t0);
  }
  report(state, "get_dev_dp_cntl_ns", ours, "unordered_map_ns", ref, "target ratio <= 3");
}

BENCHMARK(BM_Bind254DpSchema)->Iterations(300);
BENCHMARK(BM_GwAiRoundTrip)->Iterations(20000);
BENCHMARK(BM_DpLookup)->Iterations(200000);

}  // namespace
