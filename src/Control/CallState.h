#pragma once
// Call state of the door station: the operations that change what it is doing
// (idle, ringing, monitoring, talking, line busy), arm the call timers and
// switch door paths and relays.
#include <cstdint>

#include "src/Control/CallData.h"

// The only writer of SystemMainState; arms the call timers for the state.
void SetSystemMainState(uint16_t state);
int GetSystemMainState();  // state AND 0xFF00
int GetSystemSubState();   // state AND 0xFF

// Motion handling is allowed when any of the three holds.
bool MotionAlarmAllowed();
bool MotionRecordAllowed();
bool MotionProcessAllowed();
bool MotionHandlingAllowed();

// Door index 0 or 1: path on or off, then the matching bus order.
void DoorMonitorSwitch(int door, int on);
// Door 1 watched for motion: state 0x201 without viewers, door 1 path on,
// motion monitoring on.
void ResumeMotionWatch();
// Local unlock of gCurrentDoor: prompt, relay on for 5 s. Ignored while a
// relay is on. 0, or -1 when ignored.
int UnlockCurrentDoor();
void DoorUnlock();
void GateUnlock();
void TriggerRingOutput();
// Both doors' ring DPs back to normal and the prompt ended.
void ResetDoorbellState();
// The push delay from its file, kept within kPushDelayMin..kPushDelayMax.
void LoadCallSettings();
