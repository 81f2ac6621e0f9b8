#pragma once
// Video analysis of door 1's camera: two analysis pictures 120 ms apart are
// compared block by block on the image engine; with the human filter on, the
// changed region is searched for persons. The result raises the motion event
// and starts, extends and ends event recordings. Call control switches the
// monitoring on and off.
#include <cstdint>

#include "platform/mi_sys.h"

void ZuboMDMsgHandle(int on);
// 1 while motion monitoring is on.
int GetMDMsgState();
// Apply the alarm sensitivity and the alarm zone of the settings.
void MotionDetectSetSensitivity(int level);
void MotionDetectSetZone();

// What the analysis calls in call control and the motion-event module. Unset
// entries are skipped (getters read as idle, door 1, nothing allowed).
namespace VideoAnalysisTimer {
enum Id { kMdRearmTimer, kCallTimeout, kRecordStopTimer, kAnalysisDelay };
}
struct VideoAnalysisHooks {
  uint16_t (*GetSystemMainState)();  // whole state: high byte what, low byte door 1 or 2
  void (*SetSystemMainState)(uint16_t state);
  uint8_t (*GetCurrentDoor)();  // 0 door 1, 1 door 2
  void (*SetCurrentDoor)(uint8_t door);
  void (*DoorMonitorSwitch)(int door, int on);
  void (*SetVideoActive)(uint8_t on);
  uint16_t (*GetTimer)(VideoAnalysisTimer::Id timer);  // 10 ms ticks, 0xFFFF stopped
  void (*SetTimer)(VideoAnalysisTimer::Id timer, uint16_t ticks);
  int16_t (*GetRecordKeepAlive)();  // -1 idle
  void (*SetRecordKeepAlive)(int16_t ticks);
  int (*MotionAlarmAllowed)();
  int (*MotionRecordAllowed)();
  void (*SetMotionEventFlag)();
  int (*GetHumanFliterState)();  // 2 filter off, else the person result
};
void VideoAnalysisSetHooks(const VideoAnalysisHooks& hooks);

inline constexpr uint16_t kAnalysisTimerStopped = 0xFFFF;
inline constexpr uint16_t kAnalysisDelayTicks = 300;
// Sensitivity thresholds of an 8x8 block's SAD.
inline constexpr uint16_t kMotionThresholds[3] = {8160, 6720, 2880};

void StartVideoAnalysis();
void StopVideoAnalysis();
// One analysis cycle over two pictures of the analysis channel (frame A, then
// frame B 120 ms later).
void VideoAnalysisCycle(const MI_SYS_BufInfo_t* frameA, const MI_SYS_BufInfo_t* frameB);

// IVE handle 3. 0, or the engine's error.
int MotionDetectInit();
void MotionDetectDeInit();
// > 0 motion, 0 none, < 0 an image-engine or memory error (never motion).
int MotionDetectProc(const MI_SYS_BufInfo_t* frameA, const MI_SYS_BufInfo_t* frameB);

// IVE handle 2, the RGB work image and the person network. 0 or -1.
int HumanDetectInit();
void HumanDetectDeInit();
// Persons found in the changed region of B (0-5); 0 when nothing ran or failed.
int HumanDetectProc(const MI_SYS_BufInfo_t* frameA, const MI_SYS_BufInfo_t* frameB);
// Debounce: a found person holds for 21 cycles without one.
void SetHumanFliterResult(uint8_t found);
int GetHumanFliterResult();
// Pads a region's first and last pixel on an axis of `extent` pixels so that
// its size reaches a multiple of 32, staying inside the axis.
void PadRegionAxis(int& near, int& far, int extent);

// 1 when an alarm is due for this cycle's motion result.
int CheckAlarmTrigger(int motion);
// Event recording start when allowed and nothing else records or plays back.
void MotionRecordStart();
