// A small board model behind the platform device and command calls.
#include "fake_board.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/board_root.h"
#include "platform/command.h"
#include "platform/device.h"

namespace {

// Simulated I2C chip: registers keyed by (page, register), page -1 when the chip has no pages, and
// a log of register writes as "page:reg=value" in hex.
struct I2cDevice {
  bool paged;
  int page = 0;
  std::map<std::pair<int, int>, uint8_t> regs;
  std::vector<std::string> writes;
};

// All simulated device state in one object; most entry points hold the mutex, while GPIO levels
// live in files under the board root.
struct Board {
  std::mutex mutex;
  int adc = 0;
  bool adcInit = false;
  std::set<std::string> failing;
  std::vector<uint8_t> hc595;
  std::vector<uint8_t> hc595Init;
  std::map<std::pair<int, int>, I2cDevice> i2c;  // (bus, address)
  std::map<int, std::string> fds;
  // Descriptors count up from 1000 and are never reused.
  int nextFd = 1000;
  std::vector<std::string> exports;
};

// One board for the whole process, built on first use.
Board& B() {
  static Board b;
  return b;
}

// Creates the chip on first touch, so even a read through BoardI2cReg adds an entry; only address
// 0x5C gets pages.
I2cDevice& Dev(int bus, int address) {
  auto key = std::make_pair(bus, address);
  auto it = B().i2c.find(key);
  if (it == B().i2c.end()) {
    it = B().i2c.emplace(key, I2cDevice{address == 0x5C, 0, {}, {}}).first;
  }
  return it->second;
}

// Any message to an address other than 0x5C or 0x51 fails the whole transfer with ENXIO before any
// state changes.
int I2cTransfer(int bus, i2c_rdwr_ioctl_data* data) {
  for (uint32_t i = 0; i < data->nmsgs; ++i) {
    if (data->msgs[i].addr != 0x5C && data->msgs[i].addr != 0x51) {
      errno = ENXIO;
      return -1;
    }
  }
  I2cDevice& d = Dev(bus, data->msgs[0].addr);
  int pointer = data->msgs[0].buf[0];
  // A single two-byte message is a write of the second byte to the register named by the first. On
  // the paged chip register 0xFF selects the page and is not logged; other writes are stored and
  // logged, e.g. page 0, register 0x14, value 1 gives "0:14=01". The return value counts the
  // messages handled.
  if (data->nmsgs == 1 && data->msgs[0].len == 2) {
    uint8_t value = data->msgs[0].buf[1];
    if (d.paged && pointer == 0xFF) {
      d.page = value;
      return 1;
    }
    int page = d.paged ? d.page : -1;
    d.regs[{page, pointer}] = value;
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02x=%02x", page, pointer, value);
    d.writes.push_back(text);
    return 1;
  }
  if (data->nmsgs == 2 && (data->msgs[1].flags & I2C_M_RD)) {
    // A write-then-read pair fills one byte from the current page; a register never written reads
    // 0 and is added to the map.
    data->msgs[1].buf[0] = d.regs[{d.paged ? d.page : -1, pointer}];
    return 2;
  }
  errno = EINVAL;
  return -1;
}

std::string GpioFile(int line) {
  return plat_path("/sys/class/gpio/gpio" + std::to_string(line) + "/value");
}

}  // namespace

// Only the four known device paths open, and paths passed to BoardFailDevice fail with ENOENT;
// flags are ignored.
int plat_dev_open(const char* path, int) {
  std::lock_guard lock(B().mutex);
  std::string p = path;
  if (B().failing.count(p) || (p != "/dev/74HC595" && p != "/dev/sar" && p != "/dev/i2c-0" &&
                               p != "/dev/i2c-1")) {
    errno = ENOENT;
    return -1;
  }
  int fd = B().nextFd++;
  B().fds[fd] = p;
  return fd;
}

// Dispatches on the path and the request number; a request the device does not know fails with
// ENOTTY.
int plat_dev_ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard lock(B().mutex);
  auto it = B().fds.find(fd);
  if (it == B().fds.end()) {
    errno = EBADF;
    return -1;
  }
  const std::string& p = it->second;
  auto* bytes = static_cast<uint8_t*>(arg);
  if (p == "/dev/74HC595" && request == 0xC0034801) {
    B().hc595Init.assign(bytes, bytes + 3);
    return 0;
  }
  if (p == "/dev/74HC595" && request == 0xC0014802) {
    B().hc595.push_back(bytes[0]);
    return 0;
  }
  if (p == "/dev/sar" && request == 0x6100) {
    B().adcInit = true;
    return 0;
  }
  if (p == "/dev/sar" && request == 0x6101) {
    auto* rec = static_cast<int*>(arg);
    // The record's first int must be 2, or the call fails without setting errno; its second int
    // receives the value from BoardSetAdc.
    if (rec[0] != 2) return -1;
    rec[1] = B().adc;
    return 0;
  }
  if (p.starts_with("/dev/i2c-") && request == I2C_RDWR) {
    // The bus number is the path's last character, so "/dev/i2c-1" gives bus 1.
    return I2cTransfer(p.back() - '0', static_cast<i2c_rdwr_ioctl_data*>(arg));
  }
  errno = ENOTTY;
  return -1;
}

ssize_t plat_dev_read(int, void*, size_t) { return -1; }
ssize_t plat_dev_write(int, const void*, size_t) { return -1; }

int plat_dev_close(int fd) {
  std::lock_guard lock(B().mutex);
  return B().fds.erase(fd) ? 0 : -1;
}

// The drivers' sysfs lines: "echo N > /sys/class/gpio/export" creates the line,
// "echo out|in > .../direction" is recorded in the direction file.
int plat_shell(const char* line, std::string*) {
  // Takes the first four words; anything not shaped "echo TEXT > FILE" returns -1.
  std::istringstream in(line);
  std::string echo, text, arrow, file;
  in >> echo >> text >> arrow >> file;
  if (echo != "echo" || arrow != ">") return -1;
  if (file == "/sys/class/gpio/export") {
    std::lock_guard lock(B().mutex);
    B().exports.push_back(text);
    std::filesystem::create_directories(plat_path("/sys/class/gpio/gpio" + text));
    // Append mode creates an empty value file without truncating one already there; stoi throws if
    // TEXT is not a number.
    std::ofstream(GpioFile(std::stoi(text)), std::ios::app);
    return 0;
  }
  // Other files are overwritten with TEXT and a newline, e.g. "out\n" for a direction file; 1
  // means the stream failed.
  std::ofstream out(plat_path(file));
  out << text << "\n";
  return out ? 0 : 1;
}

int plat_run(const std::vector<std::string>&, std::string*) { return -1; }

void BoardSetAdc(int value) {
  std::lock_guard lock(B().mutex);
  B().adc = value;
}

bool BoardAdcInitialised() {
  std::lock_guard lock(B().mutex);
  return B().adcInit;
}

void BoardFailDevice(const std::string& path) {
  std::lock_guard lock(B().mutex);
  B().failing.insert(path);
}

std::vector<uint8_t> BoardShiftRegWrites() {
  std::lock_guard lock(B().mutex);
  return B().hc595;
}

std::vector<uint8_t> BoardShiftRegInitBytes() {
  std::lock_guard lock(B().mutex);
  return B().hc595Init;
}

uint8_t BoardI2cReg(int bus, uint8_t address, int page, uint8_t reg) {
  std::lock_guard lock(B().mutex);
  return Dev(bus, address).regs[{page, reg}];
}

void BoardSetI2cReg(int bus, uint8_t address, int page, uint8_t reg, uint8_t value) {
  std::lock_guard lock(B().mutex);
  Dev(bus, address).regs[{page, reg}] = value;
}

std::vector<std::string> BoardI2cWrites(int bus, uint8_t address) {
  std::lock_guard lock(B().mutex);
  return Dev(bus, address).writes;
}

std::string BoardGpio(int line) {
  std::ifstream in(GpioFile(line), std::ios::binary);
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  std::string v = s.str();
  // Content is cut at the first NUL byte.
  return v.substr(0, v.find('\0'));
}

void BoardSetGpio(int line, const std::string& content) {
  // Truncates the file and writes content as given, adding no newline.
  std::ofstream(GpioFile(line), std::ios::binary) << content;
}

std::vector<std::string> BoardGpioExports() {
  std::lock_guard lock(B().mutex);
  return B().exports;
}
