#pragma once
// Door buttons on the SAR analog-to-digital converter ("/dev/sar", channel 2):
// door 1 pressed when 400 < value < 600, door 2 when value > 900.

inline constexpr unsigned long IOCTL_SAR_INIT = 0x6100;
inline constexpr unsigned long IOCTL_SAR_SET_CHANNEL_READ_VALUE = 0x6101;

struct SarChannelRead {
  int channel;
  int value;
};

// Initialises the converter (once, before polling).
void SarAdcInit();
// 1 when the door's button (index 0 or 1) is pressed, else 0 (also on failure).
int Per_GetRingStatus(int door);
// Monitor line low and unlock relays off for 500 ms, then the door's button
// state; monitor line and relays restored afterwards.
int ProbeDoorMonitor(int door);
