#pragma once
// Door buttons and the set-up key: RingDetectThread starts a ring when a door
// button is pressed; KeyDetectThred steps the push delay, starts address
// learning on floor models and resets the unit when the key is held 3 s.

void StartDetectThreads();
// One poll that found the button of door index 0 or 1 pressed.
void DoorButtonPressed(int door);
// The set-up key released after a short press (1 to 4 polls).
void SetupKeyShortPress();
