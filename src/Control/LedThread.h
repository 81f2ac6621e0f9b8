#pragma once
// The LED thread and its blink patterns (LEDs 0-2 on the shift register), and
// the LED events of the SDK glue. SetLedStatus/GetLedStatus: LedStatus.h.
#include <atomic>
#include <cstdint>

// Set during a factory reset: the LED thread keeps every LED off.
extern std::atomic<int32_t> ResetInProgress;

// Patterns: 0 LED 0 blinks slowly, 1 LEDs left alone, 2 network online (LED 1
// on Ethernet, LED 2 on WiFi), 3 LED 0 blinks fast, 4 all blink, 5 all on,
// 6 all blink fast; 7 and above leave the LEDs alone.
enum LedPattern : int32_t {
  kLedIdleBlink = 0,
  kLedHold = 1,
  kLedOnline = 2,
  kLedFastBlink = 3,
  kLedAllBlink = 4,
  kLedAllOn = 5,
  kLedAllFastBlink = 6,
};

// Every LED on (1) or off (0).
void SetAllLeds(int value);

// One pass of the LED thread: applies the current pattern once and returns the
// time until the next pass in milliseconds.
int LedStep();
// Starts "LedThread", which runs LedStep for the life of the process.
void StartLedThread();

// LED event of the SDK: 0 start, 1 sniffer on, 2 and 3 station connect,
// 4 MQTT online, 5 factory reset.
void IPC_APP_status_event(int event);
