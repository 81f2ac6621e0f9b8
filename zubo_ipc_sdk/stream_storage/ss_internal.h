#pragma once
// State and internal calls shared by the stream storage's modules (recorder,
// card monitor, playback and download).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "zubo_adapter/uni_thread.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/stream_storage/ss_layout.h"
#include "zubo_ipc_sdk/stream_storage/stream_storage.h"

enum ss_init_state_e : uint32_t {
  SS_INIT_NONE = 0,
  SS_INIT_MONITOR = 1,  // card monitor running, card not ready yet
  SS_INIT_READY = 2,    // recording root, working buffer and writer exist
};

enum ss_status_e : uint32_t {
  SS_STATUS_IDLE = 0,
  SS_STATUS_START = 1,    // start requested
  SS_STATUS_RECORDING = 2,
  SS_STATUS_STOP = 3,     // stop requested
  SS_STATUS_RESTART = 4,  // close the event and open the next
  SS_STATUS_PATH_ERR = 5,
};

// Status requests of __ss_set_stream_storage_status.
inline constexpr int SS_REQUEST_STOP = 0;
inline constexpr int SS_REQUEST_START = 1;

inline constexpr uint32_t SS_PRE_RECORD_DEFAULT = 2;

// The process-wide recorder record. Words that callers and the threads share are
// atomics; the buffer, its fill, the paths and the event times belong to the writer.
struct ss_mgr_t {
  std::atomic<uint32_t> initState;
  std::atomic<uint32_t> status;
  ThrdHandle writerThread;
  ThrdHandle monitorThread;
  std::atomic<bool> writerRunning;
  std::atomic<bool> monitorRunning;
  char basePath[SS_PATH_MAX];
  char rootPath[SS_PATH_MAX];
  std::atomic<uint32_t> writeMode;
  uint32_t maxEventsPerDay;
  char slicePath[SS_PATH_MAX];
  char eventDir[SS_PATH_MAX];
  uint8_t* buf;
  uint32_t bufCap;
  uint32_t bufFill;
  uint32_t lastSliceStart;
  uint32_t eventStart;
  uint64_t eventStartMs;
  uint32_t sliceDuration;
  std::atomic<uint32_t> eventLimit;
  std::atomic<uint32_t> maxEventDuration;
  std::atomic<uint32_t> preRecordTime;
  IpcMediaInfo media;
  std::atomic<uint32_t> eventType;
  std::atomic<uint32_t> writerActive;
  std::atomic<uint32_t> dataMode;
};
extern ss_mgr_t g_ss_mgr;

// Failed writability checks and directory creations failing with EIO since the
// card monitor last looked.
extern std::atomic<uint32_t> g_ss_io_errors;

int __ss_set_stream_storage_status(int request);
uint32_t __ss_get_stream_storage_status();
// Card ready: recording root, working buffer, writer thread.
int __zubo_ipc_ss_init_real(const char* basePath, const IpcMediaInfo* media, uint32_t maxEventsPerDay);
// 1 when the path exists and may be written, else 0 (and the failure is counted).
int __ss_check_path_writeable(const char* path);
// Creates every missing directory along the path (0755); -1 on failure.
int __ss_make_dirs(const char* path);

// ---- The "stream_stg" log sequence ----
void __ss_log_seq_init();  // once; a failure is logged and the storage goes on
void __ss_log_seq_release();
void ss_log_int(uint8_t id, int32_t value);
void ss_log_text(uint8_t id, const char* text);
// An ending entry: the sequence is rendered, posted and reset.
void ss_log_end_int(uint8_t id, int32_t value);
void ss_log_end_text(uint8_t id, const char* text);

// ---- Card monitor ----
void __thread_disk_monitor(void* arg);
// Tests only: the pause between two monitor passes (1000 ms by default).
void __ss_set_monitor_period_ms_for_test(uint32_t ms);

// ---- Playback slots (ss_playback.cpp) ----

// true when a started slot plays the event directory dayPath/eventName with a
// slice open (read under the slot's mutex).
bool __ss_pb_event_in_use(const char* dayPath, const char* eventName);
