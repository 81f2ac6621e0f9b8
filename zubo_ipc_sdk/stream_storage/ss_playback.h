#pragma once
// SD playback and download of the stream storage: the days of a month and the
// events of a day that hold recordings, ten playback slots (0..9) whose tasks
// hand the stored frames, paced by their timestamps, to the caller's callbacks,
// and one download per slot that sends an event's slices through the P2P
// service. The controls the application calls are declared with the camera SDK
// API (zubo_ipc_api.h).
#include <cstdint>

#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/stream_storage/ss_layout.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

inline constexpr int SS_PB_SLOTS = 10;

// Events of one day in directory order; made by zubo_ipc_pb_query_by_day,
// released with zubo_ipc_pb_query_free_ts_arr.
struct ss_query_result_t {
  uint32_t count;
  ss_event_t event[];
};

// Called with (index, 0, 0) when playback passes the slot's play end or gives up.
using SsPbEventCb = void (*)(int index, int arg1, int arg2);
// P and I frames (bit 8 of the type set for H.265), with the timestamp in ms.
using SsPbVideoCb = void (*)(int index, MediaFrame* frame, uint64_t timestamp);
using SsPbAudioCb = void (*)(int index, MediaFrame* frame);

// Bit d of *dayMask for each day directory d (1..31) of the month. 0; -2 for a
// null mask.
int zubo_ipc_pb_query_by_month(uint32_t year, uint32_t month, uint32_t* dayMask);
// The events of one day; the latest end becomes the slot's play end at its next
// start. 0 (an unreadable day gives count 0), -1 too many events or the day
// cannot be read again, -2 bad argument, -3 out of memory.
int zubo_ipc_pb_query_by_day(int index, uint32_t year, uint32_t month, uint32_t day, ss_query_result_t** result);
int zubo_ipc_pb_query_free_ts_arr(ss_query_result_t* result);

// Starts the slot's task (idle until a seek). -1 out of memory or no thread.
int zubo_ipc_ss_pb_start(int index, SsPbEventCb eventCb, SsPbVideoCb videoCb, SsPbAudioCb audioCb);
// Plays the event from the last I frame at or before the time (POSIX seconds).
// -1 time outside the event, event or slice not found; -2 bad argument or slot
// not started.
int zubo_ipc_ss_pb_seek(int index, const ss_event_t* event, uint32_t time);
// Milliseconds taken off every pacing pause, -10..50 (8 at start).
int zubo_ipc_ss_pb_accelerate_send_frame(int32_t ms);

// The pause before the next frame: the gap between the frames' timestamps less
// the previous send's duration and the acceleration; 0 when below 0 or above 80.
uint32_t ss_pb_pace_ms(uint64_t timestamp, uint64_t prevTimestamp, uint64_t sendStart, uint64_t sendEnd,
                       int32_t accelerate);

// ---- Sends of the P2P transfer service that playback and download use ----

struct TransferFragment {
  uint32_t start;
  uint32_t end;
};
// The fragment of the playback on the session slot has ended.
int zubo_ipc_playback_send_fragment_end(int session, const TransferFragment* fragment);
// One downloaded frame record; 0 while the client takes data.
int zubo_ipc_4_app_download_data(int session, const media_frame_header_t* header, const uint8_t* data);
// 100: the download is complete.
int zubo_ipc_4_app_download_status(int session, int status);
