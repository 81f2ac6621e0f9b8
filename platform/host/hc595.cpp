// 74HC595 shift-register driver of the simulated board: each byte is recorded.
#include <errno.h>

#include <cstdint>

#include "platform/device.h"
#include "platform/event_log.h"
#include "platform/host/sim_internal.h"

// Records the shift register's ioctls as hc595 events and drives no hardware. INIT logs the first
// three bytes at arg and WRITE logs the first byte. A null arg fails with EFAULT, and any other
// request fails with ENOTTY.
int sim_hc595_ioctl(unsigned long request, void* arg) {
  const auto* bytes = static_cast<const uint8_t*>(arg);
  if (!bytes) {
    errno = EFAULT;
    return -1;
  }
  if (request == PLAT_HC595_IOC_INIT) {
    plat_event("hc595", "init %02x %02x %02x", bytes[0], bytes[1], bytes[2]);
    return 0;
  }
  if (request == PLAT_HC595_IOC_WRITE) {
    plat_event("hc595", "write %02x", bytes[0]);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}
