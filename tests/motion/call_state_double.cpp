/*
 * Routes the analysis and recorder hooks to the global record g_call, so a test drives call
 * control by setting its fields and reads back what the analysis did. Every hook is a captureless
 * lambda that reads or writes g_call directly, and the two setter kinds that matter for ordering,
 * state changes and door switches, also append a text line to g_call.calls. The record must be
 * reset through this function before each case, because it also re-registers both hook sets.
 */
#include "tests/motion/call_state_double.h"

#include "src/Control/UserSettings.h"
#include "src/Media/mp4_record.h"

CallStateDouble g_call;

void InstallCallStateDouble() {
  // Restores the defaults declared in the struct: all timers stopped at 0xFFFF, keepAlive -1,
  // alarm and recording allowed, no events.
  g_call = {};
  VideoAnalysisHooks h{};
  h.GetSystemMainState = [] { return g_call.mainState; };
  h.SetSystemMainState = [](uint16_t s) {
    g_call.mainState = s;
    // The state is logged in decimal, so 0x201 appears as "state 513".
    g_call.calls.push_back("state " + std::to_string(s));
  };
  h.GetCurrentDoor = [] { return g_call.currentDoor; };
  h.SetCurrentDoor = [](uint8_t d) { g_call.currentDoor = d; };
  h.DoorMonitorSwitch = [](int door, int on) {
    g_call.calls.push_back("door " + std::to_string(door) + " " + std::to_string(on));
  };
  h.SetVideoActive = [](uint8_t on) { g_call.videoActive = on; };
  h.GetTimer = [](VideoAnalysisTimer::Id t) { return g_call.timers[t]; };
  h.SetTimer = [](VideoAnalysisTimer::Id t, uint16_t v) { g_call.timers[t] = v; };
  h.GetRecordKeepAlive = [] { return g_call.keepAlive; };
  h.SetRecordKeepAlive = [](int16_t v) { g_call.keepAlive = v; };
  h.MotionAlarmAllowed = [] { return g_call.alarmAllowed; };
  h.MotionRecordAllowed = [] { return g_call.recordAllowed; };
  h.SetMotionEventFlag = [] { ++g_call.motionEvents; };
  // With the filter off the analysis sees 2 whatever the detector found; with it on, the debounced
  // person result.
  h.GetHumanFliterState = [] { return AlarmSettings.humanFilter == 0 ? 2 : GetHumanFliterResult(); };
  VideoAnalysisSetHooks(h);
  Mp4RecordHooks r{};
  r.FreeSize = [](int) { return 0; };
  // The recorder writes the same timer slot and keep-alive field as the analysis hooks, so a test
  // sees the recorder's changes in g_call.
  r.SetRecordStopTimer = [](uint16_t t) { g_call.timers[VideoAnalysisTimer::kRecordStopTimer] = t; };
  r.SetRecordKeepAlive = [](int16_t t) { g_call.keepAlive = t; };
  MP4RecordSetHooks(r);
}
