// Descriptor table of plat_dev_*: simulated devices get a descriptor of their own
// and are served here; everything else is a file below the board root.
#include "platform/device.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/board_root.h"
#include "platform/host/sim_internal.h"

namespace {

enum class DevKind { Hc595, Sar, I2c, Gpio };

// What an open descriptor stands for; bus is used only for I2C and board_path only for GPIO.
struct DevEntry {
  DevKind kind;
  int bus;                 // I2C bus number
  std::string board_path;  // GPIO sysfs file
};

std::mutex g_dev_mutex;
// Descriptors from plat_dev_open that need simulated handling, keyed by fd.
std::unordered_map<int, DevEntry> g_devs;

bool find_dev(int fd, DevEntry* out) {
  std::lock_guard lock(g_dev_mutex);
  auto it = g_devs.find(fd);
  if (it == g_devs.end()) return false;
  *out = it->second;
  return true;
}

bool simulated(std::string_view path, DevEntry* out) {
  if (path == "/dev/74HC595") *out = {DevKind::Hc595, 0, {}};
  else if (path == "/dev/sar") *out = {DevKind::Sar, 0, {}};
  else if (path == "/dev/i2c-0") *out = {DevKind::I2c, 0, {}};
  else if (path == "/dev/i2c-1") *out = {DevKind::I2c, 1, {}};
  else return false;
  return true;
}

}  // namespace

int plat_dev_open(const char* path, int flags) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  sim_prepare_board();
  DevEntry entry{};
  int fd;
  if (simulated(path, &entry)) {
    // Simulated devices get a real descriptor on /dev/null, so the number is unique and closes
    // normally, while ioctls are routed by the table.
    fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  } else {
    fd = ::open(plat_path(path).c_str(), flags, 0644);
    // GPIO sysfs files are real host files but are recorded so writes can go through
    // sim_gpio_write; other files return unrecorded.
    if (std::string_view(path).starts_with("/sys/class/gpio/")) entry = {DevKind::Gpio, 0, path};
    else return fd;
  }
  // A failed open records nothing and returns -1.
  if (fd >= 0) {
    std::lock_guard lock(g_dev_mutex);
    g_devs[fd] = entry;
  }
  return fd;
}

int plat_dev_ioctl(int fd, unsigned long request, void* arg) {
  DevEntry dev{};
  // Unrecorded descriptors go straight to the system call.
  if (!find_dev(fd, &dev)) return ::ioctl(fd, request, arg);
  switch (dev.kind) {
    case DevKind::Hc595: return sim_hc595_ioctl(request, arg);
    case DevKind::Sar: return sim_sar_ioctl(request, arg);
    case DevKind::I2c: return sim_i2c_ioctl(dev.bus, request, arg);
    case DevKind::Gpio: break;
  }
  // GPIO files have no simulated ioctl, so they fail with ENOTTY.
  errno = ENOTTY;
  return -1;
}

ssize_t plat_dev_read(int fd, void* buf, size_t len) {
  DevEntry dev{};
  // Reads of simulated devices fail with EINVAL, and GPIO reads come from the host file.
  if (find_dev(fd, &dev) && dev.kind != DevKind::Gpio) {
    errno = EINVAL;
    return -1;
  }
  return ::read(fd, buf, len);
}

ssize_t plat_dev_write(int fd, const void* buf, size_t len) {
  DevEntry dev{};
  if (!find_dev(fd, &dev)) return ::write(fd, buf, len);
  if (dev.kind != DevKind::Gpio) {
    errno = EINVAL;
    return -1;
  }
  int err = 0;
  // Paths that sim_gpio_write does not handle are written to the host file instead.
  if (!sim_gpio_write(dev.board_path, std::string_view(static_cast<const char*>(buf), len), &err))
    return ::write(fd, buf, len);
  if (err) {
    errno = err;
    return -1;
  }
  return ssize_t(len);
}

int plat_dev_close(int fd) {
  {
    std::lock_guard lock(g_dev_mutex);
    // The entry is dropped before closing, so a number the kernel reuses is not taken for the old
    // device.
    g_devs.erase(fd);
  }
  return ::close(fd);
}
