/*
 * Reads the simulated board's event log to show what the drivers did, and reaches the I2C bus and
 * GPIO value files through the same platform calls the drivers use. Entries are filtered by source
 * and matched by text prefix, and results keep the log's order.
 */
#include "board_view.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdio>
#include <fstream>

#include "platform/board_root.h"
#include "platform/device.h"
#include "platform/event_log.h"

std::vector<std::string> Events(const std::string& source) {
  std::vector<std::string> texts;
  for (const auto& e : plat_events()) {
    if (e.source == source) texts.push_back(e.text);
  }
  return texts;
}

std::vector<uint8_t> ShiftRegWrites() {
  std::vector<uint8_t> bytes;
  for (const auto& t : Events("hc595")) {
    unsigned v = 0;
    if (std::sscanf(t.c_str(), "write %x", &v) == 1) bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

uint8_t DecoderReg(int page, uint8_t reg) {
  char prefix[32];
  // For page 0, register 0x14 the prefix is "p0 0x14="; each later match overwrites the value, so
  // the last write wins and 0 means none.
  std::snprintf(prefix, sizeof prefix, "p%d 0x%02x=", page, reg);
  uint8_t value = 0;
  for (const auto& t : ChipWrites(0x5C)) {
    if (t.starts_with(prefix)) value = static_cast<uint8_t>(std::stoul(t.substr(t.find('=') + 1), nullptr, 16));
  }
  return value;
}

std::vector<std::string> ChipWrites(uint8_t address) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "i2c-1 0x%02x ", address);
  std::vector<std::string> writes;
  for (const auto& t : Events("i2c")) {
    if (!t.starts_with(prefix)) continue;
    std::string rest = t.substr(std::string(prefix).size());
    // Entries for register 0xff, the page selection, are dropped.
    if (rest.find("0xff=") == std::string::npos) writes.push_back(rest);
  }
  return writes;
}

void RawWrite(uint8_t address, uint8_t reg, uint8_t value) {
  int fd = plat_dev_open("/dev/i2c-1", O_RDWR);
  uint8_t buf[2] = {reg, value};
  i2c_msg msg{address, 0, 2, buf};
  i2c_rdwr_ioctl_data data{&msg, 1};
  plat_dev_ioctl(fd, I2C_RDWR, &data);
  plat_dev_close(fd);
}

void RawDecoderWrite(int page, uint8_t reg, uint8_t value) {
  // The page goes to register 0xFF first, so the following register write lands on that page;
  // swapping the two calls would use the old page.
  RawWrite(0x5C, 0xFF, static_cast<uint8_t>(page));
  RawWrite(0x5C, reg, value);
}

std::string GpioLevel(int line) {
  // If the line was never exported the read fails and level stays empty.
  std::ifstream in(plat_path("/sys/class/gpio/gpio" + std::to_string(line) + "/value"));
  std::string level;
  in >> level;
  return level;
}
