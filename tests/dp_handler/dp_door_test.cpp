// The door DPs on the simulated board: gate pulse, lock and unlock orders, and
// the channel command (switch and rename).
#include <chrono>

#include "src/Control/BoardFiles.h"
#include "src/Control/CallState.h"
#include "tests/dp_handler/dp_fixture.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

// Orders to the indoor stations as they travel on the bus (STX, body, checksum, ETX).
const char* const kGateFrame = "02 1c 10 10 10 10 10 10 10 15 a1 03";
const char* const kUnlockDoor1Frame = "02 1d 10 10 10 10 10 10 10 15 a2 03";
const char* const kUnlockDoor2Frame = "02 1d 11 10 10 10 10 10 10 15 a3 03";

constexpr int kLockRow = 0;
constexpr int kGateRow = 1;

bool RelayOn(int door) { return (ShiftRegShadow() & (door == 0 ? kSrUnlockDoor1 : kSrUnlockDoor2)) != 0; }

TEST_F(DpHandlerTest, GateDpPulsesTheGateRelayAndReportsTrueThenFalseASecondLater) {
  OpenBus();
  WithOverlays();
  size_t mark = sim_event_count();
  Command({Bool(232, 1)});
  EXPECT_EQ(gPictureOverlay[kGateRow].shown, 1);
  EXPECT_GE(sim_wait_event("gpio", "78 value 1", 0, mark), 0);
  EXPECT_GE(sim_wait_event("gpio", "78 value 0", 0, mark), 0);
  EXPECT_EQ(BusFrames(), Strings{kGateFrame});
  EXPECT_EQ(Reports(), (Strings{"bool 232 1", "bool 232 0"}));
  auto times = ipc_double::rec().dpTimes;
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(1000));
  // Generous: a loaded machine may wake the sleeping handler late.
  EXPECT_LT(times[1] - times[0], std::chrono::milliseconds(2500));
}

TEST_F(DpHandlerTest, UnlockDpsActOnlyOnTrue) {
  struct Case {
    const char* what;
    DpObject dp;
    Strings frames;
    Strings reported;
    bool relay;  // door 1's relay switched on, the lock picture shown
  };
  const Case cases[] = {
      {"lock true", Bool(148, 1), {kUnlockDoor1Frame}, {"bool 241 1", "bool 148 1"}, true},
      {"lock false", Bool(148, 0), {}, {"bool 148 0"}, false},
      {"lock 2", Bool(148, 2), {}, {}, false},
      {"door 1 true", Bool(241, 1), {kUnlockDoor1Frame}, {"bool 241 1"}, false},
      {"door 2 true", Bool(242, 1), {kUnlockDoor2Frame}, {"bool 242 1"}, false},
      {"door 2 false", Bool(242, 0), {}, {"bool 242 0"}, false},
      {"door 1 as a value", Value(241, 1), {}, {}, false},
      {"gate false", Bool(232, 0), {}, {"bool 232 0"}, false},
  };
  OpenBus();
  WithOverlays();
  for (const auto& c : cases) {
    ClearReports();
    size_t mark = sim_event_count();
    Command({c.dp});
    EXPECT_EQ(BusFrames(), c.frames) << c.what;
    EXPECT_EQ(Reports(), c.reported) << c.what;
    EXPECT_EQ(RelayOn(0), c.relay) << c.what;
    EXPECT_EQ(TimerRunning(kUnlockRelayTimer), c.relay) << c.what;
    EXPECT_EQ(gPictureOverlay[kLockRow].shown, c.relay) << c.what;
    EXPECT_LT(sim_wait_event("gpio", "78 value 1", 0, mark), 0) << c.what;
    // Let the relay fall again for the next case.
    SetUnlockRelay(0, 0);
    StopTimer(kUnlockRelayTimer);
    OsdPictureHide(kLockRow);
  }
}

// The newest frame of a video channel; its sequence number is 0 once dropped.
uint32_t NewestSeq(int channel) {
  const ring_buffer_channel_t& ch = g_ringBufferChannels[channel];
  return ch.nodes[ch.headIndex.load()].seqNo;
}

TEST_F(DpHandlerTest, ChangeChannelMonitorsTheDoorAndReportsIt) {
  LoadChannelNames();
  const uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88};
  for (int channel : {E_CHANNEL_VIDEO, E_CHANNEL_VIDEO_SUB}) {
    ASSERT_EQ(zubo_ipc_ring_buffer_init(channel, 512, 25, 2, nullptr), 0);
    ASSERT_EQ(zubo_ipc_ring_buffer_append_data(channel, frame, sizeof frame, E_VIDEO_I_FRAME, 0), 0);
    ASSERT_NE(NewestSeq(channel), 0u);
  }
  gCurrentDoor = 0;
  UnlockCurrentDoor();  // door 1's relay is on when the phone switches
  ASSERT_TRUE(RelayOn(0));
  TakeOrders();
  ClearReports();
  Command({Str(231, R"({"cmd":1,"cc":2})")});
  EXPECT_EQ(gDeviceState.SystemMainState, 0x202);
  EXPECT_EQ(gCurrentDoor, 1);
  EXPECT_EQ(TimerValue(kIdrRequestTimer), 200);
  EXPECT_EQ(TakeOrders(), Strings{"6 1 0 0"});
  EXPECT_TRUE(ShiftRegShadow() & kSrVideoDoor2);
  EXPECT_FALSE(ShiftRegShadow() & kSrVideoDoor1);
  EXPECT_FALSE(RelayOn(0));
  EXPECT_TRUE(TimerStopped(kUnlockRelayTimer));
  EXPECT_EQ(Reports(), (Strings{"str 231 " + ChannelInfo(1, "Door 1", "Door 2"), "bool 241 0"}));
  // Viewers start over at the next key frame of the new door.
  EXPECT_EQ(NewestSeq(E_CHANNEL_VIDEO), 0u);
  EXPECT_EQ(NewestSeq(E_CHANNEL_VIDEO_SUB), 0u);
}

TEST_F(DpHandlerTest, ChannelCommandsOutsideTheirRangeChangeNothing) {
  LoadChannelNames();
  const char* refused[] = {
      R"({"cmd":1,"cc":3})", R"({"cmd":1,"cc":0})", R"({"cmd":1})", R"({"cmd":1,"cc":"2"})",
      R"({"cmd":3,"cc":1})", R"({"cc":1})",         "not json",     R"({"cmd":2,"chs":[{"n":"A"}]})",
      R"({"cmd":2,"chs":[{"n":"A"},{"x":"B"}]})",   R"({"cmd":2})",
  };
  for (const char* json : refused) {
    Command({Str(231, json)});
    EXPECT_EQ(gDeviceState.SystemMainState, 0) << json;
    EXPECT_EQ(gCurrentDoor, 0) << json;
    EXPECT_TRUE(TakeOrders().empty()) << json;
    EXPECT_TRUE(Reports().empty()) << json;
    EXPECT_EQ(read("/DeviceInfo/Channel.conf"), "Door 1\nDoor 2\n") << json;
  }
}

TEST_F(DpHandlerTest, RenameChannelStoresAndReportsTheNames) {
  struct Case {
    const char* json;
    std::string file;
    std::string reported;
  };
  const std::string long2 = std::string(30, 'b');
  const Case cases[] = {
      {R"({"cmd":2,"chs":[{"id":1,"n":"Front"},{"id":2,"n":"Yard"}]})", "Front\nYard\n",
       ChannelInfo(1, "Front", "Yard")},
      // Longer names keep 30 bytes, never half a character.
      {R"({"cmd":2,"chs":[{"n":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\u00e9x"},{"n":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}]})",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n",
       ChannelInfo(1, std::string(29, 'a'), long2)},
      // A quote would break the report: refused, the names stay.
      {R"({"cmd":2,"chs":[{"n":"Fr\"ont"},{"n":"Yard"}]})", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n" + long2 + "\n",
       ChannelInfo(1, std::string(29, 'a'), long2)},
  };
  LoadChannelNames();
  gCurrentDoor = 1;
  for (const auto& c : cases) {
    ClearReports();
    Command({Str(231, c.json)});
    EXPECT_EQ(read("/DeviceInfo/Channel.conf"), c.file) << c.json;
    EXPECT_EQ(Reports(), Strings{"str 231 " + c.reported}) << c.json;
  }
  EXPECT_EQ(gDeviceState.SystemMainState, 0);
}

}  // namespace
