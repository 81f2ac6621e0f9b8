#pragma once
// Motion events to the cloud with a snapshot, and the snapshot reader the
// cloud recorder calls by name.
#include <atomic>
#include <cstdint>

// Set by the video analysis on a motion event, cleared by thread_md_proc.
extern std::atomic<int32_t> MotionEventFlag;
inline constexpr int kSnapshotLimit = 102400;

// Starts the motion-event thread (last step of the SDK start thread).
void StartMotionEventThread();
// One 100 ms poll of the motion-event thread: a raised event outside the
// hold-off takes a snapshot (up to six 1 s waits for it), sends it when the
// alarm switch is on and starts the 60 s hold-off.
void MotionEventPoll();
// Reads the snapshot file into buffer (capacity cap) when it is smaller than
// kSnapshotLimit and fits; *size 0 when nothing was copied.
void ReadMotionSnapshot(char* buffer, int cap, int* size);
// Called by name by the cloud recorder: *size is the capacity in, the bytes
// copied out.
void IPC_APP_get_snapshot(char* buffer, int* size);
// 2 when the human filter is off, else 1 when a person was seen, else 0.
int GetHumanFliterState();
