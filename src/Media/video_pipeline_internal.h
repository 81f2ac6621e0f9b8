#pragma once
// Shared by the pipeline's files: hooks, the build lock, the drain thread's
// control and the format watch's start and stop.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/Media/video_pipeline.h"

const VideoHooks& VideoHooksGet();
// Call control's IDR countdown runs (neither stopped nor 0).
bool IdrCountdownRunning();

// Builds and teardowns of the pipeline and changes of the sizes take it.
std::mutex& VideoBuildMutex();
// Unlocked forms of VideoInit and VideoDeInit (build mutex held).
int VideoInitLocked();
int VideoDeInitLocked();
// True once VideoInit has run.
bool VideoBuiltOnce();
// Current sizes; build mutex held.
VideoDynamicsInfo& VideoDynamicsLocked();

// A worker thread with its run flag; `changed` wakes it when the flag or the
// owner's other state under `mutex` changes.
struct WorkerControl {
  std::mutex mutex;
  std::condition_variable changed;
  bool run = false;
  std::thread thread;
  // Sets the run flag and starts body, unless it runs.
  void Start(void (*body)());
  // Clears the run flag, wakes the thread and joins it.
  void Stop();
};

// Drain thread (venc_channel_func).
void VencDrainStart();
// Clears the run flag and joins the thread.
void VencDrainStop();
// Returns once the thread is parked at the top of its loop, holding no stream
// (at once when it does not run); VencDrainResume lets it go on.
void VencDrainPause();
void VencDrainResume();
// Takes (clears) the capture request flag.
bool TakeCaptureRequest();

// Format watch thread (SensorFmtThread).
void SensorFmtStart();
void SensorFmtStop();
