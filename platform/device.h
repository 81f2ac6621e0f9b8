#pragma once
// Character devices of the board, reached with the same calls and request codes
// the drivers use on the target: open, ioctl, read, write, close.
// On the host, "/dev/74HC595", "/dev/sar", "/dev/i2c-0" and "/dev/i2c-1" are
// simulated devices (see platform/sim.h); every other path is a file or node
// below the board root (the door-bus port is a pseudo-terminal there).
// Descriptors from plat_dev_open must be closed with plat_dev_close.
#include <sys/types.h>

int plat_dev_open(const char* path, int flags);
int plat_dev_ioctl(int fd, unsigned long request, void* arg);
ssize_t plat_dev_read(int fd, void* buf, size_t len);
ssize_t plat_dev_write(int fd, const void* buf, size_t len);
int plat_dev_close(int fd);
