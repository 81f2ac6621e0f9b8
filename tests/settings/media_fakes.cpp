// Stand-ins for the media pipeline calls made by the settings, counting calls.
#include "media_fakes.h"

MediaCalls gMediaCalls;

void MotionDetectSetSensitivity(int level) {
  ++gMediaCalls.sensitivity;
  gMediaCalls.lastLevel = level;
}
void MotionDetectSetZone() { ++gMediaCalls.zone; }
void MP4RecordStop() { ++gMediaCalls.recordStop; }
