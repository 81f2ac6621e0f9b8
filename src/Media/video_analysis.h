#pragma once
// Motion monitoring switch of the video analysis.

void ZuboMDMsgHandle(int on);
// 1 while motion monitoring is on.
int GetMDMsgState();
// Apply the alarm sensitivity and the alarm zone of the settings.
void MotionDetectSetSensitivity(int level);
void MotionDetectSetZone();
