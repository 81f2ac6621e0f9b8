/*
 * Runs single-register reads and writes on the I2C buses, each as one I2C_RDWR ioctl. I2cInit
 * fills each bus's device path and must run before any transfer, because Transfer opens that path.
 * Every transfer locks its bus's mutex, opens the device, sends the messages and closes it again,
 * so no descriptor stays open between calls.
 */
#include "src/Control/I2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/device.h"

namespace {

struct I2cBus {
  char path[16];
  std::mutex mutex;
};

I2cBus gBuses[kI2cBusCount];

// One I2C_RDWR transfer of the messages on the bus. 0 or -1.
int Transfer(int bus, i2c_msg* msgs, uint32_t count) {
  if (bus < 0 || bus >= kI2cBusCount) return -1;
  I2cBus& b = gBuses[bus];
  std::lock_guard lock(b.mutex);
  int fd = plat_dev_open(b.path, O_RDWR);
  if (fd < 0) {
    std::printf("can not open file %s\n", b.path);
    return -1;
  }
  i2c_rdwr_ioctl_data data{msgs, count};
  int rc = plat_dev_ioctl(fd, I2C_RDWR, &data);
  plat_dev_close(fd);
  if (rc < 0) {
    std::perror("Unable to send data");
    return -1;
  }
  return 0;
}

}  // namespace

void I2cInit() {
  for (int i = 0; i < kI2cBusCount; ++i) {
    std::snprintf(gBuses[i].path, sizeof gBuses[i].path, "/dev/i2c-%d", i);
  }
}

int I2cWriteReg(int bus, uint8_t address, uint8_t reg, uint8_t value) {
  uint8_t buf[2] = {reg, value};
  i2c_msg msg{address, 0, sizeof buf, buf};
  return Transfer(bus, &msg, 1);
}

int I2cReadReg(int bus, uint8_t address, uint8_t reg, uint8_t* out) {
  // The register number is written and one byte is read into *out, both in one I2C_RDWR call, so
  // one mutex hold covers the pair.
  i2c_msg msgs[2] = {{address, 0, 1, &reg}, {address, I2C_M_RD, 1, out}};
  return Transfer(bus, msgs, 2);
}
