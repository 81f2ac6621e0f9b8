/*
 * Reads the door buttons through the SAR converter device, opening and closing it on every call. A
 * channel 2 reading counts as a press by its range for the door; a failed open or read counts as
 * not pressed. ProbeDoorMonitor takes one reading between dropping and restoring the monitor line
 * and relays.
 */
#include "src/Control/SarAdc.h"

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "platform/device.h"
#include "src/Common/AppLog.h"
#include "src/Control/Gpio.h"
#include "src/Control/ShiftReg.h"

namespace {

constexpr const char* kDevice = "/dev/sar";
constexpr int kButtonChannel = 2;
constexpr auto kProbeSettle = std::chrono::milliseconds(500);

// Door 0 accepts 401-599 and door 1 anything above 900; any other door index is never pressed.
bool Pressed(int door, int value) {
  if (door == 0) return value > 400 && value < 600;
  if (door == 1) return value > 900;
  return false;
}

}  // namespace

void SarAdcInit() {
  int fd = plat_dev_open(kDevice, O_RDWR);
  if (fd < 0) {
    APP_LOG_ERR("Open /dev/sar Fail %d", fd);
    return;
  }
  plat_dev_ioctl(fd, IOCTL_SAR_INIT, nullptr);
  plat_dev_close(fd);
}

int Per_GetRingStatus(int door) {
  int fd = plat_dev_open(kDevice, O_RDWR);
  if (fd < 0) {
    APP_LOG_ERR("Open /dev/sar Fail %d", fd);
    return 0;
  }
  SarChannelRead read{kButtonChannel, 0};
  int rc = plat_dev_ioctl(fd, IOCTL_SAR_SET_CHANNEL_READ_VALUE, &read);
  plat_dev_close(fd);
  if (rc < 0) {
    APP_LOG_ERR("IOCTL_SAR_SET_CHANNEL_READ_VALUE /dev/sar Fail %d", rc);
    return 0;
  }
  return Pressed(door, read.value) ? 1 : 0;
}

int ProbeDoorMonitor(int door) {
  SetMonitorLine(0);
  ShiftRegWriteRelaysOff();
  std::this_thread::sleep_for(kProbeSettle);
  int pressed = Per_GetRingStatus(door);
  SetMonitorLine(1);
  ShiftRegRestore();
  return pressed;
}
