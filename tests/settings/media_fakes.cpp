// Stand-ins for the motion detection calls made by the settings, counting
// calls. Weak, so the real ones win once the link brings them in.
#include "media_fakes.h"

MotionCalls gMotionCalls;

__attribute__((weak)) void MotionDetectSetSensitivity(int level) {
  ++gMotionCalls.sensitivity;
  gMotionCalls.lastLevel = level;
}
__attribute__((weak)) void MotionDetectSetZone() { ++gMotionCalls.zone; }
