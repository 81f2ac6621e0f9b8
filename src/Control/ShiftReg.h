#pragma once
// The 74HC595 shift register behind "/dev/74HC595": LEDs, video and audio
// paths and the door unlock relays. Every change is a read-modify-write of the
// shadow byte and the device write under one mutex.
#include <cstdint>

enum ShiftRegBit : uint8_t {
  kSrLed2 = 1u << 0,
  kSrLed1 = 1u << 1,
  kSrLed0 = 1u << 2,
  kSrVideoDoor1 = 1u << 3,
  kSrVideoDoor2 = 1u << 4,
  kSrUnlockDoor1 = 1u << 5,
  kSrAudioDoor1 = 1u << 6,  // set door 1, clear door 2
  kSrUnlockDoor2 = 1u << 7,
};

// The byte last written (0 after set-up).
uint8_t ShiftRegShadow();

// Sets up the driver and writes a cleared byte.
void ShiftRegInit();
// Writes the byte to the device (the shadow is not changed).
void ShiftRegWrite(uint8_t value);

// led 0-2; value 0 off, 1 on, 255 toggles.
void SetLedOutput(int led, int value);
// door index 0 or 1.
void SetUnlockRelay(int door, int on);
void SelectAudioPath(int door);
void SelectVideoPath(int door, int on);
// With on: decoder input and video path to the door, the other door's video off;
// then the door's audio path and its video path on or off.
void SelectDoorPath(int door, int on);

// Writes the byte without the unlock relays, leaving the shadow as it is.
void ShiftRegWriteRelaysOff();
// Writes the shadow again (restores relays that are still meant to be on).
void ShiftRegRestore();
