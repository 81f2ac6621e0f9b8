#pragma once
// The schedule service of an activated device against the test cloud: the DP
// engine running (schedules arrive as commands from source 2), the work queue for
// the timer log, zone +00:00, and one clock set by the test for the SDK and the
// cloud (whose replies set the SDK's time).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/dp_engine/dp_engine_fixture.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "zubo_base/uni_time.h"
#include "zubo_base/work_queue.h"
#include "zubo_iot_sdk/timer_task.h"

namespace timer_test {

// Monday 2026-12-14 08:30:05 UTC.
inline constexpr uint32_t kMonday0830 = 1797237005;
inline constexpr uint32_t kDay = 86400;

// A schedule as the cloud hands it out.
inline std::string cloud_timer(const std::string& id, const std::string& time, int loops, const std::string& dps,
                               const std::string& date = "") {
  std::string t = R"({"id":")" + id + R"(","time":")" + time + R"(","loops":)" + std::to_string(loops) +
                  R"(,"dps":)" + dps;
  if (!date.empty()) t += R"(,"date":")" + date + "\"";
  return t + "}";
}

struct TimerTest : dp_test::DpEngineTest {
  void SetUp() override {
    DpEngineTest::SetUp();
    uni_time_init();
    ASSERT_EQ(uni_set_time_zone("+00:00"), 0);
    set_clock(kMonday0830 - 3 * kDay);
    ASSERT_EQ(zb_work_queue_init(), 0);
  }

  // Gives the cloud the device's schedules (a JSON array text) and more registry
  // members, and the device's identity to match.
  void start_cloud(const std::string& timers, const std::string& extra = "") {
    ASSERT_TRUE(cloud_->ok(R"({"cmd":"set","clock":)" + std::to_string(uni_time_get_posix()) + "}"));
    ASSERT_TRUE(cloud_->ok(R"({"cmd":"device","device":)" + iot_test::device_json(",\"timers\":" + timers + extra) + "}"));
    iot_test::fill_gw_cntl(cloud_->url());
    ASSERT_EQ(bind(iot_test::kDevId, R"([{"id":1,"mode":"rw","property":{"type":"bool"}},
      {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}}])"),
              0);
  }

  void set_clock(uint32_t t) {
    ASSERT_EQ(uni_time_set_posix(t, TIME_SRC_TM), 0);
    ASSERT_TRUE(cloud_->ok(R"({"cmd":"set","clock":)" + std::to_string(t) + "}"));
  }

  // One check, the commands it posted handled and the timer logs it queued
  // uploaded: the reply to an upload sets the SDK's clock to the cloud's, so one
  // still on its way would turn back a clock the test sets next.
  void check() {
    ASSERT_EQ(timer_task_check_now(), 0);
    drain();
    settle_work_queue();
  }

  static constexpr int kWorkers = 2;  // of the process-wide work queue
  static constexpr std::chrono::seconds kLimit{30};

  // Returns once every job queued on the work queue before has finished: a job
  // per worker, each waiting for the others, all run at once only when no worker
  // is busy with an older one.
  static void settle_work_queue() {
    struct Meeting {
      std::mutex mutex;
      std::condition_variable cv;
      int arrived = 0;
    };
    using Ticket = std::shared_ptr<Meeting>;
    const auto meeting = std::make_shared<Meeting>();
    const WorkFunc attend = [](void* arg) {
      const std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(arg));
      Meeting& m = **ticket;
      std::unique_lock lock(m.mutex);
      ++m.arrived;
      m.cv.notify_all();
      m.cv.wait_for(lock, kLimit, [&] { return m.arrived >= kWorkers; });
    };
    for (int i = 0; i < kWorkers; ++i) {
      auto ticket = std::make_unique<Ticket>(meeting);
      ASSERT_EQ(zb_work_queue_add(attend, ticket.get()), 0);
      ticket.release();  // the job owns it now
    }
    std::unique_lock lock(meeting->mutex);
    ASSERT_TRUE(meeting->cv.wait_for(lock, kLimit, [&] { return meeting->arrived >= kWorkers; }));
  }

  // The schedule commands the application got, as their DP lists.
  static std::vector<std::vector<std::string>> fired() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : cmds()) {
      EXPECT_EQ(c.src, DP_CMD_TIMER);
      out.push_back(c.dps);
    }
    return out;
  }

  // "api offset" of each schedule fetch call since the last look ("timer.count",
  // "timer.get 6"); the timer logs are read with timer_logs.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const zubo_test::Json log = cloud_->take_log();
    for (const cJSON* e : iot_test::api_entries(log.get())) {
      std::string api = iot_test::text_member(e, "api");
      if (api.rfind("zubo.device.", 0) == 0) api = api.substr(12);
      // Timer logs, and the camera's P2P password report before the first MQTT connect.
      if (api == "timer.log.upload" || api == "ipc.password.update") continue;
      const cJSON* body = cJSON_GetObjectItemCaseSensitive(e, "body");
      const std::string offset = iot_test::text_member(body, "offset");
      out.push_back(offset.empty() ? api : api + " " + offset);
    }
    return out;
  }

  // The stored copy, or null when absent.
  static zubo_test::Json stored() {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    if (wd_common_read(TIMER_TASK_DB_KEY, &data, &len) != 0) return nullptr;
    zubo_test::Json root(cJSON_Parse(reinterpret_cast<const char*>(data)));
    wd_common_free(data);
    return root;
  }

  static std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    const zubo_test::Json root = stored();
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(root.get(), "arr")) {
      ids.push_back(iot_test::text_member(e, "id"));
    }
    return ids;
  }

  // The timer logs the cloud received, without their "t".
  std::vector<std::string> timer_logs() {
    const zubo_test::Json dev = cloud_->command(R"({"cmd":"get_device","dev_id":")" + std::string(iot_test::kDevId) + "\"}");
    const cJSON* uploads = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(dev.get(), "device"), "uploads");
    std::vector<std::string> out;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(uploads, "timer_log")) {
      char* p = cJSON_PrintUnformatted(e);
      out.emplace_back(p);
      cJSON_free(p);
    }
    return out;
  }

  static void write_stored(const std::string& text) {
    ASSERT_EQ(wd_common_write(TIMER_TASK_DB_KEY, reinterpret_cast<const uint8_t*>(text.c_str()),
                              static_cast<uint32_t>(text.size() + 1)),
              0);
  }
};

}  // namespace timer_test
