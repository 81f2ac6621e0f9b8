#pragma once
// Motion events to the cloud, snapshots, and the leave-message doorbell.
#include <atomic>
#include <cstdint>

// Set by the video analysis on a motion event, cleared by thread_md_proc.
extern std::atomic<int32_t> MotionEventFlag;
inline constexpr int kSnapshotLimit = 102400;

// Starts the motion-event thread (last step of the SDK start thread).
void StartMotionEventThread();
// Reads the snapshot file into buffer (capacity cap); *size 0 when nothing was read.
void ReadMotionSnapshot(char* buffer, int cap, int* size);
// Called by name by the cloud recorder.
void IPC_APP_get_snapshot(char* buffer, int* size);
// 2 when the human filter is off, else 1 when a person was seen, else 0.
int GetHumanFliterState();
// Doorbell status from the SDK: "accept", "stop" or "heartbeat".
void IPC_APP_doorbell_status_changed(const char* status);
