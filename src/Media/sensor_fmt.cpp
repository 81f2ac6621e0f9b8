// SensorFmtThread: polls the analog decoder's detection status every 500 ms,
// applies a new input format to the decoder and rebuilds the pipeline when the
// input size changes; resets the decoder after 11 polls without lock.
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "src/Common/AppLog.h"
#include "src/Control/Pr2000.h"
#include "src/Media/video_pipeline_internal.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr int kLossResetPolls = 10;
constexpr uint8_t kRates[] = {25, 30, 50, 60};

std::atomic<int> g_videoLoss{0};
std::atomic<int> g_fmtChange{0};

// Lives for the whole process, like the thread it controls.
WorkerControl& Control() {
  static auto* c = new WorkerControl;
  return *c;
}

// A detected format: decoder mode, its key and the picture size it delivers.
struct DetectedFormat {
  Pr2000Mode mode;
  uint32_t key;
  uint16_t width;
  uint16_t height;
};

// The watch's memory between polls.
struct WatchState {
  uint32_t appliedKey = 0;  // 0 at start: the first locked poll always applies
  int standard720 = 0;      // last standard guessed for an undecided 720p input
};

uint8_t ReadStatus(uint8_t reg) {
  uint8_t value = 0;
  Pr2000ReadPageReg(0, reg, &value);
  return value;
}

// Standard of an HD input from status bits 6-7; code 2 is decided by page 0
// register 1 (720p, alternating while it reads 0xF8) or register 2 (1080p).
int HdStandard(uint8_t bits, bool is720, WatchState* w) {
  switch (bits) {
    case 0: return 1;
    case 1: return 2;
    case 3: return 5;
    default: break;
  }
  if (!is720) return (ReadStatus(2) & 0x04) ? 3 : 2;
  w->standard720 = ReadStatus(1) == 0xF8 && w->standard720 == 3 ? 2 : 3;
  return w->standard720;
}

// False for a resolution code the pipeline has no size for.
bool Detect(uint8_t status, WatchState* w, DetectedFormat* out) {
  const int resolution = status & 0x07;
  const uint8_t standardBits = status >> 6;
  switch (resolution) {
    case 0: *out = {{0, 0, 0}, 0, 720, 240}; break;
    case 1: *out = {{0, 1, 1}, 0, 720, 288}; break;
    case 2: *out = {{HdStandard(standardBits, true, w), 5, 7}, 0, 1280, 720}; break;
    case 3: *out = {{HdStandard(standardBits, false, w), 7, 9}, 0, 1920, 1080}; break;
    default: return false;
  }
  const Pr2000Mode& m = out->mode;
  out->key = static_cast<uint32_t>(m.standard) << 16 | static_cast<uint32_t>(m.cameraResolution) << 8 |
             static_cast<uint32_t>(m.vidOutResolution);
  return true;
}

// New sizes and type 0; true when the sensor size changed.
bool ApplySize(uint16_t width, uint16_t height) {
  std::lock_guard lock(VideoBuildMutex());
  VideoDynamicsInfo& d = VideoDynamicsLocked();
  const bool changed = d.sensorWidth != width || d.sensorHeight != height;
  d.type = 0;
  d.sensorWidth = width;
  d.sensorHeight = height;
  return changed;
}

void Apply(const DetectedFormat& f, WatchState* w) {
  g_fmtChange = 1;
  APP_LOG_INFO("Change fmt start");
  SetPr2000Mode(&f.mode);
  if (ApplySize(f.width, f.height)) VideoRestart();
  w->appliedKey = f.key;
  APP_LOG_INFO("Change fmt end");
  g_fmtChange = 0;
}

void Poll(WatchState* w) {
  uint8_t status = 0;
  if (Pr2000ReadPageReg(0, 0, &status) != 0) return;
  {
    std::lock_guard lock(VideoBuildMutex());
    VideoDynamicsLocked().frameRate = kRates[(status >> 4) & 3];
  }
  if (!(status & 0x08)) {
    if (++g_videoLoss > kLossResetPolls) {
      Pr2000Reset();
      g_videoLoss = 0;
    }
    return;
  }
  g_videoLoss = 0;
  DetectedFormat f{};
  if (Detect(status, w, &f) && f.key != w->appliedKey) Apply(f, w);
}

// Polls only once the pipeline has been built, so the first format applied
// never races the start-up build.
void SensorFmtThread() {
  prctl(PR_SET_NAME, "SensorFmtThread");
  APP_LOG_INFO("PID = %u", static_cast<unsigned>(gettid()));
  Pr2000Init();
  WatchState w;
  WorkerControl& c = Control();
  for (;;) {
    {
      std::unique_lock lock(c.mutex);
      if (c.changed.wait_for(lock, kPollInterval, [&] { return !c.run; })) return;
    }
    if (VideoBuiltOnce()) Poll(&w);
  }
}

}  // namespace

void SensorFmtStart() { Control().Start(SensorFmtThread); }

void SensorFmtStop() { Control().Stop(); }

int GetVideoLoss() {
  const int loss = g_videoLoss;
  APP_LOG_INFO("video loss %d", loss);
  return loss;
}

int GetVideoFmtChange() { return g_fmtChange; }
