// Frame bodies the unit builds and frames its receiver takes from the line.
#include "door_bus_fixture.h"

namespace {

// Puts a body on the line as the unit sends it: kFrameStx, then kFrameBodySize body bytes, then
// kFrameEtx. It returns all kFrameSize bytes as hex text, so expected frames compare as strings.
std::string Wire(const uint8_t* body) {
  uint8_t frame[kFrameSize] = {kFrameStx};
  std::copy(body, body + kFrameBodySize, frame + 1);
  frame[kFrameSize - 1] = kFrameEtx;
  return sim_hex(frame, sizeof frame);
}

// One encode case: the globals are set from the first fields, then build fills a body, which is
// wired and compared with wire.
struct EncodeCase {
  const char* name;
  // A value of 0 or more turns FloorModel on and becomes CodingAddress, for example 3581 in the
  // floor model case; -1 turns FloorModel off and sets CodingAddress to 0.
  int floorAddress;  // -1 plain installation
  // Written to gDeviceState.SystemMainState before build runs, so the two state-reply cases differ
  // only by this value (0x302 against 0x102).
  uint16_t state;
  // A captureless lambda, so it converts to this plain function pointer.
  void (*build)(uint8_t* body);
  const char* wire;
};

const EncodeCase kEncodeCases[] = {
    {"ring door 1", -1, 0, [](uint8_t* b) { BuildTalkOrder(b, ComOrder_DeviceTriger, 0, 0, 0); },
     "02 10 10 10 10 10 10 10 10 15 95 03"},
    {"ring door 2", -1, 0, [](uint8_t* b) { BuildTalkOrder(b, ComOrder_DeviceTriger, 1, 0, 0); },
     "02 10 11 10 10 10 10 10 10 15 96 03"},
    {"take-up door 2", -1, 0, [](uint8_t* b) { BuildTalkOrder(b, ComOrder_TakeUp, 1, 1, 0); },
     "02 18 11 11 10 10 10 10 10 15 9f 03"},
    {"unlock door 1", -1, 0, [](uint8_t* b) { BuildTalkOrder(b, ComOrder_UnLock, 0, 0, 0); },
     "02 1d 10 10 10 10 10 10 10 15 a2 03"},
    {"take-off", -1, 0, [](uint8_t* b) { BuildTalkOrder(b, ComOrder_TakeOff, 0, 0, 0); },
     "02 15 10 10 10 10 10 10 10 15 9a 03"},
    {"monitor door 2", -1, 0, [](uint8_t* b) { BuildTalkOrder(b, ComOrder_Monitor, 1, 0, 0); },
     "02 16 11 10 10 10 10 10 10 15 9c 03"},
    {"floor model 3581 ring door 2", 3581, 0,
     [](uint8_t* b) { BuildTalkOrder(b, ComOrder_DeviceTriger, 1, 0, 0); },
     "02 10 11 10 10 10 10 40 68 25 ae 03"},
    {"state reply talking door 2", -1, 0x302,
     [](uint8_t* b) {
       // Set inside the builder, and nothing in this loop resets it, so later cases also run with
       // gCurrentDoor 1.
       gCurrentDoor = 1;
       BuildDeviceState(b, 1);
     },
     "02 21 10 15 10 12 10 11 10 15 ae 03"},
    {"state reply otherwise", -1, 0x102, [](uint8_t* b) { BuildDeviceState(b, 1); },
     "02 21 10 12 10 10 10 11 10 15 a9 03"},
    {"address report at start", -1, 0,
     [](uint8_t* b) { BuildCodedOrder(b, ComOrder_AddressReport, 0, 0); },
     "02 3e 10 10 10 10 10 10 10 10 be 03"},
    {"address report 3581", -1, 0,
     [](uint8_t* b) { BuildCodedOrder(b, ComOrder_AddressReport, 0, 3581); },
     "02 3e 10 10 10 10 ed 1e 10 10 a9 03"},
    {"coded take-off", -1, 0,
     [](uint8_t* b) { BuildCodedOrder(b, ComOrder_CodingTakeOff, 30010001, 3581); },
     "02 3a b1 11 39 12 ed 1e 10 10 f2 03"},
    {"parameter frame at start", -1, 0, [](uint8_t* b) { BuildParamFrame(b, 0, 255); },
     "02 01 33 00 00 33 55 10 10 10 10 03"},
    {"parameter frame 1000", -1, 0, [](uint8_t* b) { BuildParamFrame(b, 1, 2); },
     "02 01 22 04 e8 0e 55 10 10 10 10 03"},
    {"parameter frame 200", -1, 0, [](uint8_t* b) { BuildParamFrame(b, 7, 0); },
     "02 01 00 00 c8 c8 55 10 10 10 10 03"},
};

// The case name is streamed into each expectation, so a failure names its case.
TEST(FrameEncode, BodiesOnTheWire) {
  for (const auto& c : kEncodeCases) {
    FloorModel = c.floorAddress >= 0;
    CodingAddress = c.floorAddress >= 0 ? c.floorAddress : 0;
    gDeviceState.SystemMainState = c.state;
    uint8_t body[kFrameBodySize];
    c.build(body);
    EXPECT_EQ(Wire(body), c.wire) << c.name;
  }
}

// 239 and 240 sit on either side of one digit's range. 99999999 is below 240^4 = 3317760000, so it
// fits the four digits that DecodeBase240 reads back.
TEST(FrameEncode, Base240RoundTrip) {
  for (uint32_t n : {0u, 239u, 240u, 3581u, 30010001u, 99999999u}) {
    uint8_t digits[4];
    EncodeBase240(n, digits);
    EXPECT_EQ(DecodeBase240(digits), n);
  }
}

using FrameReceive = DoorBusTest;

// An empty fetched means SerialFetchFrame must hand on nothing for that line.
struct ReceiveCase {
  const char* name;
  // Hex text passed to Receive. The fetched frame is not these bytes verbatim, because the
  // receiver hands on a converted frame.
  const char* line;      // bytes on the line
  const char* fetched;   // frame handed on, "" none
};

// "bad checksum" differs from "station take-up" only in the byte before the end mark, so only the
// check can reject it. The lost-STX case expects only the second, complete frame.
const ReceiveCase kReceiveCases[] = {
    {"station take-up", "02 18 10 10 10 10 10 15 10 11 9e 03",
     "00 08 00 00 00 00 00 05 00 01 8e 03"},
    {"bad checksum", "02 18 10 10 10 10 10 15 10 11 9f 03", ""},
    {"STX lost, then a whole frame",
     "18 10 10 10 10 10 15 10 11 9e 03 02 1d 10 10 10 10 10 15 10 11 a3 03",
     "00 0d 00 00 00 00 00 05 00 01 93 03"},
    {"short frame", "02 18 10 10 10 11 9e 03", ""},
    {"noise before the frame", "55 aa 03 02 15 10 10 10 10 10 15 10 11 9b 03",
     "00 05 00 00 00 00 00 05 00 01 8b 03"},
};

// The link is re-initialised per case, so unconsumed bytes of one case cannot complete a frame in
// the next.
TEST_F(FrameReceive, FramesHandedOn) {
  for (const auto& c : kReceiveCases) {
    SerialLinkInit(kDoorBusPort);
    Receive(c.line);
    uint8_t frame[kFrameSize];
    std::string got = SerialFetchFrame(frame, kDoorBusPort) ? sim_hex(frame, sizeof frame) : "";
    EXPECT_EQ(got, c.fetched) << c.name;
    // A second fetch must come back empty, so each line yields at most the one expected frame.
    EXPECT_EQ(SerialFetchFrame(frame, kDoorBusPort), 0) << c.name;
  }
}

// The same line as the "coded take-off" encode case: both addresses must survive the receiver and
// decode at body offsets 2 and 6.
TEST_F(FrameReceive, CodedFrameAddresses) {
  Receive("02 3a b1 11 39 12 ed 1e 10 10 f2 03");
  uint8_t frame[kFrameSize];
  ASSERT_EQ(SerialFetchFrame(frame, kDoorBusPort), 1);
  EXPECT_EQ(frame[1], ComOrder_CodingTakeOff);
  EXPECT_EQ(DecodeBase240(frame + 2), 30010001u);
  EXPECT_EQ(DecodeBase240(frame + 6), 3581u);
}

// kRingSlots + 1 frames are received with none fetched. The first kRingSlots come out in arrival
// order and the last one is lost.
TEST_F(FrameReceive, AnEleventhUnfetchedFrameIsDropped) {
  SerialLinkInit(kDoorBusPort);
  for (int i = 0; i < kRingSlots + 1; ++i) {
    uint8_t body[kFrameBodySize];
    // The door argument i lands in frame[2], which the fetch loop checks against the arrival
    // index.
    BuildTalkOrder(body, ComOrder_DeviceTriger, uint8_t(i), 0, 0);
    Receive(Wire(body));
  }
  uint8_t frame[kFrameSize];
  for (int i = 0; i < kRingSlots; ++i) {
    ASSERT_EQ(SerialFetchFrame(frame, kDoorBusPort), 1);
    EXPECT_EQ(frame[2], i);
  }
  EXPECT_EQ(SerialFetchFrame(frame, kDoorBusPort), 0);
}

// Gate pulses are counted as "gpio 78 value 1" events. The hold-off timer is stopped before each
// case, so a pulse from an earlier case cannot suppress the next one.
TEST_F(FrameReceive, GateOpensOnlyForASpecialFrameWhoseCheckHolds) {
  struct {
    const char* line;
    size_t pulses;
  } cases[] = {
      {"02 01 22 04 e8 0e 55 10 10 10 10 03", 1},  // own check holds
      {"02 01 22 04 e8 0f 55 10 10 10 10 03", 0},  // corrupted: opens nothing
      {"02 01 33 00 00 33 55 10 10 10 10 03", 0},  // nothing asked of the gate
  };
  for (const auto& c : cases) {
    StopTimer(kGateRelayHoldOff);
    size_t before = EventsWith("gpio", "78 value 1").size();
    Receive(c.line);
    EXPECT_EQ(EventsWith("gpio", "78 value 1").size() - before, c.pulses) << c.line;
  }
  StopTimer(kGateRelayHoldOff);
  Receive("02 01 22 04 e8 0e 55 10 10 10 10 03");
  // A pulse arms the hold-off with 200 ticks.
  EXPECT_EQ(TimerValue(kGateRelayHoldOff), 200);
  Receive("02 01 22 04 e8 0e 55 10 10 10 10 03");  // held off for 2 s after a pulse
  EXPECT_EQ(EventsWith("gpio", "78 value 1").size(), 2u);
}

}  // namespace
