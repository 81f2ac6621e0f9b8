#pragma once
// LED pattern shown by the LED thread.
void SetLedStatus(int pattern);
int GetLedStatus();
