/*
 * Tests the simulated door-bus serial port from the unit's side against a station peer: an
 * in-process SimStation, or the board tool run as a separate process with a script. A frame the
 * unit sends is heard by the station and also echoed back to the unit, so each read_frame sees the
 * unit's own frame before any reply. The fixture owns one port descriptor and closes it in
 * TearDown, even when an assertion ends a test early.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include "platform/device.h"
#include "platform/sim.h"
#include "tests/platform/board_fixture.h"
#include "tests/platform/board_tool.h"

namespace {

using Frame = std::array<uint8_t, SIM_DOOR_BUS_FRAME>;

// Both frames are SIM_DOOR_BUS_FRAME bytes long and are compared whole.
const Frame kUnitFrame = {0x02, 0x11, 0x12, 0x13, 0x10, 0x10, 0x10, 0x15, 0x10, 0x15, 0xE0, 0x03};
const Frame kStationFrame = {0x02, 0x18, 0x11, 0x10, 0x10, 0x10, 0x10, 0x15, 0x10, 0x11, 0xC0, 0x03};

// The unit's side: the door-bus port at 9600 baud 8N1, raw.
struct DoorBusPortTest : BoardTest {
  // Stays -1 until open_port succeeds, so TearDown closes only an opened port.
  int fd = -1;
  void TearDown() override {
    if (fd >= 0) plat_dev_close(fd);
    BoardTest::TearDown();
  }
  void open_port() {
    // O_NONBLOCK makes reads return at once; read_frame waits with poll instead.
    fd = plat_dev_open(SIM_DOOR_BUS_PATH, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    // Eight data bits, no parity, one stop bit, no hardware flow control, receiver on, modem lines
    // ignored.
    tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CREAD | CLOCAL;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    // Reading the settings back confirms that the port kept 9600 baud.
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B9600));
  }
  // Collects partial reads until a full frame arrives; a 3 s gap with no data ends the wait, fails
  // the size check and leaves the rest zero.
  Frame read_frame() {
    Frame f{};
    size_t got = 0;
    while (got < f.size()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) break;
      ssize_t n = plat_dev_read(fd, f.data() + got, f.size() - got);
      if (n > 0) got += size_t(n);
    }
    EXPECT_EQ(got, f.size());
    return f;
  }
  void send(const Frame& f) { ASSERT_EQ(plat_dev_write(fd, f.data(), f.size()), ssize_t(f.size())); }
};

TEST_F(DoorBusPortTest, StationEchoesTheUnitAndAnswers) {
  SimStation* st = sim_station_open(true);
  ASSERT_NE(st, nullptr);
  open_port();
  send(kUnitFrame);
  uint8_t got[SIM_DOOR_BUS_FRAME];
  // recv returns 1 for a whole frame and 0 when the timeout passes without one.
  ASSERT_EQ(sim_station_recv(st, got, 3000), 1);
  EXPECT_EQ(Frame(std::to_array(got)), kUnitFrame);
  EXPECT_EQ(read_frame(), kUnitFrame);  // the unit hears itself
  ASSERT_EQ(sim_station_send(st, kStationFrame.data(), kStationFrame.size()), 0);
  EXPECT_EQ(read_frame(), kStationFrame);
  EXPECT_EQ(sim_station_recv(st, got, 50), 0);
  sim_station_close(st);
  // Closing the station removes the port's device node under the board root.
  EXPECT_FALSE(std::filesystem::exists(root + SIM_DOOR_BUS_PATH));
  // Entry 0 is an earlier serial event, so the station's traffic starts at index 1.
  EXPECT_EQ(events("serial")[1], "station rx 02 11 12 13 10 10 10 15 10 15 e0 03");
  EXPECT_EQ(events("serial")[2], "station tx 02 18 11 10 10 10 10 15 10 11 c0 03");
}

TEST_F(DoorBusPortTest, BoardToolActsAsIndoorStation) {
  write("/script",
        "timeout 3000\n"
        "expect 02 11 12 13 ?? ?? ?? ?? ?? ?? ?? 03\n"
        "send 02 18 11 10 10 10 10 15 10 11 c0 03\n"
        "expect 02 18 11 10 10 10 10 15 10 11 c0 03\n"
        "quit\n");
  pid_t tool = start_board_tool(root, {"station", root + "/script"});
  // Waits for the tool's ready entry so the unit's frame is not sent before the station listens.
  ASSERT_GE(sim_wait_event("serial", "station ready", 5000), 0);
  open_port();
  send(kUnitFrame);
  EXPECT_EQ(read_frame(), kUnitFrame);
  EXPECT_EQ(read_frame(), kStationFrame);
  send(kStationFrame);  // the unit repeats the station's frame: the tool expects it
  EXPECT_EQ(wait_board_tool(tool), 0);
  EXPECT_GE(sim_wait_event("serial", "station rx 02 18 11", 0), 0);
}

TEST_F(DoorBusPortTest, BoardToolFailsWhenTheExpectedFrameDoesNotCome) {
  write("/script", "timeout 200\nexpect 02 11 ?? ?? ?? ?? ?? ?? ?? ?? ?? 03\n");
  pid_t tool = start_board_tool(root, {"station", root + "/script"});
  ASSERT_GE(sim_wait_event("serial", "station ready", 5000), 0);
  open_port();
  send(kStationFrame);
  // The tool exits with 1 when an expected frame does not arrive within the timeout.
  EXPECT_EQ(wait_board_tool(tool), 1);
}

// A command that fails ends a script with its status; a person's session (standard
// input) goes on, so the query typed after it still goes out and quit ends it with 0.
TEST_F(DoorBusPortTest, FailedCommandEndsAScriptButNotAPersonsSession) {
  // Lines the tool cannot parse end a script with 2, a timed-out expect with 1.
  const struct {
    const char* lines;
    int script_status;
  } cases[] = {
      {"bogus", 2},
      {"timeout abc", 2},
      {"source 16", 2},
      {"send 02 zz", 2},
      {"timeout 100\nexpect 02 11 ?? ?? ?? ?? ?? ?? ?? ?? ?? 03", 1},
  };
  const std::string query_sent = "station tx 02 13 10 10 10 10 10 15 10 11 99 03";
  for (const auto& c : cases) {
    write("/input", std::string(c.lines) + "\nquery\nquit\n");
    for (const bool person : {false, true}) {
      SCOPED_TRACE(std::string(c.lines) + (person ? " (standard input)" : " (script)"));
      // Only entries logged after this run count, so an earlier run's query is not found again.
      const size_t from = plat_events().size();
      const pid_t tool = person ? start_board_tool(root, {"station"}, root + "/input")
                                : start_board_tool(root, {"station", root + "/input"});
      EXPECT_EQ(wait_board_tool(tool), person ? 0 : c.script_status);
      EXPECT_EQ(sim_wait_event("serial", query_sent.c_str(), 0, from) >= 0, person);
    }
  }
}

}  // namespace
