// Media start and teardown, input sizes, pipeline restart and the small calls
// other modules make into the video pipeline.
#include "src/Media/video_pipeline.h"

#include <atomic>

#include "platform/command.h"
#include "platform/mi_ai.h"
#include "platform/mi_ao.h"
#include "platform/mi_divp.h"
#include "platform/mi_sensor.h"
#include "platform/mi_sys.h"
#include "platform/mi_venc.h"
#include "platform/mi_vif.h"
#include "platform/mi_vpe.h"
#include "src/Common/AppLog.h"
#include "src/Media/audio.h"
#include "src/Media/video_pipeline_internal.h"

namespace {

// Replaced whole by VideoSetHooks; entries left null are skipped by every caller in this file.
VideoHooks g_hooks{};

// The input selection behind the sizes.
struct VideoInputSelection {
  uint8_t inputType;
  uint8_t prevInputType;
  uint8_t recordClass;
  uint8_t prevRecordClass;
  uint8_t rateIndex;
  uint8_t prevRateIndex;
};

// Held by builds and teardowns, by the size changes in SysInit and SetVideoDynamicsInfo, and by
// GetVideoDynamicsInfo for its copy.
std::mutex g_buildMutex;
// Set by VideoInit even when the build failed.
std::atomic<bool> g_builtOnce{false};
VideoDynamicsInfo g_dynamics{};
VideoInputSelection g_selection{};

// Set by the capture countdown's action and cleared by the drain thread through
// TakeCaptureRequest; the exchange lets each request be taken once.
std::atomic<bool> g_captureRequest{false};

constexpr uint16_t kCaptureWindowTicks = 10;
// Frames per second by rate index; index 4, the SysInit default, is 25.
constexpr uint8_t kRates[] = {5, 10, 15, 20, 25};

struct Size {
  uint16_t width;
  uint16_t height;
};

// Record size by record-size class.
Size RecordSizeOfClass(uint8_t recordClass) {
  switch (recordClass) {
    // Any other class gives 0x0, which SetVideoDynamicsInfo replaces with the sensor size.
    case 0: return {640, 480};
    case 1: return {1280, 720};
    case 2: return {1920, 1080};
    default: return {0, 0};
  }
}

}  // namespace

void VideoSetHooks(const VideoHooks& hooks) { g_hooks = hooks; }
const VideoHooks& VideoHooksGet() { return g_hooks; }

bool IdrCountdownRunning() {
  // A missing hook reads as stopped; 0 and 0xFFFF both count as not running.
  if (!g_hooks.IdrRequestTimer) return false;
  const uint16_t ticks = g_hooks.IdrRequestTimer();
  return ticks != kVideoTimerStopped && ticks != 0;
}

std::mutex& VideoBuildMutex() { return g_buildMutex; }
bool VideoBuiltOnce() { return g_builtOnce; }
VideoDynamicsInfo& VideoDynamicsLocked() { return g_dynamics; }

VideoDynamicsInfo GetVideoDynamicsInfo() {
  std::lock_guard lock(g_buildMutex);
  return g_dynamics;
}

void WorkerControl::Start(void (*body)()) {
  // run is tested and set under the mutex, so a second Start while the flag is set starts nothing.
  // The flag stays set until Stop, even after body returns.
  std::lock_guard lock(mutex);
  if (run) return;
  run = true;
  thread = std::thread(body);
}

void WorkerControl::Stop() {
  // The thread is moved out under the lock and joined outside it, so the worker can take the mutex
  // while it winds down. With no thread, Stop only clears the flag.
  std::thread t;
  {
    std::lock_guard lock(mutex);
    run = false;
    t = std::move(thread);
  }
  changed.notify_all();
  if (t.joinable()) t.join();
}

int SysInit() {
  plat_shell("rm /OTABurnStart");
  // A failing MI_SYS_Init is only logged; the start goes on.
  if (MI_S32 rc = MI_SYS_Init()) APP_LOG_ERR("MI_SYS_Init Fail %#x", static_cast<unsigned>(rc));
  plat_shell("insmod /customer/ko/nvp6124b.ko chmap=1");
  MI_SNR_SetRes(0, 0);
  MI_SNR_Enable(0);
  if (g_hooks.OsdInit) {
    // An OSD init failure returns before the defaults are set and before either thread starts.
    if (int rc = g_hooks.OsdInit()) return rc;
  }
  if (g_hooks.OsdRegionInit) g_hooks.OsdRegionInit();
  {
    std::lock_guard lock(g_buildMutex);
    // Defaults are 1920x1080 at 25, input type 4, record class 2 and rate index 4; the record size
    // is left as it was.
    g_dynamics.sensorWidth = 1920;
    g_dynamics.sensorHeight = 1080;
    g_dynamics.frameRate = 25;
    g_selection.inputType = 4;
    g_selection.recordClass = 2;
    g_selection.rateIndex = 4;
  }
  // The threads start last, once the defaults exist.
  VencDrainStart();
  SensorFmtStart();
  return 0;
}

// Sensor size by input type (four of them force a 640x480 record), record size
// by class; a record size still 0 takes the sensor size.
void SetVideoDynamicsInfo(int type) {
  std::lock_guard lock(g_buildMutex);
  VideoInputSelection& s = g_selection;
  // The class gives the first record size; types 1, 2, 5 and 6 override it with 640x480, and types
  // 0 and 3 cap classes above 1 at 1280x720. Type 0 with class 2 gives 1280x720 for both; type 4
  // with class 0 gives sensor 1920x1080, record 640x480.
  Size record = RecordSizeOfClass(s.recordClass);
  Size sensor{0, 0};
  switch (s.inputType) {
    case 1: sensor = {960, 288}, record = {640, 480}; break;
    case 2: sensor = {960, 240}, record = {640, 480}; break;
    case 5: sensor = {1920, 288}, record = {640, 480}; break;
    case 6: sensor = {1920, 240}, record = {640, 480}; break;
    case 4: sensor = {1920, 1080}; break;
    case 0:
    case 3:
      sensor = {1280, 720};
      if (s.recordClass > 1) record = {1280, 720};
      break;
    default: break;
  }
  // An unknown class left the record 0 wide, so it takes the sensor size.
  if (record.width == 0) record = sensor;
  // An unknown input type writes nothing: no size, rate, type or previous value changes.
  if (sensor.width == 0) return;
  VideoDynamicsInfo& d = g_dynamics;
  d.sensorWidth = sensor.width;
  d.sensorHeight = sensor.height;
  d.recordWidth = record.width;
  d.recordHeight = record.height;
  // Type 0 forces 25; otherwise the indexed rate, and an index past the five entries also gives
  // 25. sizeof gives the count because the entries are single bytes.
  d.frameRate = type == 0 || s.rateIndex >= sizeof kRates ? 25 : kRates[s.rateIndex];
  d.type = type;
  s.prevInputType = s.inputType;
  s.prevRecordClass = s.recordClass;
  s.prevRateIndex = s.rateIndex;
  APP_LOG_INFO("sensor w:%d h:%d", d.sensorWidth, d.sensorHeight);
  APP_LOG_INFO("record w:%d h:%d", d.recordWidth, d.recordHeight);
  APP_LOG_INFO("rate:%d type:%d", d.frameRate, d.type);
}

int VideoInit() {
  std::lock_guard lock(g_buildMutex);
  const int rc = VideoInitLocked();
  g_builtOnce = true;
  return rc;
}

int VideoDeInit() {
  std::lock_guard lock(g_buildMutex);
  return VideoDeInitLocked();
}

void VideoRestart() {
  // The drain thread is paused before the lock is taken, so it holds no encoder stream while
  // channels are destroyed and rebuilt; both build results are dropped.
  VencDrainPause();
  {
    std::lock_guard lock(g_buildMutex);
    VideoDeInitLocked();
    VideoInitLocked();
  }
  VencDrainResume();
  if (!g_hooks.OsdPictureShow || !g_hooks.OsdPictureDuration) return;
  // Overlays whose display countdown is neither 0 nor stopped are shown again with blink and
  // duration 0.
  for (int row = 0; row < kPictureOverlayRows; ++row) {
    const uint16_t ticks = g_hooks.OsdPictureDuration(row);
    if (ticks != kVideoTimerStopped && ticks != 0) g_hooks.OsdPictureShow(row, 0, 0);
  }
}

void SysDeInit() {
  // The format watch and drain threads stop before the teardown, so no rebuild or stream read
  // overlaps it. The blocks' devices are de-initialised after the pipeline and audio, then their
  // kernel modules removed.
  SensorFmtStop();
  VencDrainStop();
  VideoDeInit();
  if (g_hooks.OsdPictureHide) {
    for (int row = 0; row < kPictureOverlayRows; ++row) g_hooks.OsdPictureHide(row);
  }
  if (g_hooks.StopVideoAnalysis) g_hooks.StopVideoAnalysis();
  AudioDeInit();
  MI_SNR_Disable(0);
  MI_VENC_DeInitDev();
  MI_DIVP_DeInitDev();
  MI_VPE_DeInitDev();
  MI_VIF_DeInitDev();
  MI_AO_DeInitDev();
  MI_AI_DeInitDev();
  MI_SNR_DeInitDev();
  plat_shell("rmmod mi_ao mi_divp mi_ai mi_venc mi_vif mi_vpe mi_sensor drv_ms_cus_nvp6124b");
}

void VencRequestIdr() {
  // Only the H.264 channels 0 and 1; JPEG channel 2 is not asked.
  MI_VENC_RequestIdr(0, MI_TRUE);
  MI_VENC_RequestIdr(1, MI_TRUE);
}

void CapturePicture(int /*channel*/) {
  APP_LOG_INFO("===Auto capture");
  // Opens a capture window of 10 ticks; the channel argument is ignored.
  if (g_hooks.SetCaptureWindow) g_hooks.SetCaptureWindow(kCaptureWindowTicks);
}

void SetCaptureRequest() { g_captureRequest = true; }
bool TakeCaptureRequest() { return g_captureRequest.exchange(false); }
