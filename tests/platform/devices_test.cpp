/*
 * Exercises the simulated board's device layer through the same calls the drivers make: sysfs GPIO
 * files, the shift-register and SAR ioctls, I2C transfers to the video decoder and the clock chip,
 * and the ethtool link query. DevicesTest wraps each access as open, one operation and close,
 * keeping errno across the close so that a failed operation's error code reaches the assertion.
 * Each test drives the simulator through sim_* calls, then checks both the returned values and the
 * ordered lines that the board logged under one event source.
 */
#include "platform/device.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/sockios.h>
#include <net/if.h>

#include <cstring>
#include <thread>

#include "platform/command.h"
#include "platform/sim.h"
#include "tests/platform/board_fixture.h"

namespace {

// Helpers shared by the device tests; all of them reach the simulated devices through the
// plat_dev_* calls, never the host's.
struct DevicesTest : BoardTest {
  // One-shot open/ioctl/close, as the drivers do.
  int ioctl_on(const char* path, unsigned long request, void* arg) {
    int fd = plat_dev_open(path, O_RDWR);
    EXPECT_GE(fd, 0) << path;
    int rc = plat_dev_ioctl(fd, request, arg);
    // Saved before closing, so the error code callers check after a -1 is the ioctl's, whatever
    // the close does to errno.
    int err = errno;
    plat_dev_close(fd);
    errno = err;
    return rc;
  }
  // Returns 0 on a successful write and -1 otherwise; errno then comes from the failed open or the
  // failed write.
  int write_file(const std::string& path, const char* text) {
    int fd = plat_dev_open(path.c_str(), O_WRONLY);
    if (fd < 0) return -1;
    ssize_t n = plat_dev_write(fd, text, std::strlen(text));
    int err = errno;
    plat_dev_close(fd);
    errno = err;
    return n < 0 ? -1 : 0;
  }
  std::string read_value(int line) {
    // Four zeroed bytes hold the expected two-byte reply such as "1\n" plus a terminator, so buf
    // converts to a string without further work.
    char buf[4] = {};
    int fd = plat_dev_open(("/sys/class/gpio/gpio" + std::to_string(line) + "/value").c_str(), O_RDONLY);
    EXPECT_EQ(plat_dev_read(fd, buf, 3), 2);
    plat_dev_close(fd);
    return buf;
  }
  // Sends one write message, so success returns 1 (messages done); a nonzero bus selects
  // /dev/i2c-1, zero selects /dev/i2c-0.
  int i2c_write(int bus, uint16_t addr, std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> buf(bytes);
    i2c_msg msg{addr, 0, uint16_t(buf.size()), buf.data()};
    i2c_rdwr_ioctl_data data{&msg, 1};
    return ioctl_on(bus ? "/dev/i2c-1" : "/dev/i2c-0", I2C_RDWR, &data);
  }
  int i2c_read(uint16_t addr, uint8_t reg, uint8_t* out, uint16_t len = 1) {
    // A combined transfer: the first message writes the register address, the second reads len
    // bytes from it, so success returns 2.
    i2c_msg msgs[2] = {{addr, 0, 1, &reg}, {addr, I2C_M_RD, len, out}};
    i2c_rdwr_ioctl_data data{msgs, 2};
    return ioctl_on("/dev/i2c-1", I2C_RDWR, &data);
  }
};

TEST_F(DevicesTest, GpioLinesAppearOnExportAndRecordWrites) {
  ASSERT_EQ(plat_shell("echo 78 > /sys/class/gpio/export", nullptr), 0);
  ASSERT_EQ(plat_shell("echo out > /sys/class/gpio/gpio78/direction", nullptr), 0);
  // A leading-zero "001" is accepted and logged as value 1.
  EXPECT_EQ(write_file("/sys/class/gpio/gpio78/value", "001"), 0);
  EXPECT_EQ(read_value(78), "1\n");
  EXPECT_EQ(write_file("/sys/class/gpio/export", "66"), 0);
  EXPECT_EQ(read_value(66), "1\n");  // set-up key idles high
  EXPECT_EQ(write_file("/sys/class/gpio/gpio66/value", "0"), -1);
  EXPECT_EQ(errno, EPERM);
  // Exporting an already exported line fails with EBUSY.
  EXPECT_EQ(write_file("/sys/class/gpio/export", "66"), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(sim_set_gpio_input(66, 0), 0);
  EXPECT_EQ(read_value(66), "0\n");
  EXPECT_EQ(sim_set_gpio_input(78, 0), -1);  // an output
  EXPECT_EQ(sim_set_gpio_input(12, 0), -1);  // not exported
  EXPECT_EQ(plat_shell("echo 1 > /sys/class/gpio/gpio12/value", nullptr), 1);
  // Failed writes, exports and shell commands leave no gpio entries; only the five successful
  // changes are logged.
  EXPECT_EQ(events("gpio"), (std::vector<std::string>{"export 78", "78 direction out", "78 value 1",
                                                       "export 66", "66 input 0"}));
}

TEST_F(DevicesTest, ShiftRegisterRecordsEveryByte) {
  uint8_t init[3] = {47, 45, 44};
  // The three init bytes are logged in hex, so 47, 45 and 44 appear as 2f 2d 2c.
  EXPECT_EQ(ioctl_on("/dev/74HC595", PLAT_HC595_IOC_INIT, init), 0);
  for (uint8_t b : {0x00, 0x28, 0xff}) EXPECT_EQ(ioctl_on("/dev/74HC595", PLAT_HC595_IOC_WRITE, &b), 0);
  // An unknown request fails with ENOTTY and is not logged.
  EXPECT_EQ(ioctl_on("/dev/74HC595", 0x4803, init), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(events("hc595"), (std::vector<std::string>{"init 2f 2d 2c", "write 00", "write 28", "write ff"}));
}

TEST_F(DevicesTest, SarValueHoldsForItsDuration) {
  struct { int channel, value; } rec{2, -1};
  EXPECT_EQ(ioctl_on("/dev/sar", PLAT_SAR_IOC_INIT, nullptr), 0);
  EXPECT_EQ(ioctl_on("/dev/sar", PLAT_SAR_IOC_READ, &rec), 0);
  EXPECT_EQ(rec.value, 0);
  // sim_set_adc takes channel, value and a hold time in ms; channel 2 holds 500 for 500 ms.
  sim_set_adc(2, 500, 500);
  sim_set_adc(3, 77, 0);
  EXPECT_EQ(ioctl_on("/dev/sar", PLAT_SAR_IOC_READ, &rec), 0);
  EXPECT_EQ(rec.value, 500);
  rec.channel = 3;
  EXPECT_EQ(ioctl_on("/dev/sar", PLAT_SAR_IOC_READ, &rec), 0);
  EXPECT_EQ(rec.value, 77);
  // Sleeping 600 ms outlasts channel 2's 500 ms hold, so its next read falls back to 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  rec.channel = 2;
  EXPECT_EQ(ioctl_on("/dev/sar", PLAT_SAR_IOC_READ, &rec), 0);
  EXPECT_EQ(rec.value, 0);
  EXPECT_EQ(events("adc"), (std::vector<std::string>{"init", "ch2 set 500 for 500 ms", "ch3 set 77 for 0 ms",
                                                     "ch2 read 500", "ch3 read 77", "ch2 read 0"}));
}

TEST_F(DevicesTest, VideoDecoderPagesAndDetectionStatus) {
  // Writing register 0xFF selects the page that later register writes and reads address; the log
  // tags each write with p0 or p1.
  EXPECT_EQ(i2c_write(1, 0x5C, {0xFF, 0x01}), 1);
  // Three bytes write registers 0x54 and 0x55 in turn, logged as two separate entries.
  EXPECT_EQ(i2c_write(1, 0x5C, {0x54, 0x0E, 0x0F}), 1);  // auto-increment
  EXPECT_EQ(i2c_write(1, 0x5C, {0xFF, 0x00}), 1);
  EXPECT_EQ(i2c_write(1, 0x5C, {0x14, 0x21}), 1);
  uint8_t v[2] = {};
  EXPECT_EQ(i2c_read(0x5C, 0x14, v), 2);
  EXPECT_EQ(v[0], 0x21);
  EXPECT_EQ(i2c_write(1, 0x5C, {0xFF, 0x01}), 1);
  // The two page-1 bytes written earlier read back after switching to page 1 again.
  EXPECT_EQ(i2c_read(0x5C, 0x54, v, 2), 2);
  EXPECT_EQ(v[0], 0x0E);
  EXPECT_EQ(v[1], 0x0F);
  EXPECT_EQ(i2c_write(1, 0x5C, {0xFF, 0x00}), 1);
  struct Case {
    SimDecoderInput in;
    uint8_t status;
  };
  // Each simulated decoder input must produce the given status byte in register 0x00 of page 0.
  const Case cases[] = {
      {{1, 2, 0, 0}, 0x0A}, {{0, 2, 0, 0}, 0x02}, {{1, 3, 3, 1}, 0xDB}, {{1, 1, 0, 0}, 0x09}};
  for (const auto& c : cases) {
    sim_set_decoder(c.in);
    EXPECT_EQ(i2c_read(0x5C, 0x00, v), 2);
    EXPECT_EQ(v[0], c.status);
  }
  auto log = events("i2c");
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"i2c-1 0x5c p1 0xff=0x01", "i2c-1 0x5c p1 0x54=0x0e",
                                      "i2c-1 0x5c p1 0x55=0x0f", "i2c-1 0x5c p0 0xff=0x00"}));
  // The third case's input is logged as one decoder entry.
  EXPECT_NE(std::find(log.begin(), log.end(), "decoder lock 1 res 3 std 3 rate 1"), log.end());
}

TEST_F(DevicesTest, ClockKeepsTheTimeItWasSetTo) {
  // Stop, 2030-06-15 12:00:00 (a Saturday), run.
  EXPECT_EQ(i2c_write(1, 0x51, {0x00, 0x20}), 1);
  // Seven BCD bytes from register 0x02 onward, written while the clock is stopped.
  EXPECT_EQ(i2c_write(1, 0x51, {0x02, 0x00, 0x00, 0x12, 0x15, 0x06, 0x06, 0x30}), 1);
  EXPECT_EQ(i2c_write(1, 0x51, {0x00, 0x00}), 1);
  uint8_t r[7] = {};
  EXPECT_EQ(i2c_read(0x51, 0x02, r, 7), 2);
  // The seconds may have advanced since the clock was restarted, hence an upper bound instead of
  // equality.
  EXPECT_LE(r[0], 0x02);
  EXPECT_EQ(r[1], 0x00);
  EXPECT_EQ(r[2], 0x12);
  EXPECT_EQ(r[3], 0x15);
  EXPECT_EQ(r[4], 6);
  EXPECT_EQ(r[5], 0x06);
  EXPECT_EQ(r[6], 0x30);
  // 1999-12-31 23:59:59 carries the 1900s in bit 7 of the month.
  EXPECT_EQ(i2c_write(1, 0x51, {0x02, 0x59, 0x59, 0x23, 0x31, 0x05, 0x92, 0x99}), 1);
  EXPECT_EQ(i2c_read(0x51, 0x07, r, 2), 2);
  // Bit 7 of the month register survives as written.
  EXPECT_EQ(r[0] & 0x80, 0x80);
  EXPECT_TRUE(r[1] == 0x99 || r[1] == 0x00);  // may have rolled into 2000
  // Clock writes are logged without a page field, unlike the decoder's.
  EXPECT_EQ(events("i2c")[0], "i2c-1 0x51 0x00=0x20");
}

TEST_F(DevicesTest, AbsentI2cDevicesFail) {
  // No device answers at 0x20 on bus 1, nor at the clock's address on bus 0; both fail with ENXIO
  // and log nothing.
  EXPECT_EQ(i2c_write(1, 0x20, {0x00, 0x01}), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(i2c_write(0, 0x51, {0x00, 0x01}), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_TRUE(events("i2c").empty());
}

TEST_F(DevicesTest, EthernetLinkFollowsTheCable) {
  auto link = [](const char* ifname, int* errno_out) {
    // The data field starts at 7, so a value the ioctl never wrote could not pass for 0 or 1.
    ethtool_value value{ETHTOOL_GLINK, 7};
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&value);
    // No socket is opened; -1 is passed as the descriptor.
    int rc = plat_net_ioctl(-1, SIOCETHTOOL, &ifr);
    *errno_out = rc < 0 ? errno : 0;
    return rc < 0 ? -1 : int(value.data);
  };
  int err = 0;
  EXPECT_EQ(link("eth0", &err), 1);
  sim_set_link(false);
  EXPECT_EQ(link("eth0", &err), 0);
  sim_set_link(true);
  EXPECT_EQ(link("eth0", &err), 1);
  // An unknown interface name fails with ENODEV.
  EXPECT_EQ(link("wlan0", &err), -1);
  EXPECT_EQ(err, ENODEV);
  ifreq ifr{};
  // Requests other than SIOCETHTOOL fail with EOPNOTSUPP.
  EXPECT_EQ(plat_net_ioctl(-1, SIOCSIFFLAGS, &ifr), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // Only link changes are logged, never the queries.
  EXPECT_EQ(events("link"), (std::vector<std::string>{"eth0 down", "eth0 up"}));
}

}  // namespace
