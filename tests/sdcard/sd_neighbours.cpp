/*
 * Weak neighbours of the card storage, recorder and playback, each of which answers from g_nb or
 * appends its argument there. Tests steer them by setting g_nb's fields and afterwards check the
 * recorded vectors. The playback senders copy each frame under g_nb.sentMutex, so a reader on
 * another thread sees whole entries. InstallRecorderHooks wires the recorder's hooks to g_nb's IDR
 * counter, stop countdown and keep-alive.
 */
#include "tests/sdcard/sd_neighbours.h"

SdNeighbours g_nb;

__attribute__((weak)) uint8_t gCurrentDoor = 0;
__attribute__((weak)) int MotionAlarmAllowed() { return g_nb.alarmAllowed; }
__attribute__((weak)) int MotionRecordAllowed() { return g_nb.recordAllowed; }
__attribute__((weak)) int GetSystemMainState() { return g_nb.mainState; }
__attribute__((weak)) int GetMDMsgState() { return g_nb.monitoring; }
// Keeps monitoring in step with the last switch, so GetMDMsgState reports what was last requested.
__attribute__((weak)) void ZuboMDMsgHandle(int on) {
  g_nb.mdSwitches.push_back(on);
  g_nb.monitoring = on;
}
__attribute__((weak)) int IsMqttOnline() { return g_nb.online; }
__attribute__((weak)) void IPC_APP_report_sd_status_changed(int status) { g_nb.sdReports.push_back(status); }
__attribute__((weak)) int GetTimeZoneOffset() { return g_nb.zoneOffset; }

namespace {
// Copies the bytes, so no pointer to the caller's buffer is kept.
void record(std::vector<SentFrame>& to, int session, uint32_t codec, uint32_t type, const uint8_t* data,
            uint32_t size, uint64_t pts, uint64_t ts) {
  std::lock_guard lock(g_nb.sentMutex);
  to.push_back({session, codec, type, std::vector<uint8_t>(data, data + size), pts, ts});
}
}  // namespace

__attribute__((weak)) int zubo_ipc_playback_send_video_frame(int session, PlaybackVideoFrame* f) {
  record(g_nb.video, session, f->codec, f->frameType, f->data, f->size, f->pts, f->timestamp);
  return 0;
}
__attribute__((weak)) int zubo_ipc_playback_send_audio_frame(int session, PlaybackAudioFrame* f) {
  record(g_nb.audio, session, f->codec, 0, f->data, f->size, f->pts, f->timestamp);
  return 0;
}

// The two nullptr slots stay unset. The lambdas count IDR requests and store the stop-timer and
// keep-alive values that the recorder hands over.
void InstallRecorderHooks(int (*freeSize)(int mode)) {
  MP4RecordSetHooks({freeSize, nullptr, nullptr, [] { ++g_nb.idrRequests; },
                     [](uint16_t t) { g_nb.recordStopTimer = t; }, [](int16_t t) { g_nb.keepAlive = t; }});
}

// Motion detection calls of the settings, which the storage mode reads.
__attribute__((weak)) void MotionDetectSetSensitivity(int) {}
__attribute__((weak)) void MotionDetectSetZone() {}
