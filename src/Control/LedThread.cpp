/*
 * Drives LEDs 0-2 from a table of patterns. Each pass of the LED thread picks a rule, applies one
 * action per LED through SetLedOutput, and sleeps for that rule's step before the next pass. A
 * running set-up key selection (KeyStep) or a factory reset takes precedence over the chosen
 * pattern. SDK events are mapped onto patterns by IPC_APP_status_event.
 */
#include "src/Control/LedThread.h"

#include <cstdio>

#include "src/Control/AppThread.h"
#include "src/Control/CallData.h"
#include "src/Control/LedStatus.h"
#include "src/Control/NetManager.h"
#include "src/Control/ShiftReg.h"

std::atomic<int32_t> ResetInProgress{0};

namespace {

constexpr int kLedCount = 3;

// What one pass does to one LED.
enum LedAction : int {
  kKeep = -1,
  kOff = 0,
  kOn = 1,
  kOnWired = 2,  // on when on Ethernet, else off
  kOnWifi = 3,   // on when on WiFi, else off
  kToggle = 255,
};

struct LedRule {
  int step_ms;
  LedAction leds[kLedCount];
};

// Indexed by the LedPattern value, so the entries must stay in the enum's order; a pattern outside
// the table falls back to kKeepRule in CurrentRule.
constexpr LedRule kPatternRules[] = {
    {800, {kToggle, kOff, kOff}},           // kLedIdleBlink
    {500, {kKeep, kKeep, kKeep}},           // kLedHold
    {500, {kOff, kOnWired, kOnWifi}},       // kLedOnline
    {80, {kToggle, kKeep, kKeep}},          // kLedFastBlink
    {500, {kToggle, kToggle, kToggle}},     // kLedAllBlink
    {500, {kOn, kOn, kOn}},                 // kLedAllOn
    {80, {kToggle, kToggle, kToggle}},      // kLedAllFastBlink
};
constexpr LedRule kKeepRule = {500, {kKeep, kKeep, kKeep}};
constexpr LedRule kAllOffRule = {500, {kOff, kOff, kOff}};

std::atomic<int32_t> gLedStatus{kLedIdleBlink};

// Precedence: a running key selection freezes the LEDs, then a reset forces them off, and only
// then does gLedStatus choose. For example, pattern 7 or -1 is out of range and leaves the LEDs as
// they are.
const LedRule& CurrentRule() {
  if (KeyStep != 0) return kKeepRule;
  if (ResetInProgress != 0) return kAllOffRule;
  int32_t pattern = gLedStatus;
  if (pattern < 0 || pattern >= int32_t(sizeof kPatternRules / sizeof kPatternRules[0])) return kKeepRule;
  return kPatternRules[pattern];
}

void Apply(int led, LedAction action) {
  switch (action) {
    case kKeep:
      return;
    case kOnWired:
      SetLedOutput(led, WiredMode ? 1 : 0);
      return;
    case kOnWifi:
      SetLedOutput(led, WiredMode ? 0 : 1);
      return;
    // kOff, kOn and kToggle pass their numeric values (0, 1, 255) straight to SetLedOutput, so
    // those enum values must match what it expects.
    default:
      SetLedOutput(led, action);
  }
}

void LedThread() {
  // The loop ends when AppSleepMs returns false; each pass sleeps for the step of the rule it just
  // applied, so a pattern change also changes the pass rate.
  while (AppSleepMs(LedStep())) {
  }
}

}  // namespace

void SetLedStatus(int pattern) { gLedStatus = pattern; }

int GetLedStatus() { return gLedStatus; }

void SetAllLeds(int value) {
  for (int led = 0; led < kLedCount; ++led) SetLedOutput(led, value);
}

int LedStep() {
  const LedRule& rule = CurrentRule();
  for (int led = 0; led < kLedCount; ++led) Apply(led, rule.leds[led]);
  return rule.step_ms;
}

void StartLedThread() { StartAppThread("LedThread", LedThread); }

void IPC_APP_status_event(int event) {
  std::printf("curr event:%d \r\n", event);
  switch (event) {
    case 0:
      SetLedStatus(kLedIdleBlink);
      break;
    case 1:
    case 3:
    case 5:
      SetLedStatus(kLedFastBlink);
      break;
    case 4:
      SetLedStatus(kLedOnline);
      break;
    default:
      break;
  }
}
