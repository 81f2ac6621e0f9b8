#pragma once
// Character devices of the board, reached with the same calls and request codes
// the drivers use on the target: open, ioctl, read, write, close.
// On the host, "/dev/74HC595", "/dev/sar", "/dev/i2c-0" and "/dev/i2c-1" are
// simulated devices (see platform/sim.h); every other path is a file or node
// below the board root (the door-bus port is a pseudo-terminal there).
// Descriptors from plat_dev_open must be closed with plat_dev_close.
//
// GPIO sysfs files ("/sys/class/gpio/export", ".../gpioN/direction",
// ".../gpioN/value") opened here are written as sysfs does: a write sets the
// line (an input refuses it with EPERM) and is recorded in the event log.
#include <sys/types.h>

// 74HC595 shift register: set-up with 3 bytes, then one byte per write.
inline constexpr unsigned long PLAT_HC595_IOC_INIT = 0xC0034801;
inline constexpr unsigned long PLAT_HC595_IOC_WRITE = 0xC0014802;
// SAR ADC: converter init (argument 0), then read of {int channel; int value;}.
inline constexpr unsigned long PLAT_SAR_IOC_INIT = 0x6100;
inline constexpr unsigned long PLAT_SAR_IOC_READ = 0x6101;
// I2C buses speak I2C_RDWR (linux/i2c-dev.h) with struct i2c_rdwr_ioctl_data.

int plat_dev_open(const char* path, int flags);
int plat_dev_ioctl(int fd, unsigned long request, void* arg);
ssize_t plat_dev_read(int fd, void* buf, size_t len);
ssize_t plat_dev_write(int fd, const void* buf, size_t len);
int plat_dev_close(int fd);

// Network interface requests on a socket of the caller (SIOCETHTOOL with
// ETHTOOL_GLINK for the Ethernet link of "eth0"). On the host the link state
// comes from the simulated board; requests that would change the host's
// interfaces are refused (EOPNOTSUPP).
int plat_net_ioctl(int sock, unsigned long request, void* arg);
