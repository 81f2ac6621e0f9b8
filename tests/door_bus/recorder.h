#pragma once
// Recording stand-ins for the modules call control calls (video, audio,
// overlays, motion, SD card, ring buffer, camera SDK, DP reports, SDK glue,
// LEDs): each call is recorded as one line ("ResponedDoorbell 0 0") with its
// monotonic time; their answers are set by the tests.
#include <cstdint>
#include <string>
#include <vector>

struct RecordedCall {
  uint64_t ms;
  std::string text;
};

struct StandInAnswers {
  int aliveSessions = 0;
  int videoLoss = 0;
  int mdState = 0;
  int sdStatus = 5;
  int online = 0;
  int ledStatus = 0;
  bool writeSnapshot = true;  // CapturePicture writes "/dev/demo_snapshot.jpg"
};
extern StandInAnswers gAnswers;

std::vector<RecordedCall> Calls();
// Texts of the calls whose text starts with prefix.
std::vector<std::string> CallsOf(const std::string& prefix);
void ClearCalls();
// Waits until a call starting with prefix was recorded; its time, or 0.
uint64_t WaitCall(const std::string& prefix, int timeout_ms);
uint64_t NowMs();
