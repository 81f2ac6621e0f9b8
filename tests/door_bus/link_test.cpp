// Echo rule, order queue and the start of ProcessTalkData on the door bus.
#include <poll.h>

#include <thread>

#include "door_bus_fixture.h"
#include "tests/platform/board_tool.h"

namespace {

using DoorBusLink = DoorBusTest;

// The same text as the "ring door 1" encode case, so it is both the frame the unit sends and its
// expected echo.
const char* kRingDoor1 = "02 10 10 10 10 10 10 10 10 15 95 03";

// Receives the line, requires one fetched frame, and reports whether TakeOwnEcho claimed that
// frame as one the unit sent itself.
bool FetchedIsEcho(const std::string& line) {
  DoorBusTest::Receive(line);
  uint8_t frame[kFrameSize];
  EXPECT_EQ(SerialFetchFrame(frame, kDoorBusPort), 1);
  return TakeOwnEcho(frame);
}

// SendTalkOrder writes straight to the bus, so StationFrames already holds the frame without any
// queue pass.
TEST_F(DoorBusLink, OwnFrameHeardBackIsDroppedOnce) {
  OpenBus();
  SendTalkOrder(ComOrder_DeviceTriger, 0, 0, 0);
  EXPECT_EQ(StationFrames(), std::vector<std::string>{kRingDoor1});
  EXPECT_TRUE(FetchedIsEcho(kRingDoor1));
  EXPECT_FALSE(FetchedIsEcho(kRingDoor1));  // a second identical frame is a station's
}

// Two sends leave two pending echoes, each consumed by its own frame. A third frame equal to the
// take-off is then a station's.
TEST_F(DoorBusLink, EverySentFrameAwaitsItsOwnEcho) {
  OpenBus();
  SendTalkOrder(ComOrder_DeviceTriger, 0, 0, 0);
  SendTalkOrder(ComOrder_TakeOff, 0, 0, 0);
  EXPECT_TRUE(FetchedIsEcho(kRingDoor1));
  EXPECT_TRUE(FetchedIsEcho("02 15 10 10 10 10 10 10 10 15 9a 03"));
  EXPECT_FALSE(FetchedIsEcho("02 15 10 10 10 10 10 10 10 15 9a 03"));
}

// The Send*Msg calls only queue orders. Three TalkDataPass runs are made for the three queued
// orders, and StationFrames shows them in queue order.
TEST_F(DoorBusLink, QueuedOrdersAreSentPlainOrCoded) {
  OpenBus();
  FloorModel = 1;
  CodingAddress = 123581;
  gDeviceState.DoorAddress = 30010001;
  // With FloorModel on, this plain order still carries CodingAddress, as in the floor model encode
  // case.
  SendOrderMsg(ComOrder_DeviceTriger, 1, 0, 0);
  SendCodedOrderMsg(ComOrder_CodingUnLock, 0);  // door address from the room address
  SendCodedOrderMsg(ComOrder_CodingTakeOff, 1);  // door address of the call
  for (int i = 0; i < 3; ++i) TalkDataPass();
  EXPECT_EQ(StationFrames(), (std::vector<std::string>{
                                 "02 10 11 10 10 10 10 40 68 25 ae 03",
                                 "02 38 b1 b6 bf 10 ed 32 12 10 af 03",
                                 "02 3a b1 11 39 12 ed 32 12 10 88 03",
                             }));
}

// StartTalkProcess reads RoomInfo.conf, sends the parameter frame and the address report, then
// answers station frames.
TEST_F(DoorBusLink, StartSendsParameterFrameAndAddressReportThenAnswers) {
  write("/DeviceInfo/RoomInfo.conf", "3581");
  station = sim_station_open(true);
  ASSERT_NE(station, nullptr);
  StartTalkProcess();
  // Both frames equal the "at start" encode cases.
  EXPECT_EQ(StationFrames(500), (std::vector<std::string>{
                                    "02 01 33 00 00 33 55 10 10 10 10 03",
                                    "02 3e 10 10 10 10 10 10 10 10 be 03",
                                }));
  // The room address read from RoomInfo.conf ends up in CodingAddress.
  EXPECT_EQ(CodingAddress, 3581);
  const uint8_t query[] = {0x02, 0x13, 0x10, 0x10, 0x10, 0x10, 0x10, 0x15, 0x10, 0x12, 0x9a, 0x03};
  sim_station_send(station, query, sizeof query);
  // Answered once: the answer's echo is not taken for a station's frame.
  EXPECT_EQ(StationFrames(500), std::vector<std::string>{"02 21 10 12 10 10 10 12 10 15 aa 03"});
}

// tools/board plays the indoor station from the script. The test opens the unit's port itself and
// collects the raw bytes.
TEST_F(DoorBusLink, BoardToolStationSendsItsOrders) {
  write("/station.txt", "wait 300\nsource 3\ntrigger 1\nquery\nfeedback 3\ntakeoff\nwait 300\nquit\n");
  pid_t tool = start_board_tool(root, {"station", root + "/station.txt"});
  ASSERT_GE(sim_wait_event("serial", "station ready", 5000), 0);
  SerialFds[kDoorBusPort] = SerialOpen(kDoorBusPort);
  ASSERT_GE(SerialFds[kDoorBusPort], 0);
  std::vector<uint8_t> line;
  uint8_t bytes[kFrameSize];
  // Stops after four frames' worth of bytes, or when poll sees nothing for 2 s or fails.
  while (line.size() < 4 * kFrameSize) {
    pollfd p{SerialFds[kDoorBusPort], POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    int n = SerialRead(kDoorBusPort, bytes);
    if (n > 0) line.insert(line.end(), bytes, bytes + n);
  }
  EXPECT_EQ(wait_board_tool(tool), 0);
  // Four frames, one for each of the script's trigger, query, feedback and takeoff lines, in
  // script order.
  EXPECT_EQ(sim_hex(line.data(), line.size()),
            "02 10 11 10 10 10 10 15 10 13 99 03 02 13 10 10 10 10 10 15 10 13 9b 03 "
            "02 1e 13 10 10 10 10 15 10 13 a9 03 02 15 10 10 10 10 10 15 10 13 9d 03");
}

}  // namespace
