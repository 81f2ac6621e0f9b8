#pragma once
// Video capture and encoding: the door camera through the analog decoder into
// the SoC's video input and processing, H.264 main (encoder channel 0,
// 1280x720) and sub stream (channel 1, 640x360), JPEG snapshots (channel 2,
// 640x360 at 10 a second) and a 480x288 picture for the video analysis (scaler
// channel 0). venc_channel_func drains the encoders into ring-buffer channels 0
// and 1, the open MP4 recording and the snapshot file; SensorFmtThread watches
// the decoder and rebuilds the pipeline when the input size changes.
#include <cstdint>

#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

// Instant key frame on both H.264 encoder channels.
void VencRequestIdr();
// Arms a JPEG capture into "/dev/demo_snapshot.jpg" (the channel is not used).
void CapturePicture(int channel);
// Video-loss counter of the input.
int GetVideoLoss();
// Set while a new input format is being applied.
int GetVideoFmtChange();

// What the pipeline calls in its neighbours: call control's countdowns (10 ms
// ticks, 0xFFFF stopped) and flags, the device's online flag, the
// application's frame put, the OSD and the video analysis. Unset entries are
// skipped (an unset flag reads 0, an unset countdown reads stopped, an unset
// OsdInit succeeds).
struct VideoHooks {
  uint16_t (*IdrRequestTimer)();
  void (*SetAnalysisDelay)(uint16_t ticks);
  void (*SetRecordStopTimer)(uint16_t ticks);
  void (*SetCaptureWindow)(uint16_t ticks);
  bool (*VideoActive)();
  bool (*Online)();
  // Puts an H.264 frame into ring-buffer channel 0 or 1.
  void (*PutFrameToRingBuffer)(int channel, MediaFrame* frame);
  int (*OsdInit)();
  void (*OsdRegionInit)();
  void (*OsdPictureShow)(int row, int blink, int duration);
  void (*OsdPictureHide)(int row);
  uint16_t (*OsdPictureDuration)(int row);  // the row's display countdown
  void (*StopVideoAnalysis)();
};
void VideoSetHooks(const VideoHooks& hooks);

inline constexpr int kPictureOverlayRows = 2;  // lock and gate pictures
inline constexpr uint16_t kVideoTimerStopped = 0xFFFF;
inline constexpr const char* kSnapshotPath = "/dev/demo_snapshot.jpg";

// Sizes of the current input format.
struct VideoDynamicsInfo {
  uint16_t sensorWidth;   // capture size fed to the video input and processing
  uint16_t sensorHeight;
  uint16_t recordWidth;   // size the MP4 recorder gives its H.264 track
  uint16_t recordHeight;
  uint8_t frameRate;      // informational
  int32_t type;           // argument of the last SetVideoDynamicsInfo
};
VideoDynamicsInfo GetVideoDynamicsInfo();

// Media start: media system, decoder driver, sensor pad, OSD, defaults
// (1920x1080, input type 4, class 2, rate index 4), then the drain and format
// watch threads. 0, or the OSD's error (then nothing more is started).
int SysInit();
// Teardown before an upgrade: stops both threads, the pipeline, the picture
// overlays, the video analysis and the audio, then every media block.
void SysDeInit();
// Sizes from the input type and record-size class (see the .cpp).
void SetVideoDynamicsInfo(int type);
// Builds the pipeline for the current sensor size; 0 or the first MI error of
// the input and processing steps.
int VideoInit();
// Tears it down; 0 or the first failing step's code (every step is tried).
int VideoDeInit();
// Pauses the drain thread (acknowledged), rebuilds, resumes, re-shows running
// picture overlays.
void VideoRestart();

// Encoder rows 0-2: -1 for another row, else 0 or the first MI error.
int VencChnCreate(int row);
int VencChnDestroy(int row);
int VencChnCreateAll();
int VencChnDestroyAll();
// Analysis scaler: 0 or the first MI error.
int DIVPChnCreate();
int DIVPChnDestroy();

// Action of the capture countdown: the next JPEG picture goes to the snapshot.
void SetCaptureRequest();
