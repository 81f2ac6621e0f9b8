#include "src/Control/SarAdc.h"

#include "driver_fixture.h"
#include "src/Control/ShiftReg.h"

namespace {

using SarAdcTest = DriverFixture;

TEST_F(SarAdcTest, DoorButtonThresholds) {
  struct Case {
    int value;
    int door1;
    int door2;
  };
  const Case cases[] = {
      {0, 0, 0},   {400, 0, 0}, {401, 1, 0}, {500, 1, 0},  {599, 1, 0},
      {600, 0, 0}, {900, 0, 0}, {901, 0, 1}, {1023, 0, 1},
  };
  for (const auto& c : cases) {
    BoardSetAdc(c.value);
    EXPECT_EQ(Per_GetRingStatus(0), c.door1) << c.value;
    EXPECT_EQ(Per_GetRingStatus(1), c.door2) << c.value;
  }
}

TEST_F(SarAdcTest, InitialisesTheConverterAndReadsZeroWhenItIsMissing) {
  SarAdcInit();
  EXPECT_TRUE(BoardAdcInitialised());
  BoardSetAdc(500);
  BoardFailDevice("/dev/sar");
  EXPECT_EQ(Per_GetRingStatus(0), 0);
}

TEST_F(SarAdcTest, ProbeKeepsAnUnlockInProgress) {
  SetUnlockRelay(0, 1);
  BoardSetAdc(950);
  EXPECT_EQ(ProbeDoorMonitor(1), 1);
  auto writes = BoardShiftRegWrites();
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[writes.size() - 3], kSrUnlockDoor1);
  EXPECT_EQ(writes[writes.size() - 2], 0);  // relays off while probing
  EXPECT_EQ(writes.back(), kSrUnlockDoor1);
  EXPECT_EQ(ShiftRegShadow(), kSrUnlockDoor1);
}

}  // namespace
