#pragma once
// Call control and the motion-event module as the analysis sees them: a plain
// record the tests set and read, installed as the analysis and recorder hooks.
#include <cstdint>
#include <string>
#include <vector>

#include "src/Media/video_analysis.h"

struct CallStateDouble {
  uint16_t mainState = 0;
  uint8_t currentDoor = 0;
  uint8_t videoActive = 0;
  uint16_t timers[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};  // VideoAnalysisTimer order
  int16_t keepAlive = -1;
  int alarmAllowed = 1;
  int recordAllowed = 1;
  int motionEvents = 0;
  std::vector<std::string> calls;  // state changes and door switches, in order
};
extern CallStateDouble g_call;

// Fresh record; the human filter state follows AlarmSettings.humanFilter and
// the person result as the motion-event module computes it.
void InstallCallStateDouble();
