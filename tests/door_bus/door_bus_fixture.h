#pragma once
// A fresh simulated board with call control's devices set up and, when asked,
// an indoor station on the door bus opened as the unit's port.
#include <sys/msg.h>

#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/sim.h"
#include "recorder.h"
#include "src/Control/AppThread.h"
#include "src/Control/CallState.h"
#include "src/Control/DoorBus.h"
#include "src/Control/DoorOrders.h"
#include "src/Control/Gpio.h"
#include "src/Control/I2c.h"
#include "src/Control/ShiftReg.h"
#include "tests/platform/board_fixture.h"
#include "tests/support/order_queue.h"

struct DoorBusTest : BoardTest {
  SimStation* station = nullptr;

  // Call data is the process's: each test starts with it as a new process has
  // it. The order queue is made once and stays until the program ends; each
  // test leaves it empty.
  void SetUp() override {
    BoardTest::SetUp();
    ResetCallData();
    I2cInit();
    GpioInit();
    zubo_test::own_order_queue();
  }

  void TearDown() override {
    StopAppThreads();
    if (SerialFds[kDoorBusPort] >= 0) plat_dev_close(SerialFds[kDoorBusPort]);
    SerialFds[kDoorBusPort] = -1;
    sim_station_close(station);
    TakeOrders();
    BoardTest::TearDown();
  }

  static void ResetCallData() {
    const DeviceStateRecord fresh;
    gDeviceState.SystemMainState = fresh.SystemMainState.load();
    gDeviceState.P2pViewerCount = fresh.P2pViewerCount.load();
    gDeviceState.DoorAddress = fresh.DoorAddress.load();
    gDeviceState.TakeUpRoom = fresh.TakeUpRoom.load();
    gDeviceState.CodedMonitorActive = fresh.CodedMonitorActive.load();
    gDeviceState.VideoActive = fresh.VideoActive.load();
    for (int slot = 0; slot < kTimeTaskSlotCount; ++slot)
      gDeviceState.TimeTaskTimers[slot] = fresh.TimeTaskTimers[slot].load();
    gDeviceState.RecordKeepAlive = fresh.RecordKeepAlive.load();
    gCurrentDoor = 0;
    UnlockDoor = 0;
    DoorRingActive = 0;
    MdRearmPending = 0;
    PushDelay = 0;
    PushReady = 1;
    KeyStep = 0;
    SavedLedStatus = 0;
    AddressLearnMode = 0;
    MinuteCounter = 0;
    FloorModel = 0;
    CodingAddress = 0;
  }

  // The station side of the door bus and the unit's port on it.
  void OpenBus(bool echo = false) {
    station = sim_station_open(echo);
    ASSERT_NE(station, nullptr);
    ASSERT_EQ(SerialConfigure(), 0);
    SerialFds[kDoorBusPort] = SerialOpen(kDoorBusPort);
    ASSERT_GE(SerialFds[kDoorBusPort], 0);
    SerialLinkInit(kDoorBusPort);
  }

  // Frames the station received, as hex: the first `expected` of them waited for up
  // to two seconds each (a loaded machine may pass a frame on late), then any more
  // that come within wait_ms of the last.
  std::vector<std::string> StationFrames(int wait_ms = 200, size_t expected = 0) {
    std::vector<std::string> frames;
    uint8_t f[SIM_DOOR_BUS_FRAME];
    while (sim_station_recv(station, f, frames.size() < expected ? 2000 : wait_ms) == 1)
      frames.push_back(sim_hex(f, sizeof f));
    return frames;
  }

  // Orders waiting in the queue, as "order value1 value2 target".
  static std::vector<std::string> TakeOrders() {
    std::vector<std::string> orders;
    OrderMsg msg{};
    while (msgrcv(OrderQueue(), &msg, 4, 0, IPC_NOWAIT) == 4)
      orders.push_back(std::to_string(msg.order) + " " + std::to_string(msg.value1) + " " +
                       std::to_string(msg.value2) + " " + std::to_string(msg.target));
    return orders;
  }

  // Feeds wire bytes ("02 18 ...") to the receiver.
  static void Receive(const std::string& hex) {
    for (uint8_t b : Bytes(hex)) SerialRecvByte(kDoorBusPort, b);
  }

  static std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 3) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  }

  // A station frame through the receiver and the echo rule to the dispatcher.
  static void Deliver(const std::string& hex) {
    Receive(hex);
    uint8_t frame[kFrameSize];
    ASSERT_EQ(SerialFetchFrame(frame, kDoorBusPort), 1) << hex;
    if (!TakeOwnEcho(frame)) DispatchFrame(frame);
  }

  // Texts of the event log entries of source containing text.
  static std::vector<PlatEvent> EventsWith(const std::string& source, const std::string& text) {
    std::vector<PlatEvent> found;
    for (const auto& e : plat_events())
      if (e.source == source && e.text.find(text) != std::string::npos) found.push_back(e);
    return found;
  }
};
