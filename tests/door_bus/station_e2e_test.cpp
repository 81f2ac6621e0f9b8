// The door station on the simulated board with tools/board as the indoor
// station on the door bus.
#include <signal.h>

#include <thread>

#include "door_bus_fixture.h"
#include "src/Control/DoorButtons.h"
#include "src/Control/TimeTask.h"
#include "tests/platform/board_tool.h"

namespace {

constexpr const char* kRingFrame = "02 10 10 10 10 10 10 10 10 15 95 03";
constexpr const char* kUnlockFrame = "02 1d 10 10 10 10 10 10 10 15 a2 03";
constexpr int kPushDelayTicks = 100;  // the shortest the push keeps (1 s)
// Slack for a loaded machine: the station process may be scheduled late.
constexpr uint64_t kLateMs = 1500;

struct StationE2e : DoorBusTest {
  pid_t tool = -1;

  void SetUp() override {
    DoorBusTest::SetUp();
    write("/DeviceInfo/PushInfo.conf", std::to_string(kPushDelayTicks));
  }

  void TearDown() override {
    if (tool > 0) {
      kill(tool, SIGTERM);
      wait_board_tool(tool);
    }
    DoorBusTest::TearDown();
  }

  // Starts the station with the script, then the unit's tick and bus threads.
  void StartStation(const std::string& script) {
    write("/station.txt", script);
    tool = start_board_tool(root, {"station", root + "/station.txt"});
    ASSERT_GE(sim_wait_event("serial", "station ready", 5000), 0);
    StartTimeTask();
    StartTalkProcess();
  }

  int StationExit() {
    int status = wait_board_tool(tool);
    tool = -1;
    return status;
  }

  // Presses door button 1 once RingDetectThread polls (2 s after its start).
  void PressDoor1() {
    StartDetectThreads();
    ASSERT_GE(sim_wait_event("adc", "init", 3000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    sim_set_adc(2, 500, 300);
  }

  static size_t StationHeard(const char* frame) {
    return EventsWith("serial", std::string("station rx ") + frame).size();
  }
};

TEST_F(StationE2e, DoorbellRingsTheStationsAndPushesAfterTheDelay) {
  StartStation(std::string("timeout 8000\nexpect ") + kRingFrame + "\nwait 2000\nquit\n");
  PressDoor1();
  uint64_t doorbell = WaitCall("Doorbell 0 JPEG 1", 8000);
  ASSERT_NE(doorbell, 0u);
  uint64_t capture = WaitCall("CapturePicture 0", 0);
  // The countdown starts on the tick that saw the press: up to one tick before the capture.
  EXPECT_GE(doorbell - capture, uint64_t(kPushDelayTicks * 10 - 10));
  EXPECT_LT(doorbell - capture, uint64_t(kPushDelayTicks * 10) + kLateMs);
  EXPECT_EQ(StationExit(), 0);
  EXPECT_EQ(StationHeard(kRingFrame), 1u);
  EXPECT_EQ(EventsWith("gpio", "79 value 1").size(), 1u);  // ring pulse
  EXPECT_EQ(CallsOf("ResponedDoorbell"), std::vector<std::string>{"ResponedDoorbell 0 0"});
}

TEST_F(StationE2e, StationTakeUpCancelsThePush) {
  // A delay well beyond the station's reaction time, so only the take-up can stop the push.
  constexpr int kDelayTicks = 400;
  write("/DeviceInfo/PushInfo.conf", std::to_string(kDelayTicks));
  StartStation(std::string("timeout 8000\nexpect ") + kRingFrame + "\ntakeup\nwait 5500\nquit\n");
  PressDoor1();
  ASSERT_NE(WaitCall("CapturePicture 0", 6000), 0u);
  EXPECT_EQ(WaitCall("Doorbell", kDelayTicks * 10 + 800), 0u);
  EXPECT_EQ(gDeviceState.TakeUpRoom, 1);
  EXPECT_EQ(StationExit(), 0);
}

TEST_F(StationE2e, StationUnlockDrivesTheRelayFiveSeconds) {
  StartStation(std::string("timeout 3000\nwait 300\ntakeup\nwait 200\nunlock\nexpect ") +
               kUnlockFrame + "\nwait 300\nquit\n");
  // Relay of door 1 (shift-register bit 5): the first switch on and the next off.
  uint64_t on = 0, off = 0;
  for (int i = 0; i < 800 && off == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    on = 0;
    for (const auto& e : EventsWith("hc595", "write ")) {
      bool set = std::stoul(e.text.substr(6), nullptr, 16) & kSrUnlockDoor1;
      if (set && on == 0) {
        on = e.ms;
      } else if (!set && on != 0) {
        off = e.ms;
        break;
      }
    }
  }
  ASSERT_NE(on, 0u);
  ASSERT_NE(off, 0u);
  EXPECT_GE(off - on, 4980u);  // 500 ticks of 10 ms, the first one up to a tick after arming
  EXPECT_LT(off - on, 5500u);
  EXPECT_EQ(StationExit(), 0);
  EXPECT_EQ(StationHeard(kUnlockFrame), 1u);
  // The timer thread reports the door locked again just after it switched the relay off.
  EXPECT_NE(WaitCall("ReportDoorUnlockState 0 0", 2000), 0u);
  auto reports = CallsOf("ReportDoorUnlockState");
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front(), "ReportDoorUnlockState 0 1");
  EXPECT_EQ(reports.back(), "ReportDoorUnlockState 0 0");
}

}  // namespace
