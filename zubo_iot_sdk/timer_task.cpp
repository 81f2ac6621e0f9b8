// Cloud schedules.
#include "zubo_iot_sdk/timer_task.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/log_seq.h"
#include "zubo_base/uni_time.h"
#include "zubo_base/work_queue.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_middleware/httpc/http_inf.h"
#include "zubo_base/json_owned.h"

namespace {

// Schedules are fetched kPageSize at a time.
constexpr int kPageSize = 6;
// The counter is raised once per check, and a fetch happens when its old value is 99 or more.
// After kCntRetry (60) the checks with old values 60..98 pass without a fetch, and the 40th check
// fetches.
constexpr int kCntFetch = 99;        // a fetch once the counter is above
constexpr int kCntAfterUpdate = 98;  // protocol 13: the second check fetches
constexpr int kCntRetry = 60;        // 40 checks (10 minutes) to the next try
constexpr uint32_t kMaxCatchUpMinutes = 10;

// Shared state of the schedule engine. items is capped at TIMER_TASK_MAX; force asks for a fetch
// at the next check while online; last_fetch is the cloud's lastFetchTime for the list now held.
struct TimerCntl {
  bool inited = false;
  std::vector<timer_task_item> items;
  std::atomic<bool> force{false};
  std::atomic<int> cnt{0};
  int last_fetch = 0;
  // Counted in minutes since the epoch.
  uint32_t last_minute = 0;  // 0: no check yet
  TimerMsg* tm = nullptr;
  LogSeq* seq = nullptr;
  // Checks run so far, for the test seam.
  std::mutex check_mutex;
  std::condition_variable check_cv;
  bool check_running = false;
  uint32_t checks = 0;
};

// Never destroyed: the message, timer and worker threads outlive static destruction.
TimerCntl& tc() {
  // Allocated on first use.
  static auto* cntl = new TimerCntl;
  return *cntl;
}

std::string print_compact(const cJSON* item) {
  char* p = cJSON_PrintUnformatted(item);
  // If printing fails, the result is an empty string.
  std::string s = p != nullptr ? p : "";
  cJSON_free(p);
  return s;
}

bool whole_number(const cJSON* item, int min, int max, int* out) {
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  // Only whole numbers within [min, max] pass. For example 3.5, or 128 against 0..127, is
  // rejected, and NaN fails the range comparison.
  if (!(v >= min && v <= max) || static_cast<double>(static_cast<int>(v)) != v) return false;
  *out = static_cast<int>(v);
  return true;
}

bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Years run from 1970 to 2105. February 29 passes only in leap years, so 2000 passes and 2100
  // fails.
  if (y < 1970 || y > 2105 || m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Needs exactly n characters, all digits, so "2024011" or "2024-1-1" fails for n = 8.
bool all_digits(const char* s, size_t n) { return strlen(s) == n && strspn(s, "0123456789") == n; }

// "HH:MM".
bool parse_time(const cJSON* item, timer_task_item* t) {
  if (!cJSON_IsString(item)) return false;
  const char* s = item->valuestring;
  // Needs exactly two digits on each side of the colon, so "7:05" fails.
  if (strlen(s) != 5 || s[2] != ':' || strspn(s, "0123456789") != 2 || strspn(s + 3, "0123456789") != 2) return false;
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return false;
  t->hour = static_cast<uint8_t>(h);
  t->minute = static_cast<uint8_t>(m);
  return true;
}

// "YYYYMMDD".
bool parse_date(const cJSON* item, timer_task_item* t) {
  if (!cJSON_IsString(item) || !all_digits(item->valuestring, 8)) return false;
  int y = 0, m = 0, d = 0;
  // all_digits has already been checked, so sscanf splits the fixed widths. For example "20240229"
  // gives 2024, 2, 29, which is valid because 2024 is a leap year.
  if (sscanf(item->valuestring, "%4d%2d%2d", &y, &m, &d) != 3 || !valid_date(y, m, d)) return false;
  t->year = static_cast<uint16_t>(y);
  t->month = static_cast<uint8_t>(m);
  t->day = static_cast<uint8_t>(d);
  return true;
}

// The "dps" object as compact text.
bool take_dps(const cJSON* item, timer_task_item* t) {
  if (!cJSON_IsObject(item)) return false;
  // The object is kept as re-printed compact text. Only a print failure leaves it empty.
  t->dps = print_compact(item);
  return !t->dps.empty();
}

bool take_id(const cJSON* item, timer_task_item* t) {
  // An empty id is rejected.
  if (!cJSON_IsString(item) || item->valuestring[0] == '\0') return false;
  t->id = item->valuestring;
  return true;
}

}  // namespace

// In the cloud form, loops is a weekday mask 0..127. A value of 0 means a one-shot schedule, which
// must then have a valid "date".
bool timer_item_from_cloud(const cJSON* e, timer_task_item* t) {
  int loops = 0;
  if (!parse_time(cJSON_GetObjectItem(e, "time"), t) || !whole_number(cJSON_GetObjectItem(e, "loops"), 0, 127, &loops) ||
      !take_dps(cJSON_GetObjectItem(e, "dps"), t) || !take_id(cJSON_GetObjectItem(e, "id"), t)) {
    return false;
  }
  // weeks holds loops even when it is 0.
  t->loop = loops != 0;
  t->weeks = static_cast<uint8_t>(loops);
  return t->loop || parse_date(cJSON_GetObjectItem(e, "date"), t);
}

// Reads the form written by timer_item_to_store: y doubles as the weekday mask when loop is 1, and
// dps holds JSON text that is parsed again here.
bool timer_item_from_store(const cJSON* e, timer_task_item* t) {
  int hour = 0, min = 0, loop = 0, y = 0, m = 0, d = 0;
  if (!whole_number(cJSON_GetObjectItem(e, "hour"), 0, 23, &hour) ||
      !whole_number(cJSON_GetObjectItem(e, "min"), 0, 59, &min) ||
      !whole_number(cJSON_GetObjectItem(e, "loop"), 0, 1, &loop) ||
      !whole_number(cJSON_GetObjectItem(e, "y"), 0, 9999, &y) || !whole_number(cJSON_GetObjectItem(e, "m"), 0, 12, &m) ||
      !whole_number(cJSON_GetObjectItem(e, "d"), 0, 31, &d) || !take_id(cJSON_GetObjectItem(e, "id"), t)) {
    return false;
  }
  const cJSON* dps = cJSON_GetObjectItem(e, "dps");
  if (!cJSON_IsString(dps)) return false;
  const Json parsed(cJSON_Parse(dps->valuestring));
  if (!take_dps(parsed.get(), t)) return false;
  t->hour = static_cast<uint8_t>(hour);
  t->minute = static_cast<uint8_t>(min);
  t->loop = loop == 1;
  if (t->loop) {
    // A stored repeating schedule must have a mask of 1..127; m and d are not checked against a
    // date.
    if (y < 1 || y > 127) return false;
    t->weeks = static_cast<uint8_t>(y);
    return true;
  }
  if (!valid_date(y, m, d)) return false;
  t->year = static_cast<uint16_t>(y);
  t->month = static_cast<uint8_t>(m);
  t->day = static_cast<uint8_t>(d);
  return true;
}

// fired_minute is not stored, so after a reload a repeating schedule can fire again in a minute it
// already fired in.
cJSON* timer_item_to_store(const timer_task_item& t) {
  cJSON* e = cJSON_CreateObject();
  if (e == nullptr) return nullptr;
  cJSON_AddNumberToObject(e, "hour", t.hour);
  cJSON_AddNumberToObject(e, "min", t.minute);
  cJSON_AddNumberToObject(e, "loop", t.loop ? 1 : 0);
  // For example a repeating schedule with weeks 65 is stored as y 65, m 0, d 0.
  cJSON_AddNumberToObject(e, "y", t.loop ? t.weeks : t.year);
  cJSON_AddNumberToObject(e, "m", t.loop ? 0 : t.month);
  cJSON_AddNumberToObject(e, "d", t.loop ? 0 : t.day);
  cJSON_AddStringToObject(e, "dps", t.dps.c_str());
  cJSON_AddStringToObject(e, "id", t.id.c_str());
  return e;
}

namespace {

// Once TIMER_TASK_MAX items are held, the item is not added.
int __add_task_to_arr(timer_task_item t) {
  TimerCntl& c = tc();
  if (static_cast<int>(c.items.size()) >= TIMER_TASK_MAX) {
    PR_ERR("some error occur %d %d ", static_cast<int>(c.items.size()), TIMER_TASK_MAX);
    return UNI_COM_ERROR;
  }
  c.items.push_back(std::move(t));
  PR_DEBUG("add timer to idx:%d", static_cast<int>(c.items.size()) - 1);
  return UNI_OK;
}

// Clearing last_fetch means that if loading pages fails, the next count query carries 0 and the
// stamp it gets back is compared against 0.
void __reset_timer_task(bool write_disk) {
  PR_DEBUG("reset local timer task. write_disk:%d", write_disk);
  tc().items.clear();
  tc().last_fetch = 0;
}

// Writes the whole list, with lastFetchTime and cnt, as one text under TIMER_TASK_DB_KEY, with its
// NUL counted in the length. If building the text fails, nothing is written and the previous
// record stays.
void __save_time_task_to_disk() {
  TimerCntl& c = tc();
  const Json root(cJSON_CreateObject());
  if (!root) {
    PR_ERR("create cjson fail");
    return;
  }
  cJSON_AddNumberToObject(root.get(), "lastFetchTime", c.last_fetch);
  cJSON_AddNumberToObject(root.get(), "cnt", static_cast<double>(c.items.size()));
  if (!c.items.empty()) {
    cJSON* arr = cJSON_AddArrayToObject(root.get(), "arr");
    for (const timer_task_item& t : c.items) {
      cJSON* e = timer_item_to_store(t);
      if (arr == nullptr || e == nullptr) {
        cJSON_Delete(e);
        PR_ERR("create cjson fail");
        return;
      }
      cJSON_AddItemToArray(arr, e);
    }
  }
  const std::string text = print_compact(root.get());
  PR_DEBUG("TIMER:%s", text.c_str());
  const int ret = wd_common_write(TIMER_TASK_DB_KEY, reinterpret_cast<const uint8_t*>(text.c_str()),
                                  static_cast<uint32_t>(text.size() + 1));
  if (ret != UNI_OK) PR_ERR("wd_common_write err:%d", ret);
}

// Saved at once, so a one-shot schedule that has fired is also gone after a restart.
void __delete_task_from_arr(size_t idx) {
  TimerCntl& c = tc();
  c.items.erase(c.items.begin() + static_cast<std::ptrdiff_t>(idx));
  PR_DEBUG("Delete Timer Task. cnt:%d", static_cast<int>(c.items.size()));
  __save_time_task_to_disk();
}

// Runs once at init. cnt is only range-checked; the entries come from "arr", and invalid ones are
// skipped.
void __load_timer_task_from_disk() {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  if (wd_common_read(TIMER_TASK_DB_KEY, &data, &len) != UNI_OK) {
    PR_DEBUG("no timer task in local db");
    return;
  }
  // strnlen keeps the text within len even if the stored bytes lack a NUL.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), len));
  wd_common_free(data);
  const Json root(cJSON_Parse(text.c_str()));
  if (!root) {
    PR_ERR("json parse fail.%s", text.c_str());
    return;
  }
  int cnt = 0;
  if (!whole_number(cJSON_GetObjectItem(root.get(), "cnt"), 0, TIMER_TASK_MAX, &cnt)) {
    PR_ERR("get cnt info error");
    return;
  }
  const cJSON* lft = cJSON_GetObjectItem(root.get(), "lastFetchTime");
  if (cJSON_IsNumber(lft)) tc().last_fetch = static_cast<int>(lft->valuedouble);
  const cJSON* arr = cJSON_GetObjectItem(root.get(), "arr");
  for (const cJSON* e = cJSON_IsArray(arr) ? arr->child : nullptr; e != nullptr; e = e->next) {
    timer_task_item t;
    if (!timer_item_from_store(e, &t)) {
      PR_ERR("stored timer invalid: skipped");
      continue;
    }
    __add_task_to_arr(std::move(t));
  }
}

// Drops any forced fetch and sets the counter so the next fetch comes 40 checks later.
void retry_later() {
  tc().force.store(false);
  tc().cnt.store(kCntRetry);
}

// Records the cloud's stamp and saves it with the list. The counter restarts at 0, so the next
// periodic fetch comes at the 100th check.
void fetched(int last_fetch) {
  tc().last_fetch = last_fetch;
  __save_time_task_to_disk();
  tc().force.store(false);
  tc().cnt.store(0);
}

// One page of schedules; false when the update has to stop.
bool load_page(int offset, int count) {
  PR_DEBUG("update timer content: %d - %d", offset, kPageSize);
  cJSON* raw = nullptr;
  // Always asks for kPageSize items. Only the first n are read, where n is the rest of count; for
  // example count 14 gives offsets 0, 6 and 12, and the last page reads 2.
  const int ret = http_gw_get_timer(offset, kPageSize, &raw);
  const Json page(raw);
  if (ret != UNI_OK) {
    PR_ERR("get timer content fail %d", ret);
    return false;
  }
  const cJSON* timers = cJSON_GetObjectItem(page.get(), "timers");
  const int n = std::min(kPageSize, count - offset);
  for (int i = 0; i < n; ++i) {
    const cJSON* e = cJSON_IsArray(timers) ? cJSON_GetArrayItem(timers, i) : nullptr;
    // A missing element stops the whole update, while an invalid one is only skipped.
    if (e == nullptr) {
      PR_ERR("Get Timer Item Fails %d %d \r\n", offset, i);
      return false;
    }
    timer_task_item t;
    if (!timer_item_from_cloud(e, &t)) {
      PR_ERR("timer %d invalid: skipped", offset + i);
      continue;
    }
    __add_task_to_arr(std::move(t));
  }
  return true;
}

void __update_time_task_from_cloud() {
  // Nothing changes before activation. force and the counter are left as they are, so a later
  // online check tries again.
  if (get_gw_wsm_stat() < GW_ACTIVATED) {
    PR_NOTICE("not registered. skip:%d", get_gw_wsm_stat());
    return;
  }
  TimerCntl& c = tc();
  cJSON* raw = nullptr;
  int ret = http_gw_get_timer_cnt(c.last_fetch, &raw);
  const Json res(raw);
  if (ret != UNI_OK) {
    PR_ERR("get timer cnt fail");
    retry_later();
    return;
  }
  const cJSON* lft = cJSON_GetObjectItem(res.get(), "lastFetchTime");
  if (!cJSON_IsNumber(lft)) {
    PR_ERR("get timer cnt NO lastFetchTime ");
    retry_later();
    return;
  }
  const int last_fetch = static_cast<int>(lft->valuedouble);
  // The stamp is unchanged, so the held list is kept and the counter restarts.
  if (last_fetch == c.last_fetch) {
    PR_DEBUG("timer query time equal. skip:%d", last_fetch);
    c.force.store(false);
    c.cnt.store(0);
    return;
  }
  PR_DEBUG("timer query time NOT equal %d %d begin update", last_fetch, c.last_fetch);
  int count = 0;
  const cJSON* cnt = cJSON_GetObjectItem(res.get(), "count");
  if (!cJSON_IsNumber(cnt)) {
    PR_ERR("get timer cnt NO count ");
    retry_later();
    return;
  }
  if (!whole_number(cnt, 0, TIMER_TASK_MAX, &count)) {
    PR_ERR("timer cnt %d > MAX %d", cnt->valueint, TIMER_TASK_MAX);
    retry_later();
    return;
  }
  // A schedule fetched again keeps the minute it last fired in.
  std::vector<std::pair<std::string, uint32_t>> fired;
  // Copies the fired minutes so a repeating schedule fetched again does not fire twice in the same
  // minute.
  for (const timer_task_item& t : c.items) {
    if (t.fired_minute != 0) fired.emplace_back(t.id, t.fired_minute);
  }
  // The old list is dropped before the pages load. If a page fails, the partial list stays in
  // memory and is not saved.
  __reset_timer_task(false);
  bool ok = true;
  for (int offset = 0; ok && offset < count; offset += kPageSize) ok = load_page(offset, count);
  for (timer_task_item& t : c.items) {
    for (const auto& [id, minute] : fired) {
      if (t.id == id) t.fired_minute = minute;
    }
  }
  // last_fetch is still 0 from the reset, so the retry fetches again.
  if (!ok) {
    retry_later();
    return;
  }
  fetched(last_fetch);
}

// Runs on the work queue, takes ownership of the text and frees it.
void __upload_timer_log(void* arg) {
  auto* text = static_cast<char*>(arg);
  PR_DEBUG("upload timer log:%s", text);
  const int ret = http_upload_timer_log(text);
  if (ret != UNI_OK) PR_ERR("upload timer log fail %d", ret);
  Free(text);
}

// Builds {"dps": ...}. Unless an upgrade is running, it also adds "id" and "time" and queues the
// same text as the schedule log.
void __execute_timer_task(const timer_task_item& t) {
  if (t.dps.empty()) {
    PR_ERR("pTimer->dps_info is NULL");
    return;
  }
  PR_DEBUG("execute timer task: %s", t.dps.c_str());
  Json cmd(cJSON_CreateObject());
  cJSON* dps = cJSON_Parse(t.dps.c_str());
  if (!cmd || dps == nullptr) {
    cJSON_Delete(dps);
    PR_ERR("execute timer fails %d", UNI_MALLOC_FAILED);
    return;
  }
  cJSON_AddItemToObject(cmd.get(), "dps", dps);
  if (get_gw_ext_stat() == EXT_STAT_UPGRADING) {
    PR_NOTICE("gateway at upgrade status. skip upload timer log");
  } else {
    cJSON_AddStringToObject(cmd.get(), "id", t.id.c_str());
    cJSON_AddNumberToObject(cmd.get(), "time", uni_time_get_sum_posix());
    const std::string text = print_compact(cmd.get());
    // The log needs its own copy, because the work queue runs later and cmd goes to the DP engine.
    char* copy = static_cast<char*>(Malloc(static_cast<int>(text.size() + 1)));
    if (copy != nullptr) {
      memcpy(copy, text.c_str(), text.size() + 1);
      if (zb_work_queue_add(__upload_timer_log, copy) != UNI_OK) {
        PR_ERR("timer log not queued");
        Free(copy);
      }
    }
  }
  // On success the DP engine takes the tree over. On failure the Json wrapper still frees it.
  const int ret = send_gw_dev_cmd(DP_CMD_TIMER, cmd.get());
  if (ret != UNI_OK) {
    PR_ERR("execute timer fails %d", ret);
    return;
  }
  cmd.release();  // the DP engine owns it now
}

// The minutes a check covers: every one since the last check, up to
// kMaxCatchUpMinutes back; only the current one after a larger jump or a step back.
std::vector<uint32_t> minutes_to_check(uint32_t now_min) {
  const uint32_t last = tc().last_minute;
  // The last minute is updated here, before the due schedules run.
  tc().last_minute = now_min;
  if (last == 0 || now_min <= last || now_min - last > kMaxCatchUpMinutes) return {now_min};
  std::vector<uint32_t> out;
  for (uint32_t m = last + 1; m <= now_min; ++m) out.push_back(m);
  return out;
}

void run_due(uint32_t minute) {
  UniTm tm{};
  // The schedule's hour and minute are compared against the fields uni_gmtime gives for minute *
  // 60 seconds.
  if (uni_gmtime(minute * 60, &tm) != UNI_OK) {
    PR_ERR("get timer err");
    return;
  }
  auto& items = tc().items;
  for (size_t i = 0; i < items.size();) {
    timer_task_item& t = items[i];
    if (t.hour != tm.tm_hour || t.minute != tm.tm_min) {
      ++i;
      continue;
    }
    if (t.loop) {
      // Tests bit (6 - tm_wday) of the mask: tm_wday 0 tests 0x40 and 6 tests 0x01. fired_minute
      // keeps a schedule from firing twice for one minute.
      if ((t.weeks & (1u << (6 - tm.tm_wday))) != 0 && t.fired_minute != minute) {
        PR_NOTICE("loop timer trigger %d %d:%d. %s", t.weeks, t.hour, t.minute, t.dps.c_str());
        t.fired_minute = minute;
        __execute_timer_task(t);
      }
      ++i;
    } else if (t.year == tm.tm_year + 1900 && t.month == tm.tm_mon + 1 && t.day == tm.tm_mday) {
      PR_NOTICE("single timer trigger %d-%d-%d %d:%d. %s", t.year, t.month, t.day, t.hour, t.minute, t.dps.c_str());
      // A copy is taken because the erase invalidates t. i stays the same, since the next item
      // shifts into it, and the deletion is saved before the command runs.
      const timer_task_item fired = t;
      __delete_task_from_arr(i);
      __execute_timer_task(fired);
    } else {
      ++i;
    }
  }
}

// The periodic check. check_running and checks let timer_task_check_now wait for a check that
// began after its call.
void __timer_task_query_func(TimerMsg*) {
  TimerCntl& c = tc();
  {
    std::lock_guard lock(c.check_mutex);
    c.check_running = true;
  }
  const int cnt = c.cnt.fetch_add(1);
  PR_DEBUG("timer task query, update cnt:%d", cnt);
  // The fetch needs network state 2 and either a counter past kCntFetch or a forced request.
  if (get_gw_nw_stat() == 2 && (cnt + 1 > kCntFetch || c.force.load())) __update_time_task_from_cloud();
  if (!c.items.empty()) {
    for (const uint32_t m : minutes_to_check(uni_time_get_sum_posix() / 60)) run_due(m);
  } else {
    // With no schedules, only the minute is advanced, so the first schedule added later does not
    // catch up over earlier minutes.
    c.last_minute = uni_time_get_sum_posix() / 60;
  }
  {
    std::lock_guard lock(c.check_mutex);
    c.check_running = false;
    ++c.checks;
  }
  c.check_cv.notify_all();
}

}  // namespace

// A second call returns UNI_OK without doing anything. capacity only reserves space. Stored
// schedules load before the timer starts, and force makes the first online check fetch.
int timer_task_init(int capacity) {
  TimerCntl& c = tc();
  if (c.inited) return UNI_OK;
  if (capacity <= 0) return UNI_INVALID_PARM;
  c.items.reserve(static_cast<size_t>(capacity));
  int ret = create_log_seq("timer", log_serv_handle_err_log_seq_cb, &c.seq);
  // A failure to create the log sequence is only logged; init goes on.
  if (ret != UNI_OK) PR_ERR("create log seq <timer> fail..%d", ret);
  __load_timer_task_from_disk();
  ret = cmmod_cr_tm_msg_hand(__timer_task_query_func, nullptr, &c.tm);
  if (ret != UNI_OK) {
    PR_ERR("cmmod_cr_tm_msg_hand fail.%d", ret);
    return UNI_COM_ERROR;
  }
  c.force.store(true);
  ret = cmmod_start_tm_msg(c.tm, TIMER_TASK_CHECK_MS, TIMER_CYCLE);
  if (ret != UNI_OK) {
    PR_ERR("tm_msg start TIMEID[%d] err %d", c.tm->timer, ret);
    return UNI_COM_ERROR;
  }
  c.inited = true;
  return UNI_OK;
}

// Called for protocol 13. With the counter at 98, the second check after this fetches, and any
// forced fetch is dropped.
void timer_task_update() {
  tc().cnt.store(kCntAfterUpdate);
  tc().force.store(false);
}

int timer_task_check_now() {
  TimerCntl& c = tc();
  if (!c.inited) return UNI_COM_ERROR;
  std::unique_lock lock(c.check_mutex);
  // A check already running may have started before this call, so the wait covers one more
  // completion. For example, checks 5 with one running gives a target of 7.
  const uint32_t target = c.checks + (c.check_running ? 2 : 1);
  lock.unlock();
  if (sys_trigger_timer(c.tm->timer) != UNI_OK) return UNI_COM_ERROR;
  lock.lock();
  // Waits up to 60 seconds; a timeout returns UNI_COM_ERROR.
  const bool done = c.check_cv.wait_for(lock, std::chrono::seconds(60), [&] { return c.checks >= target; });
  return done ? UNI_OK : UNI_COM_ERROR;
}
