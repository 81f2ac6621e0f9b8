#pragma once
// Events of cloud recording: six slots that event recording follows, the remote
// triggers of the cloud (MQTT 307) on tasks of their own, the event reports, and
// the public event API.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "zubo_adapter/uni_thread.h"

inline constexpr int CLOUD_STORAGE_EVENT_SLOTS = 6;
inline constexpr uint32_t CLOUD_STORAGE_EVENT_FREE_TYPE = 23;
inline constexpr uint32_t CLOUD_STORAGE_EVENT_NO_ID = 0xFFFFFFFFu;
inline constexpr int CLOUD_STORAGE_MAX_TASKS = 6;
inline constexpr uint32_t CLOUD_STORAGE_SNAPSHOT_MAX = 102400;

enum cloud_storage_event_state_e : uint32_t {
  CLOUD_EVENT_FREE = 0,
  CLOUD_EVENT_RUNNING = 1,
  CLOUD_EVENT_NEW = 2,
  CLOUD_EVENT_NO_ID = 3,  // the answer for id -1
};

enum cloud_storage_notify_e : uint32_t {
  CLOUD_EVENT_NOTIFY_NONE = 0,
  CLOUD_EVENT_NOTIFY_START = 1,
  CLOUD_EVENT_NOTIFY_END = 2,
};

struct cloud_storage_event_t {
  uint32_t id;
  uint32_t state;  // cloud_storage_event_state_e
  uint32_t type;   // ipc_event_type_e, 23 when free
  uint32_t start;
  uint32_t end;
  uint32_t notify_type;  // cloud_storage_notify_e
  std::string report;  // the start report of a remote event, kept whole
};

struct cloud_storage_event_list_t {
  std::mutex mutex;
  cloud_storage_event_t slots[CLOUD_STORAGE_EVENT_SLOTS];
};

// One remote trigger handed to its task.
struct cloud_storage_iot_event_t {
  ThrdHandle thread;  // its own handle, deleted by the task as it ends
  char* action;
  int32_t duration;
  char* ext;
};

// List operations (each takes the list's mutex but __find_event).
void cloud_storage_events_clear();
int __add_event_to_list(uint32_t type, uint32_t start, uint32_t end, const char* ext);
void __report_new_event();
void __stop_event_if_needed(uint32_t time, uint32_t end);
void __force_all_event_stop(uint32_t end);
int __no_event_exist();
int __new_event_pending();
int __get_ongoing_event(uint32_t type);
void __set_event_end_now(uint32_t id);
void __stop_event_by_type(uint32_t type);
int __set_event_type(uint32_t id, uint32_t type);
cloud_storage_event_t* __find_event(uint32_t id);
int __get_event_state_by_id(uint32_t id);
int __get_event_state_by_type(uint32_t type);

// The report texts.
std::string cloud_storage_end_report(uint32_t start, uint32_t end, uint32_t type);
// The start report of a remote event; "" when ext is not JSON.
std::string cloud_storage_start_report(uint32_t start, uint32_t end, uint32_t type, const char* ext);

// Remote triggers (MQTT 307 target) and their task.
void __cloud_storage_iot_event_trigger_callback(const char* action, int duration, const char* ext);
void __handle_cloud_storage_iot_event(void* record);
// Trigger tasks running now.
int cloud_storage_running_tasks();

// Public event API.
int zubo_ipc_cloud_storage_set_pre_record_time(int seconds);
int zubo_ipc_cloud_storage_event_add(const char* snapshot, uint32_t size, uint32_t type, int duration);
int zubo_ipc_cloud_storage_event_delete(uint32_t id);
int zubo_ipc_cloud_storage_event_start(const char* snapshot, uint32_t size, uint32_t type);
int zubo_ipc_cloud_storage_event_stop();
int zubo_ipc_cloud_storage_get_event_status(uint32_t type);
int zubo_ipc_cloud_storage_get_event_status_by_id(uint32_t id);
int zubo_ipc_cloud_storage_event_notify(uint32_t id, uint32_t type);
int zubo_ipc_cloud_storage_set_event_type(uint32_t id, uint32_t type);
void zubo_ipc_cloud_storage_pause();
void zubo_ipc_cloud_storage_resume();
void zubo_ipc_cloud_storage_uninit();
void zubo_ipc_cloud_storage_set_audio_stat(int on);
int zubo_ipc_cloud_storage_get_store_type();
