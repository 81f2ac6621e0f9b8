#pragma once
// DP reports of the doors (door index 0 or 1).

// Ring state DP of the door: state 0 ringing, 1 normal.
void ResponedDoorbell(int door, int state);
// Unlock state DP of the door.
void ReportDoorUnlockState(int door, int on);
