/*
 * Keeps the six-slot event list that event recording follows, runs remote triggers as short-lived
 * tasks, and backs the public event API. Public calls and trigger tasks put an event into a free
 * slot as NEW under the list mutex. __report_new_event moves one NEW slot to RUNNING and sends its
 * start report when it has one. __stop_event_if_needed or __force_all_event_stop send the end
 * report and free the slot. Deleting or stopping an event only pulls its end time to now, so the
 * slot stays in use until __stop_event_if_needed is given a time at or past that end.
 */
#include "zubo_ipc_sdk/cloud_storage/cloud_storage_event.h"

#include <cjson/cJSON.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/cloud_storage/cloud_storage.h"
#include "zubo_ipc_sdk/zubo_ipc_notify.h"
#include "zubo_base/json_owned.h"

void IPC_APP_get_snapshot(char* buffer, int* size);

namespace {

// Aliases of the one process-wide record and its event list; every function here works on this
// single instance.
cloud_storage_ctx_t& ctx = g_cloud_storage;
cloud_storage_event_list_t& list = g_cloud_storage.events;

// Longest duration in seconds a remote trigger may ask for; run_task refuses longer or negative
// ones rather than clipping them.
constexpr int kMaxDuration = 1800;
// Highest event type that event_add, event_notify and set_event_type accept; 23 marks a free slot,
// so it is never a valid type.
constexpr uint32_t kMaxEventType = 22;
// Polls of 100 ms each in event_stop, about 30 s before it gives up.
constexpr int kStopTries = 301;

// Event ids are handed out in increasing order from 1, and only when a slot is actually taken.
std::atomic<uint32_t> g_event_id{1};
// Trigger tasks running or being created; the trigger callback reserves a place first and gives it
// back on every failure path.
std::atomic<int> g_tasks{0};

// Body shared by start and end reports, e.g. start 1000, end 1060, type 1 gives fields v 2,
// startTime 1000, endTime 1060, eventType 1.
Json report_json(uint32_t start, uint32_t end, uint32_t type) {
  Json body(cJSON_CreateObject());
  cJSON_AddNumberToObject(body.get(), "v", 2);
  cJSON_AddNumberToObject(body.get(), "startTime", start);
  cJSON_AddNumberToObject(body.get(), "endTime", end);
  cJSON_AddNumberToObject(body.get(), "eventType", type);
  return body;
}

// A slot is in use while NEW (added, not yet reported) or RUNNING; only FREE slots may be taken by
// __add_event_to_list.
bool in_use(const cloud_storage_event_t& e) { return e.state == CLOUD_EVENT_NEW || e.state == CLOUD_EVENT_RUNNING; }

// Keeps id, start and end, so __get_event_state_by_id can still match an ended slot and answer
// FREE (0).
void free_slot(cloud_storage_event_t* e) {
  e->state = CLOUD_EVENT_FREE;
  e->type = CLOUD_STORAGE_EVENT_FREE_TYPE;
  e->notify_type = CLOUD_EVENT_NOTIFY_NONE;
  e->report.clear();
}

// Ends a slot: its end report (notify type 2) with end as "endTime", then frees it.
void end_slot(cloud_storage_event_t* e, uint32_t end) {
  // Device-link events (start report only) and reserved-type events send no end report unless
  // set_event_type changed their notify type.
  if (e->notify_type == CLOUD_EVENT_NOTIFY_END) {
    cloud_storage_event_report(json_printed(report_json(e->start, end, e->type).get()).c_str());
  }
  free_slot(e);
}

// Public calls need cloud storage enabled and an order whose store type is not 2 before they add
// or report anything.
bool usable() {
  if (ctx.enable.load() == 0) {
    PR_ERR("cloud storage is disabled now");
    return false;
  }
  if (ctx.store_type.load() == CLOUD_STORAGE_TYPE_NONE) {
    PR_ERR("cloud storage type error %d", static_cast<int>(ctx.store_type.load()));
    return false;
  }
  return true;
}

bool inited() {
  if (ctx.inited.load() != 0) return true;
  PR_ERR("cloud storage not inited");
  return false;
}

// Encrypts and uploads an event picture under name.
int upload_picture(const uint8_t* data, uint32_t size, const char* name, int* encrypt_ret) {
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  *encrypt_ret = cloud_encrypt_pic_with_random_iv(data, size, &out, &out_len, nullptr);
  // On encryption failure its code is returned as it is and nothing is uploaded.
  if (*encrypt_ret != 0) return *encrypt_ret;
  // The encrypted copy belongs to this function and is freed after the upload whatever its result.
  const int ret = cloud_storage_put(name, "media/jpeg", out, out_len);
  free(out);
  return ret;
}

// Owns the strdup'd action and ext of one trigger; deleting the record frees both strings.
struct TaskRecord {
  cloud_storage_iot_event_t event;
  ~TaskRecord() {
    free(event.action);
    free(event.ext);
  }
};

// Sends the snapshot as one JPEG content of a device-link notification, with extra built as "ext":
// followed by ext unchanged, e.g. {"a":1} gives "ext":{"a":1}. Header and content are one zeroed
// block that points into extra and snapshot, both alive until the call returns.
void notify_picture(const std::vector<char>& snapshot, uint32_t size, const char* ext) {
  const std::string extra = std::string("\"ext\":") + ext;
  const size_t bytes = sizeof(ipc_notification_t) + sizeof(ipc_notification_content_t);
  auto* request = static_cast<ipc_notification_t*>(calloc(1, bytes));
  if (request == nullptr) {
    PR_ERR("fail to malloc buf");
    return;
  }
  request->cnt = 1;
  request->event_type = IPC_EVENT_DEV_LINK;
  request->extra = extra.c_str();
  snprintf(request->type_name, sizeof request->type_name, "%s", "image");
  snprintf(request->with_name, sizeof request->with_name, "%s", "resources");
  request->contents[0].data = reinterpret_cast<const uint8_t*>(snapshot.data());
  request->contents[0].size = size;
  request->contents[0].type = IPC_CONTENT_JPEG;
  zubo_ipc_notify_generic(request);
  free(request);
}

// Body of a trigger task: "record" and "pic_v" add a device-link event lasting duration seconds
// and upload the snapshot; "pic" and "pic_v" send it as a notification. Each step goes to the log
// sequence.
void run_task(const cloud_storage_iot_event_t& ev) {
  cloud_storage_log_text(40, ev.action);
  if (ctx.inited.load() == 0) {
    PR_ERR("not inited, just return");
    cloud_storage_end_none(41);
    return;
  }
  // A duration outside 0..1800 ends the task instead of being clipped.
  if (ev.duration > kMaxDuration || ev.duration < 0) {
    PR_ERR("duration too big %d", ev.duration);
    cloud_storage_end_int(42, ev.duration);
    return;
  }
  if (ctx.enable.load() == 0) {
    PR_ERR("cloud storage is disabled now");
    cloud_storage_end_none(44);
    return;
  }
  PR_NOTICE("receive cloud storage event trigger via mqtt action %s durantion %d", ev.action, ev.duration);
  const std::string action = ev.action;
  const bool record = action == "record" || action == "pic_v";
  const bool pic = action == "pic" || action == "pic_v";
  if (!record && !pic) {
    PR_ERR("unsupported action");
    return;
  }
  // The buffer is sized to the maximum; IPC_APP_get_snapshot gets its capacity in size and writes
  // back the bytes it filled.
  std::vector<char> snapshot;
  try {
    snapshot.resize(CLOUD_STORAGE_SNAPSHOT_MAX);
  } catch (const std::bad_alloc&) {
    PR_ERR("fail to malloc buffer");
    cloud_storage_end_none(45);
    return;
  }
  int size = static_cast<int>(snapshot.size());
  IPC_APP_get_snapshot(snapshot.data(), &size);
  // Sizes outside 1..102400 end the task with the size logged.
  if (size <= 0 || size > static_cast<int>(CLOUD_STORAGE_SNAPSHOT_MAX)) {
    PR_ERR("fail to get snap or oversize %d", size);
    cloud_storage_end_int(46, size);
    return;
  }
  uint32_t start = 0;
  // Recording needs a full-time or event order; a "pic" action notifies without checking the store
  // type.
  if (record) {
    const uint32_t type = ctx.store_type.load();
    if (type != CLOUD_STORAGE_TYPE_ALLTIME && type != CLOUD_STORAGE_TYPE_EVENT) {
      PR_ERR("cloud storage type error %d", static_cast<int>(type));
      return;
    }
    start = uni_time_get_posix();
    // E.g. start 1000 and duration 60 give end 1060; ext becomes the report's sourceId, so an ext
    // that is not JSON makes the add fail.
    if (__add_event_to_list(IPC_EVENT_DEV_LINK, start, start + static_cast<uint32_t>(ev.duration), ev.ext) == -1) {
      PR_ERR("fail to add event");
      cloud_storage_end_none(47);
      return;
    }
  }
  if (pic) notify_picture(snapshot, static_cast<uint32_t>(size), ev.ext);
  if (record) {
    char name[32];
    // The picture is named after the event's start second, e.g. 1000.jpg, as the public event
    // calls name theirs.
    snprintf(name, sizeof name, "%d.jpg", static_cast<int>(start));
    int encrypt_ret = 0;
    const int ret = upload_picture(reinterpret_cast<const uint8_t*>(snapshot.data()), static_cast<uint32_t>(size),
                                   name, &encrypt_ret);
    // The upload result is logged only when encryption worked.
    if (encrypt_ret == 0) cloud_storage_log_int(48, ret);
  }
  cloud_storage_end_none(49);
}

}  // namespace

// ---- Reports ----

std::string cloud_storage_end_report(uint32_t start, uint32_t end, uint32_t type) {
  return json_printed(report_json(start, end, type).get());
}

// ext must parse as JSON; its tree is handed to the body as "sourceId" and freed with it. A null
// or unparseable ext gives "", which __add_event_to_list takes as a refusal.
std::string cloud_storage_start_report(uint32_t start, uint32_t end, uint32_t type, const char* ext) {
  cJSON* source = ext != nullptr ? cJSON_Parse(ext) : nullptr;
  if (source == nullptr) return "";
  Json body = report_json(start, end, type);
  cJSON_AddItemToObject(body.get(), "sourceId", source);
  return json_printed(body.get());
}

// ---- List operations ----

void cloud_storage_events_clear() {
  // Every slot is reset and given the no-id value, so no id handed out earlier matches a cleared
  // slot.
  std::lock_guard lock(list.mutex);
  for (cloud_storage_event_t& e : list.slots) {
    e = cloud_storage_event_t{};
    e.id = CLOUD_STORAGE_EVENT_NO_ID;
    free_slot(&e);
  }
}

// Device-link events send a start report when reported and no end report, reserved events send
// neither, all other types send an end report when ended. Returns the new id, or -1 when the
// report cannot be built or all six slots are in use.
int __add_event_to_list(uint32_t type, uint32_t start, uint32_t end, const char* ext) {
  // The report is built before the lock is taken, so JSON parsing does not hold the list mutex.
  std::string report;
  uint32_t notify = CLOUD_EVENT_NOTIFY_END;
  if (type == IPC_EVENT_DEV_LINK) {
    report = ext != nullptr ? cloud_storage_start_report(start, end, type, ext) : "";
    if (report.empty()) {
      PR_ERR("no data for iot event");
      return -1;
    }
    notify = CLOUD_EVENT_NOTIFY_START;
  } else if (type == IPC_EVENT_RESERVED) {
    notify = CLOUD_EVENT_NOTIFY_NONE;
  }
  std::lock_guard lock(list.mutex);
  for (int i = 0; i < CLOUD_STORAGE_EVENT_SLOTS; ++i) {
    cloud_storage_event_t& e = list.slots[i];
    if (e.state != CLOUD_EVENT_FREE) continue;
    e.id = g_event_id.fetch_add(1);
    e.state = CLOUD_EVENT_NEW;
    e.type = type;
    e.start = start;
    e.end = end;
    e.notify_type = notify;
    e.report = std::move(report);
    PR_NOTICE("new event index %d, id: %u, added: type %d,notify type %d[%d-%d]", i, e.id, static_cast<int>(type),
              static_cast<int>(notify), static_cast<int>(start), static_cast<int>(end));
    return static_cast<int>(e.id);
  }
  return -1;
}

// Only the first NEW slot in slot order is moved to RUNNING per call; its start report is sent
// while the list mutex is held.
void __report_new_event() {
  std::lock_guard lock(list.mutex);
  for (cloud_storage_event_t& e : list.slots) {
    if (e.state != CLOUD_EVENT_NEW) continue;
    e.state = CLOUD_EVENT_RUNNING;
    if (e.notify_type == CLOUD_EVENT_NOTIFY_START) cloud_storage_event_report(e.report.c_str());
    return;
  }
}

// Ends every in-use slot whose end is at or before time, e.g. time 1060 ends an event ending at
// 1060 but not one ending at 1061; end becomes the report's endTime.
void __stop_event_if_needed(uint32_t time, uint32_t end) {
  std::lock_guard lock(list.mutex);
  for (int i = 0; i < CLOUD_STORAGE_EVENT_SLOTS; ++i) {
    cloud_storage_event_t& e = list.slots[i];
    if (!in_use(e) || e.end > time) continue;
    end_slot(&e, end);
    PR_NOTICE("event index %d stop", i);
  }
}

// Ends all in-use slots whatever their end time.
void __force_all_event_stop(uint32_t end) {
  std::lock_guard lock(list.mutex);
  for (int i = 0; i < CLOUD_STORAGE_EVENT_SLOTS; ++i) {
    cloud_storage_event_t& e = list.slots[i];
    if (!in_use(e)) continue;
    end_slot(&e, end);
    PR_NOTICE("force event %d stop done", i);
  }
}

int __no_event_exist() {
  std::lock_guard lock(list.mutex);
  for (const cloud_storage_event_t& e : list.slots) {
    if (in_use(e)) return 0;
  }
  return 1;
}

// 1 only when some slot is NEW and none is RUNNING; one running event makes this 0 even with new
// ones waiting.
int __new_event_pending() {
  std::lock_guard lock(list.mutex);
  bool any_new = false;
  for (const cloud_storage_event_t& e : list.slots) {
    if (e.state == CLOUD_EVENT_RUNNING) return 0;
    any_new = any_new || e.state == CLOUD_EVENT_NEW;
  }
  return any_new ? 1 : 0;
}

// Only RUNNING slots count, so an event of this type that is still NEW does not block event_start.
int __get_ongoing_event(uint32_t type) {
  std::lock_guard lock(list.mutex);
  for (const cloud_storage_event_t& e : list.slots) {
    if (e.state == CLOUD_EVENT_RUNNING && e.type == type) return 1;
  }
  return 0;
}

// The no-id value is ignored because cleared slots carry it; any slot with the id gets its end
// pulled to now, whatever its state.
void __set_event_end_now(uint32_t id) {
  if (id == CLOUD_STORAGE_EVENT_NO_ID) return;
  std::lock_guard lock(list.mutex);
  for (cloud_storage_event_t& e : list.slots) {
    if (e.id == id) e.end = uni_time_get_posix();
  }
}

// Only the first in-use slot of the type in slot order is shortened.
void __stop_event_by_type(uint32_t type) {
  std::lock_guard lock(list.mutex);
  for (cloud_storage_event_t& e : list.slots) {
    if (in_use(e) && e.type == type) {
      e.end = uni_time_get_posix();
      return;
    }
  }
}

// A slot with no end report (reserved type) is made to send one once retyped; start-report slots
// keep theirs. -2 when no in-use slot has the id.
int __set_event_type(uint32_t id, uint32_t type) {
  std::lock_guard lock(list.mutex);
  for (cloud_storage_event_t& e : list.slots) {
    if (in_use(e) && e.id == id) {
      e.type = type;
      if (e.notify_type == CLOUD_EVENT_NOTIFY_NONE) e.notify_type = CLOUD_EVENT_NOTIFY_END;
      return 0;
    }
  }
  return -2;
}

// Takes no lock: callers must hold list.mutex and use the pointer only while holding it, as
// event_notify does.
cloud_storage_event_t* __find_event(uint32_t id) {
  for (cloud_storage_event_t& e : list.slots) {
    if (in_use(e) && e.id == id) return &e;
  }
  return nullptr;
}

// The id matches in any state, so an ended slot answers FREE (0) as an unknown id does; the no-id
// value answers 3.
int __get_event_state_by_id(uint32_t id) {
  if (id == CLOUD_STORAGE_EVENT_NO_ID) return CLOUD_EVENT_NO_ID;
  std::lock_guard lock(list.mutex);
  for (const cloud_storage_event_t& e : list.slots) {
    if (e.id == id) return static_cast<int>(e.state);
  }
  return 0;
}

// The first slot with this type in slot order answers, in any state; a type no slot holds answers
// 0.
int __get_event_state_by_type(uint32_t type) {
  std::lock_guard lock(list.mutex);
  for (const cloud_storage_event_t& e : list.slots) {
    if (e.type == type) return static_cast<int>(e.state);
  }
  return 0;
}

// ---- Remote triggers ----

int cloud_storage_running_tasks() { return g_tasks.load(); }

// Takes ownership of the record, runs the trigger, frees the record, gives back its task place and
// deletes its own thread handle last; the handle is copied out first because the record holds it.
void __handle_cloud_storage_iot_event(void* arg) {
  std::unique_ptr<TaskRecord> rec(static_cast<TaskRecord*>(arg));
  if (rec == nullptr || rec->event.action == nullptr || rec->event.ext == nullptr) {
    PR_ERR("null input");
  } else {
    run_task(rec->event);
  }
  PR_DEBUG("free cloud_storage_iot_event");
  const ThrdHandle self = rec != nullptr ? rec->event.thread : nullptr;
  rec.reset();
  g_tasks.fetch_sub(1);
  if (self != nullptr) DeleteThrdHandle(self);
}

void __cloud_storage_iot_event_trigger_callback(const char* action, int duration, const char* ext) {
  PR_NOTICE("receive cloud storage event trigger via mqtt action %s durantion %d", action != nullptr ? action : "",
            duration);
  // fetch_add reserves the place atomically: with 6 tasks counted the next caller sees 6, undoes
  // its increment and is refused.
  if (g_tasks.fetch_add(1) >= CLOUD_STORAGE_MAX_TASKS) {
    g_tasks.fetch_sub(1);
    PR_ERR("%d event tasks running, trigger refused", CLOUD_STORAGE_MAX_TASKS);
    return;
  }
  auto* rec = new (std::nothrow) TaskRecord{};
  if (rec == nullptr) {
    PR_ERR("cloud_storage_iot_event null ");
    g_tasks.fetch_sub(1);
    return;
  }
  rec->event.action = action != nullptr ? strdup(action) : nullptr;
  rec->event.ext = ext != nullptr ? strdup(ext) : nullptr;
  rec->event.duration = duration;
  const ThrdParam param{2048, 3, "cloud_storage_iot_event_task"};
  // Once started the task owns rec; on failure it is deleted here and its place given back.
  if (CreateAndStart(&rec->event.thread, nullptr, nullptr, __handle_cloud_storage_iot_event, rec, &param) != 0) {
    PR_ERR("cloud_storage_iot_event_task CreateAndStart error ");
    PR_ERR("free cloud_storage_iot_event");
    delete rec;
    g_tasks.fetch_sub(1);
    return;
  }
}

// ---- Public event API ----

int zubo_ipc_cloud_storage_set_pre_record_time(int seconds) {
  if (!inited()) return -1;
  if (seconds < 0) {
    PR_ERR("pre_record_time error：%d", seconds);
    return -2;
  }
  const int max = zubo_ipc_ring_buffer_get_max_buf_secs();
  if (max < 0) {
    PR_ERR("ringbuf not inited, can't set cloud pre record");
    return -1;
  }
  // seconds must be below the ring buffer length minus 2, e.g. with 10 s buffered 0..7 are
  // accepted.
  if (seconds >= max - 2) {
    PR_ERR("pre_record too long, pre record %d seconds, ringbuf max :%d seconds. valid size[0 ~ (ringbuf_max -2)]",
           seconds, max);
    return -2;
  }
  ctx.pre_record_secs.store(seconds);
  return 0;
}

int zubo_ipc_cloud_storage_event_add(const char* snapshot, uint32_t size, uint32_t type, int duration) {
  if (!inited()) return -1;
  if (snapshot == nullptr || size == 0 || size > CLOUD_STORAGE_SNAPSHOT_MAX || type > kMaxEventType) {
    PR_ERR("invalid input snapshot_size %d type %d(%d)", static_cast<int>(size), static_cast<int>(type),
           static_cast<int>(CLOUD_STORAGE_EVENT_FREE_TYPE));
    return -1;
  }
  int longest = 0;
  {
    std::lock_guard lock(ctx.mutex);
    // The duration is clipped to the order's longest video time, e.g. 120 with longest 60 becomes
    // 60.
    longest = ctx.config->video_longest_time;
  }
  if (duration > longest) {
    PR_NOTICE("change duration from %d to %d because of order config", duration, longest);
    duration = longest;
  }
  if (!usable()) return -1;
  const uint32_t start = uni_time_get_posix();
  cloud_storage_log_time(50, start);
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  // The picture is encrypted before the event is added, so an encryption failure leaves no slot
  // taken.
  int ret = cloud_encrypt_pic_with_random_iv(reinterpret_cast<const uint8_t*>(snapshot), size, &out, &out_len,
                                             nullptr);
  if (ret != 0) {
    cloud_storage_end_int(53, ret);
    return -1;
  }
  // A negative duration gives an event that ends at its start.
  const int id = __add_event_to_list(type, start, start + static_cast<uint32_t>(std::max(duration, 0)), nullptr);
  if (id == -1) {
    PR_ERR("fail to add event");
    free(out);
    cloud_storage_end_none(51);
    return -1;
  }
  char name[32];
  snprintf(name, sizeof name, "%u.jpg", start);
  ret = cloud_storage_put(name, "media/jpeg", out, out_len);
  free(out);
  // An upload failure is only logged; the event stays and its id is still returned.
  if (ret != 0) cloud_storage_end_int(52, ret);
  PR_NOTICE("add event start done, event_id %d time %d-%d", id, static_cast<int>(start),
            static_cast<int>(start) + duration);
  return id;
}

int zubo_ipc_cloud_storage_event_delete(uint32_t id) {
  if (!inited()) return -1;
  PR_NOTICE("delete event %d", static_cast<int>(id));
  cloud_storage_log_int(54, static_cast<int32_t>(id));
  __set_event_end_now(id);
  PR_NOTICE("delete event done");
  return 0;
}

int zubo_ipc_cloud_storage_event_start(const char* snapshot, uint32_t size, uint32_t type) {
  if (!inited()) return -1;
  PR_NOTICE("start event type %d, size %d", static_cast<int>(type), static_cast<int>(size));
  if (snapshot == nullptr || size == 0 || size > CLOUD_STORAGE_SNAPSHOT_MAX) {
    PR_ERR("invalid input snapshot_size %d", static_cast<int>(size));
    return -2;
  }
  // Types above IPC_EVENT_DOORBELL are refused here.
  if (type > IPC_EVENT_DOORBELL) {
    PR_ERR("zubo_ipc_cloud_storage_event_start support only type md and doorbell, use "
           "zubo_ipc_cloud_storage_event_add instead");
    return -2;
  }
  if (!usable()) return -2000;
  const uint32_t start = uni_time_get_posix();
  cloud_storage_log_time(55, start);
  // Only one running event per type at a time.
  if (__get_ongoing_event(type) != 0) {
    PR_ERR("event type %d on going now, stop it first", static_cast<int>(type));
    cloud_storage_end_none(56);
    return -2000;
  }
  int longest = 0;
  {
    std::lock_guard lock(ctx.mutex);
    longest = ctx.config->video_longest_time;
  }
  // The event lasts the order's longest video time, e.g. start 1000 and longest 60 give end 1060,
  // unless event_stop pulls the end in.
  const uint32_t end = start + static_cast<uint32_t>(std::max(longest, 0));
  if (__add_event_to_list(type, start, end, nullptr) == -1) {
    PR_ERR("fail to add event");
    cloud_storage_end_none(57);
    return -2000;
  }
  PR_NOTICE("new event added to list, time %d", static_cast<int>(start));
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  int ret = cloud_encrypt_pic_with_random_iv(reinterpret_cast<const uint8_t*>(snapshot), size, &out, &out_len,
                                             nullptr);
  if (ret != 0) return ret;
  char name[32];
  snprintf(name, sizeof name, "%u.jpg", start);
  ret = cloud_storage_put(name, "media/jpeg", out, out_len);
  free(out);
  PR_NOTICE("new event start done, time %d-%d", static_cast<int>(start), static_cast<int>(end));
  if (ret != 0) {
    cloud_storage_end_int(58, ret);
    return ret;
  }
  return 0;
}

int zubo_ipc_cloud_storage_event_stop() {
  if (!inited()) return -1;
  PR_NOTICE("stop event MD");
  // Each call shortens only the first motion and first doorbell event; the loop then waits until
  // no slot of either type is in use.
  __stop_event_by_type(IPC_EVENT_MOTION);
  __stop_event_by_type(IPC_EVENT_DOORBELL);
  for (int i = 0; i < kStopTries; ++i) {
    uni_system_sleep(100);
    if (__get_event_state_by_type(IPC_EVENT_MOTION) == 0 && __get_event_state_by_type(IPC_EVENT_DOORBELL) == 0) {
      PR_NOTICE("stop event done");
      return 0;
    }
  }
  PR_ERR("stop event timeout, force return");
  cloud_storage_end_none(59);
  return -1;
}

int zubo_ipc_cloud_storage_get_event_status(uint32_t type) {
  if (!inited()) return CLOUD_EVENT_NO_ID;
  return __get_event_state_by_type(type);
}

int zubo_ipc_cloud_storage_get_event_status_by_id(uint32_t id) { return __get_event_state_by_id(id); }

// Sends an end report for the event with the given type, its start and now as end, but leaves the
// slot as it is; an unknown id sends nothing and returns 0.
int zubo_ipc_cloud_storage_event_notify(uint32_t id, uint32_t type) {
  if (!inited()) return -1;
  if (!usable()) return -2000;
  if (type > kMaxEventType) {
    PR_ERR("invalid event type");
    return -2;
  }
  PR_NOTICE("event notify for type %d id %d", static_cast<int>(type), static_cast<int>(id));
  std::string body;
  {
    // The text is built under the list mutex and sent after it is released.
    std::lock_guard lock(list.mutex);
    if (const cloud_storage_event_t* e = __find_event(id); e != nullptr) {
      body = cloud_storage_end_report(e->start, uni_time_get_posix(), type);
    }
  }
  if (!body.empty() && cloud_storage_event_report(body.c_str()) != 0) {
    PR_ERR("fail to add event");
    return -2000;
  }
  PR_NOTICE("event notify done");
  return 0;
}

int zubo_ipc_cloud_storage_set_event_type(uint32_t id, uint32_t type) {
  if (!inited()) return -1;
  if (!usable()) return -2000;
  if (type == IPC_EVENT_RESERVED || type > kMaxEventType) {
    PR_ERR("invalid event type");
    return -2;
  }
  PR_NOTICE("event[%d] type set to %d", static_cast<int>(id), static_cast<int>(type));
  const int ret = __set_event_type(id, type);
  PR_NOTICE("event type set done, ret:%d", ret);
  return ret;
}

void zubo_ipc_cloud_storage_pause() {
  if (!inited()) return;
  PR_NOTICE("pause cloud storage");
  // exchange returns the old flag, so repeated pauses only log.
  if (ctx.enable.exchange(0) == 0) PR_NOTICE("cloud storage is already disabled now");
  PR_NOTICE("pause cloud storage done");
}

void zubo_ipc_cloud_storage_resume() {
  if (!inited()) return;
  PR_NOTICE("resume cloud storage");
  if (ctx.enable.exchange(1) != 0) PR_NOTICE("cloud storage is already enabled now");
  PR_NOTICE("resume cloud storage done");
}

void zubo_ipc_cloud_storage_uninit() {
  if (!inited()) return;
  PR_NOTICE("uninit begin");
  // Both flags are cleared before the recorder thread is joined; events still in use are then
  // ended with now as their end.
  ctx.inited.store(0);
  ctx.enable.store(0);
  if (ctx.thread_started) {
    pthread_join(ctx.thread, nullptr);
    ctx.thread_started = false;
  }
  __force_all_event_stop(uni_time_get_posix());
  release_log_seq(ctx.seq);
  ctx.seq = nullptr;
  PR_NOTICE("uninit done");
}

void zubo_ipc_cloud_storage_set_audio_stat(int on) {
  if (!inited()) return;
  // Any non-zero value is stored as 1.
  ctx.audio_on.store(on != 0 ? 1 : 0);
}

// Read without the inited check; 2 means no valid order.
int zubo_ipc_cloud_storage_get_store_type() { return static_cast<int>(ctx.store_type.load()); }
