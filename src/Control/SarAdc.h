#pragma once
// Door buttons on the SAR analog-to-digital converter ("/dev/sar", channel 2):
// door 1 pressed when 400 < value < 600, door 2 when value > 900.

#include "platform/device.h"

inline constexpr unsigned long IOCTL_SAR_INIT = PLAT_SAR_IOC_INIT;
inline constexpr unsigned long IOCTL_SAR_SET_CHANNEL_READ_VALUE = PLAT_SAR_IOC_READ;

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
