#include "recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/board_root.h"
#include "src/Control/DpHandler.h"
#include "src/Control/LedStatus.h"
#include "src/Control/SdkGlue.h"
#include "src/Media/audio.h"
#include "src/Media/osd_overlay.h"
#include "src/Media/sd_card.h"
#include "src/Media/video_analysis.h"
#include "src/Media/video_pipeline.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

StandInAnswers gAnswers;

namespace {

// Guards gCalls; gChanged is signalled under it on every new record.
std::mutex gMutex;
std::condition_variable gChanged;
std::vector<RecordedCall> gCalls;

// vsnprintf truncates the text to 159 characters. NowMs is read after the lock is taken, so record
// times rise in vector order.
__attribute__((format(printf, 1, 2))) void Record(const char* fmt, ...) {
  char text[160];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::lock_guard lock(gMutex);
  gCalls.push_back({NowMs(), text});
  gChanged.notify_all();
}

// Every test starts without recorded calls and with the default answers.
struct StandInReset : ::testing::EmptyTestEventListener {
  // Runs before each test's fixture SetUp.
  void OnTestStart(const ::testing::TestInfo&) override {
    gAnswers = StandInAnswers{};
    ClearCalls();
  }
};
// Appending the listener is a side effect of this constant's initialisation. The gtest listener
// list takes ownership of the new object.
const bool kStandInReset = (::testing::UnitTest::GetInstance()->listeners().Append(new StandInReset), true);

}  // namespace

// Uses steady_clock, so durations measured between records are not affected when the simulated
// wall clock is set.
uint64_t NowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Returns a copy taken under the lock, so callers can iterate without holding it.
std::vector<RecordedCall> Calls() {
  std::lock_guard lock(gMutex);
  return gCalls;
}

std::vector<std::string> CallsOf(const std::string& prefix) {
  std::vector<std::string> texts;
  for (const auto& c : Calls())
    if (c.text.starts_with(prefix)) texts.push_back(c.text);
  return texts;
}

void ClearCalls() {
  std::lock_guard lock(gMutex);
  gCalls.clear();
}

// The predicate is evaluated before any waiting, so a timeout of 0 only checks the records already
// made. The time returned belongs to the latest matching record; 0 means none was seen before the
// timeout.
uint64_t WaitCall(const std::string& prefix, int timeout_ms) {
  std::unique_lock lock(gMutex);
  uint64_t found = 0;
  gChanged.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& c : gCalls)
      if (c.text.starts_with(prefix)) found = c.ms;
    return found != 0;
  });
  return found;
}

void VencRequestIdr() { Record("VencRequestIdr"); }
// The written content "JPEG" is what a later doorbell push reports, as in "Doorbell 0 JPEG 1".
void CapturePicture(int channel) {
  Record("CapturePicture %d", channel);
  if (!gAnswers.writeSnapshot) return;
  if (FILE* f = plat_fopen("/dev/demo_snapshot.jpg", "wb")) {
    std::fputs("JPEG", f);
    std::fclose(f);
  }
}
int GetVideoLoss() { return gAnswers.videoLoss; }
int GetVideoFmtChange() { return 0; }
void PlayUnlockPrompt() { Record("PlayUnlockPrompt"); }
void PlayDoorRingTone(int door) { Record("PlayDoorRingTone %d", door); }
void StopPromptPlayback() { Record("StopPromptPlayback"); }
void EndPromptPlayback() { Record("EndPromptPlayback"); }
void SetTalkVolume(int mode) { Record("SetTalkVolume %d", mode); }
void OsdPictureShow(int row, int blink, int duration) {
  Record("OsdPictureShow %d %d %d", row, blink, duration);
}
void OsdPictureHide(int row) { Record("OsdPictureHide %d", row); }
void OsdPictureTick() {}
void SetCaptureRequest() { Record("SetCaptureRequest"); }
void ZuboMDMsgHandle(int on) { Record("ZuboMDMsgHandle %d", on); }
void MotionDetectSetSensitivity(int level) { Record("MotionDetectSetSensitivity %d", level); }
void MotionDetectSetZone() { Record("MotionDetectSetZone"); }
int GetMDMsgState() { return gAnswers.mdState; }
int GetSDCardStatus() { return gAnswers.sdStatus; }
void zubo_ipc_ring_buffer_clean_user_state_and_buffer(int channel, int user) {
  Record("RingBufferClean %d %d", channel, user);
}
// %.*s prints exactly size bytes of picture, so the data needs no terminator.
int zubo_ipc_notify_door_bell_press_generic(int kind, const char* picture, int size, int type) {
  Record("Doorbell %d %.*s %d", kind, size, picture, type);
  return 0;
}
int zubo_ipc_get_alive_session_cnt() { return gAnswers.aliveSessions; }
void ResponedDoorbell(int door, int state) { Record("ResponedDoorbell %d %d", door, state); }
void ReportDoorUnlockState(int door, int on) { Record("ReportDoorUnlockState %d %d", door, on); }
int IPC_APP_Sync_Utc_Time() {
  Record("IPC_APP_Sync_Utc_Time");
  return 0;
}
void IPC_APP_reset_system_cb(int reason) { Record("IPC_APP_reset_system_cb %d", reason); }
int IsMqttOnline() { return gAnswers.online; }
// The pattern is kept in gAnswers, so GetLedStatus returns the last pattern set until the next
// test resets it.
void SetLedStatus(int pattern) {
  gAnswers.ledStatus = pattern;
  Record("SetLedStatus %d", pattern);
}
int GetLedStatus() { return gAnswers.ledStatus; }
