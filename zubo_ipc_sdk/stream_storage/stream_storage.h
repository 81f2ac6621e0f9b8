#pragma once
// SD stream storage: records the main video (ring-buffer channel 0) and the audio
// (channel 9) on the SD card as events of slice files, watches the card and makes
// room by deleting the oldest events. The six controls the application calls are
// declared with the camera SDK API (zubo_ipc_api.h). All calls return 0 on success.
#include <cstdint>

#include "zubo_ipc_sdk/zubo_ipc_api.h"

// Write modes.
inline constexpr int SS_WRITE_MODE_NONE = 0;
inline constexpr int SS_WRITE_MODE_EVENT = 1;
inline constexpr int SS_WRITE_MODE_ALL = 2;

inline constexpr uint32_t SS_MAX_EVENT_DURATION = 600;  // seconds
inline constexpr uint32_t SS_PRE_RECORD_MAX = 9;        // seconds

// Starts the card monitor; recording becomes possible once a writable card is
// seen. -2 for a null or empty path or a video codec above 98; -1 when already
// initialised or the monitor cannot start.
int zubo_ipc_ss_init(const char* basePath, const IpcMediaInfo* media, uint32_t maxEventsPerDay);
int zubo_ipc_ss_uninit();
int zubo_ipc_ss_get_write_mode();
// 1 stores audio as captured, 0 stores audio records with zeroed data.
int zubo_ipc_ss_set_data_mode(int enable);
int zubo_ipc_ss_start_event();
int zubo_ipc_ss_stop_event();
int zubo_ipc_ss_start_event_by_type(int type);
int zubo_ipc_ss_stop_event_by_type(int type);
int zubo_ipc_ss_trigger_event(uint32_t seconds);
int zubo_ipc_ss_set_pre_record_time(uint32_t seconds);
int zubo_ipc_ss_set_max_event_duration(uint32_t seconds);

// Results of one deletion step.
enum ss_delete_result_e : int {
  SS_DELETE_NOTHING = 0,
  SS_DELETE_EMPTY_YEAR = 1,
  SS_DELETE_EMPTY_MONTH = 2,
  SS_DELETE_EMPTY_DAY = 3,
  SS_DELETE_EVENT = 4,
  SS_DELETE_REFUSED = 5,
  SS_DELETE_FAILED = 6,
};
// One step of the oldest-first deletion walk; an ss_delete_result_e.
int zubo_ipc_ss_delete_oldest_event();
// Stops recording, deletes every event and restores the write mode.
int zubo_ipc_ss_delete_all_files();  // -1 when the storage is not ready

// ---- Application hooks the card monitor calls ----
int IPC_APP_get_sd_card_status();  // 1 mounted, 5 no card
const char* IPC_APP_get_sd_mount_path();
void IPC_APP_get_sd_capacity(uint32_t* total, uint32_t* used, uint32_t* free);  // KB
int IPC_APP_get_sd_storage_mode();  // 0 off, 1 event, 2 continuous
void remount_sd_card();
