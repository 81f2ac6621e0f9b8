// The video-analysis thread: two pictures of the analysis channel per cycle,
// the person check and the motion test, the motion event, event and continuous
// recording; and the monitoring switch of door 1's camera.
#include "src/Media/video_analysis.h"

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/Common/AppLog.h"
#include "src/Control/UserSettings.h"
#include "src/Media/mp4_record.h"
#include "src/Media/sd_playback.h"

namespace {

constexpr uint16_t kStateIdle = 0x000;
// High byte 2, low byte 1, in the high-byte/low-byte layout of the state hook.
constexpr uint16_t kStateMonitorDoor1 = 0x201;
constexpr uint16_t kRecordMinLeft = 5499;  // at least about 10 s of 65 s recorded
// The analysis waits this long before initialising; a stop during the wait returns with nothing
// initialised.
constexpr auto kStartDelay = std::chrono::seconds(5);
constexpr auto kFrameGap = std::chrono::milliseconds(120);
constexpr auto kCyclePause = std::chrono::milliseconds(60);

// Each wrapper below falls back to a default when its entry is null.
VideoAnalysisHooks g_hooks{};
// 1 from ZuboMDMsgHandle(1) until ZuboMDMsgHandle(0).
std::atomic<int> g_monitoring{0};

struct AnalysisThread {
  std::mutex mutex;
  std::condition_variable wake;
  bool run = false;
  std::thread thread;
};
AnalysisThread g_analysis;

uint16_t main_state() { return g_hooks.GetSystemMainState ? g_hooks.GetSystemMainState() : kStateIdle; }
uint8_t current_door() { return g_hooks.GetCurrentDoor ? g_hooks.GetCurrentDoor() : 0; }
uint16_t timer(VideoAnalysisTimer::Id t) { return g_hooks.GetTimer ? g_hooks.GetTimer(t) : kAnalysisTimerStopped; }
void set_timer(VideoAnalysisTimer::Id t, uint16_t ticks) {
  if (g_hooks.SetTimer) g_hooks.SetTimer(t, ticks);
}
// Counting down: neither at 0 nor stopped (top bit set).
bool timer_running(uint16_t ticks) { return ticks != 0 && !(ticks & 0x8000); }
int16_t keep_alive() { return g_hooks.GetRecordKeepAlive ? g_hooks.GetRecordKeepAlive() : -1; }
bool alarm_allowed() { return g_hooks.MotionAlarmAllowed && g_hooks.MotionAlarmAllowed(); }
bool record_allowed() { return g_hooks.MotionRecordAllowed && g_hooks.MotionRecordAllowed(); }
// 2 means the filter is off, so a missing hook disables the person check.
int human_filter_state() { return g_hooks.GetHumanFliterState ? g_hooks.GetHumanFliterState() : 2; }
bool event_mode() { return AlarmSettings.sdRecordMode == 0; }

// Door 1 into monitoring for the analysis.
void monitor_door1() {
  if (g_hooks.SetCurrentDoor) g_hooks.SetCurrentDoor(0);
  if (g_hooks.SetSystemMainState) g_hooks.SetSystemMainState(kStateMonitorDoor1);
  set_timer(VideoAnalysisTimer::kCallTimeout, kAnalysisTimerStopped);
  if (g_hooks.DoorMonitorSwitch) g_hooks.DoorMonitorSwitch(0, 1);
  // Arms the analysis delay, 300 ticks, which is 3 s at 10 ms ticks. While it counts down,
  // VideoAnalysisCycle starts no event recording.
  set_timer(VideoAnalysisTimer::kAnalysisDelay, kAnalysisDelayTicks);
  if (g_hooks.SetVideoActive) g_hooks.SetVideoActive(1);
}

// Sleeps unless the thread is asked to stop; false once it is.
bool wait_running(std::chrono::milliseconds time) {
  std::unique_lock lock(g_analysis.mutex);
  // wait_for returns true when run was cleared, so the result is negated.
  return !g_analysis.wake.wait_for(lock, time, [] { return !g_analysis.run; });
}

// Pictures of different sizes skip the cycle.
bool same_size(const MI_SYS_BufInfo_t& a, const MI_SYS_BufInfo_t& b) {
  return a.stFrameData.u16Width == b.stFrameData.u16Width && a.stFrameData.u16Height == b.stFrameData.u16Height;
}

void analysis_thread() {
  prctl(PR_SET_NAME, "VideoAnalysisThread");
  if (!wait_running(kStartDelay)) return;
  MotionDetectInit();
  HumanDetectInit();
  MotionDetectSetZone();
  const MI_SYS_ChnPort_t port{E_MI_MODULE_ID_DIVP, 0, 0, 0};
  do {
    MI_SYS_BufInfo_t a{}, b{};
    MI_SYS_BUF_HANDLE ha = 0, hb = 0;
    // Inside do-while, continue jumps to the condition, so a failed fetch retries after the 60 ms
    // pause.
    if (MI_SYS_ChnOutputPortGetBuf(&port, &a, &ha) != MI_SUCCESS) continue;
    // A is held through the 120 ms gap. If a stop arrives meanwhile, B is not fetched and only A
    // is returned.
    if (wait_running(kFrameGap) && MI_SYS_ChnOutputPortGetBuf(&port, &b, &hb) == MI_SUCCESS) {
      VideoAnalysisCycle(&a, &b);
      MI_SYS_ChnOutputPortPutBuf(hb);
    }
    MI_SYS_ChnOutputPortPutBuf(ha);
  } while (wait_running(kCyclePause));
  // Deinitialised in the reverse order of initialisation.
  HumanDetectDeInit();
  MotionDetectDeInit();
}

}  // namespace

void VideoAnalysisSetHooks(const VideoAnalysisHooks& hooks) { g_hooks = hooks; }

void ZuboMDMsgHandle(int on) {
  // Either switch stops the rearm timer first.
  set_timer(VideoAnalysisTimer::kMdRearmTimer, kAnalysisTimerStopped);
  if (!on) {
    set_timer(VideoAnalysisTimer::kRecordStopTimer, kAnalysisTimerStopped);
    MP4RecordStop();
    g_monitoring = 0;
    return;
  }
  uint16_t state = main_state();
  uint8_t door = current_door();
  APP_LOG_INFO("%#x %d", unsigned(state), door);
  unsigned what = state >> 8;
  // For example, 0x302 (what 3, door 2) is busy, while 0x201 has low byte 1 and is not.
  bool door2_busy = what >= 1 && what <= 3 && (state & 0xFF) == 2;  // ringing, monitoring or talking
  // Door 1 is taken over only when door 2 is not busy and door 1 is current or the system is idle.
  // The flag is set in every case.
  if (!door2_busy && (door == 0 || state == kStateIdle)) monitor_door1();
  g_monitoring = 1;
}

int GetMDMsgState() { return g_monitoring; }

int CheckAlarmTrigger(int motion) {
  // With the filter off (2), only positive motion triggers, so error results never do. Otherwise
  // the debounced person result alone decides.
  return human_filter_state() == 2 ? motion > 0 : GetHumanFliterResult() != 0;
}

void MotionRecordStart() {
  // Keep-alive -1 means idle; any other value blocks the start.
  if (record_allowed() && !GetPlaybackState() && !GetMP4RecordState() && keep_alive() == -1) MP4RecordStart();
}

void VideoAnalysisCycle(const MI_SYS_BufInfo_t* frameA, const MI_SYS_BufInfo_t* frameB) {
  if (!same_size(*frameA, *frameB)) return;
  // A known person holds without running the detector until it has been missed long enough.
  SetHumanFliterResult(GetHumanFliterResult() ? 0 : uint8_t(HumanDetectProc(frameA, frameB)));
  int motion = MotionDetectProc(frameA, frameB);
  bool door1 = current_door() == 0;
  if (CheckAlarmTrigger(motion)) {
    if (alarm_allowed() && door1 && g_hooks.SetMotionEventFlag) g_hooks.SetMotionEventFlag();
    // Starts only with no recording, the analysis delay not counting down, door 1 current, record
    // mode 0 and recording allowed.
    if (!GetMP4RecordState() && !timer_running(timer(VideoAnalysisTimer::kAnalysisDelay)) && door1 && event_mode() && record_allowed())
      MotionRecordStart();
    // Extends the recording only on real motion or when the filter state reads 1.
    if (GetMP4RecordState() && (motion > 0 || human_filter_state() == 1)) MP4RecordKeepAlive();
  }
  if (event_mode()) {
    uint16_t left = timer(VideoAnalysisTimer::kRecordStopTimer);
    // Ends the recording once keep-alive is 0 and the stop timer has 5499 ticks or fewer left.
    // Keep-alive is first set back to -1, idle.
    if (keep_alive() == 0 && timer_running(left) && left <= kRecordMinLeft) {
      if (g_hooks.SetRecordKeepAlive) g_hooks.SetRecordKeepAlive(-1);
      MP4RecordStop();
    }
  } else if (!GetMP4RecordState() && record_allowed()) {
    MP4RecordStart();
  }
}

void StartVideoAnalysis() {
  std::lock_guard lock(g_analysis.mutex);
  // A second start while running does nothing. After StopVideoAnalysis has joined, the thread can
  // start again.
  if (g_analysis.run || g_analysis.thread.joinable()) return;
  g_analysis.run = true;
  g_analysis.thread = std::thread(analysis_thread);
}

void StopVideoAnalysis() {
  {
    std::lock_guard lock(g_analysis.mutex);
    // run is cleared under the lock before notifying, so wait_running cannot miss the stop.
    g_analysis.run = false;
  }
  g_analysis.wake.notify_all();
  // The join returns after the thread has deinitialised both detectors.
  if (g_analysis.thread.joinable()) g_analysis.thread.join();
}
