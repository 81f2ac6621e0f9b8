/*
 * Tests the PR2000 video decoder driver against a simulated chip whose registers sit in pages. It
 * covers page-selected and masked register writes, the init sequence, clock-phase detection from
 * two status registers, and range checks on video standard, mode and clock phase. It also checks
 * the reset pulse. The helpers read and set decoder registers directly, and Writes() counts the
 * bus writes logged for the decoder address.
 */
#include "src/Control/Pr2000.h"

#include <algorithm>

#include "driver_fixture.h"

namespace {

using Pr2000Test = DriverFixture;

uint8_t Reg(int page, uint8_t reg) { return DecoderReg(page, reg); }
void SetReg(int page, uint8_t reg, uint8_t v) { RawDecoderWrite(page, reg, v); }
size_t Writes() { return ChipWrites(kPr2000Address).size(); }

TEST_F(Pr2000Test, PagedAndMaskedRegisterAccess) {
  ASSERT_EQ(Pr2000WriteReg(1, 0x20, 0xAB), 0);
  EXPECT_EQ(Reg(1, 0x20), 0xAB);
  // Page -1 writes to the page already selected, which the previous call left at 1.
  ASSERT_EQ(Pr2000WriteReg(-1, 0x21, 0xCD), 0);  // page 1 still selected
  EXPECT_EQ(Reg(1, 0x21), 0xCD);
  uint8_t v = 0;
  ASSERT_EQ(Pr2000ReadPageReg(1, 0x20, &v), 0);
  EXPECT_EQ(v, 0xAB);

  struct Case {
    uint8_t old;
    uint8_t mask;
    uint8_t value;
    uint8_t result;
  };
  // The result is (old & ~mask) | (value & mask). For example, 0xFF with mask 0x03 and value 0x01
  // gives 0xFC | 0x01 = 0xFD. Value bits outside the mask are dropped: 0x00 with value 0xFF gives
  // 0x03.
  const Case cases[] = {
      {0xFF, 0x03, 0x01, 0xFD}, {0x00, 0x03, 0xFF, 0x03}, {0xA5, 0x00, 0xFF, 0xA5},
      {0xA5, 0xFF, 0x5A, 0x5A}, {0x21, 0x03, 0x03, 0x23},
  };
  for (const auto& c : cases) {
    SetReg(0, 0x14, c.old);
    ASSERT_EQ(Pr2000WriteMasked(0, 0x14, c.mask, c.value), 0);
    EXPECT_EQ(Reg(0, 0x14), c.result);
  }
}

TEST_F(Pr2000Test, InitWritesTheTablesAndSettlesThePhase) {
  SetReg(0, 0x99, 0x10);
  SetReg(0, 0x91, 0x10);
  ASSERT_EQ(Pr2000Init(), 0);
  EXPECT_EQ(Reg(0, 0x11), 0x00);
  EXPECT_EQ(Reg(0, 0x16), 0x0D);
  EXPECT_EQ(Reg(1, 0x7C), 0x0E);
  EXPECT_EQ(Reg(1, 0x7F), 0x14);
  EXPECT_EQ(Reg(0, 0x10), 0x37);   // 1080p30 row
  EXPECT_EQ(Reg(0, 0x24), 0x02);   // HDA standard row
  EXPECT_EQ(Reg(1, 0x54), 15);     // timing latched
  EXPECT_EQ(Reg(0, 0xE1) & 0x07, kPr2000Clock148);
  // With both bits set the phase register takes entry 7 of the phase table.
  EXPECT_EQ(Reg(0, 0xD8), kPr2000ClockPhaseTable[7].d8);
  EXPECT_EQ(Reg(0, 0x86), 0x30);   // not overwritten by the post-detection table
  EXPECT_EQ(Reg(0, 0xE8), 0x01);
}

TEST_F(Pr2000Test, PhaseDetectionCombinesBothStatusBits) {
  struct Case {
    uint8_t status99;
    uint8_t status91;
    uint8_t phase;
  };
  // Phase 0x30 needs bit 0x10 in both registers, and other bits do not count. 0xEF lacks 0x10, so
  // its case gives 0x20 even though 0x91 is 0xFF.
  const Case cases[] = {{0x10, 0x10, 0x30}, {0x00, 0x10, 0x20}, {0x10, 0x00, 0x20},
                        {0xEF, 0xFF, 0x20}};
  for (const auto& c : cases) {
    SetReg(0, 0x99, c.status99);
    SetReg(0, 0x91, c.status91);
    ASSERT_EQ(Pr2000DetectClockPhase(), 0);
    EXPECT_EQ(Reg(0, 0x86), c.phase);
  }
}

TEST_F(Pr2000Test, VideoStandardRefusesValuesOutOfRange) {
  const int bad[][2] = {{-1, 9}, {6, 9}, {2, -1}, {2, 14}, {0, 9}, {2, 0}};
  for (const auto& b : bad) EXPECT_EQ(Pr2000SetVideoStandard(b[0], b[1]), -1);
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(Pr2000SetVideoStandard(3, 12), 0);
  EXPECT_EQ(Reg(0, 0x10), 0x3A);
  EXPECT_EQ(Reg(0, 0x24), 0x03);
}

TEST_F(Pr2000Test, ModeAppliesOnlyItsResolutionGroups) {
  struct Case {
    Pr2000Mode mode;
    bool written;
    uint8_t mode11;  // page 0 register 0x11 afterwards (0x00 before)
  };
  // Resolution 2 sets register 0x11 to 0x04, and 3 or 0 leave it at 0x00. Resolution 2 with a zero
  // middle field writes nothing at all.
  const Case cases[] = {
      {{2, 5, 7}, true, 0x04}, {{2, 7, 9}, true, 0x04}, {{3, 7, 9}, true, 0x00},
      {{0, 0, 0}, true, 0x00}, {{0, 1, 1}, true, 0x00}, {{2, 0, 3}, false, 0x00},
      {{2, 0, 12}, false, 0x00},
  };
  for (const auto& c : cases) {
    SetReg(0, 0x11, 0x00);
    SetReg(1, 0x54, 0x00);
    size_t before = Writes();
    EXPECT_EQ(SetPr2000Mode(&c.mode), 0);
    EXPECT_EQ(Writes() > before, c.written) << c.mode.vidOutResolution;
    EXPECT_EQ(Reg(0, 0x11), c.mode11) << c.mode.vidOutResolution;
    if (c.written) {
      EXPECT_EQ(Reg(1, 0x54), 15);
    }
  }
  auto writes = ChipWrites(kPr2000Address);
  // The log holds a write of 0x0e to page 1 register 0x54 at least once per applied mode. The
  // register still ends at 15 (0x0f), so the 0x0e write comes before the last write to that
  // register.
  EXPECT_GE(std::count(writes.begin(), writes.end(), "p1 0x54=0x0e"), 5);
}

TEST_F(Pr2000Test, ClockPhaseIsCheckedAgainstItsClock) {
  struct Case {
    Pr2000Clock clock;
    uint8_t phase;
    int rc;
  };
  // Phases 0 to 15 pass for the 148 and mux clocks, and 0 to 3 for the 36 and 27 clocks. 74
  // refuses 16.
  const Case cases[] = {
      {kPr2000Clock148, 15, 0}, {kPr2000Clock148, 16, -1}, {kPr2000ClockMux, 15, 0},
      {kPr2000Clock74, 16, -1}, {kPr2000Clock36, 3, 0},    {kPr2000Clock36, 4, -1},
      {kPr2000Clock27, 3, 0},   {kPr2000Clock27, 4, -1},
  };
  for (const auto& c : cases) {
    Pr2000OutputConfig config = kPr2000Output1080p;
    config.clock = c.clock;
    config.phase148 = config.phase74 = config.phase36 = config.phase27 = c.phase;
    SetReg(0, 0xD8, 0xEE);
    EXPECT_EQ(Pr2000SetOutput(config), c.rc) << int(c.clock) << "/" << int(c.phase);
    // The clock select in 0xE1 is written even when the phase is refused. On refusal 0xD8 keeps
    // the 0xEE marker set just before.
    EXPECT_EQ(Reg(0, 0xE1) & 0x07, c.clock);
    EXPECT_EQ(Reg(0, 0xD8), c.rc == 0 ? kPr2000ClockPhaseTable[c.phase].d8 : 0xEE);
  }
}

TEST_F(Pr2000Test, ResetPulsesTheResetRegister) {
  Pr2000Reset();
  auto events = plat_events();
  EXPECT_EQ(ChipWrites(kPr2000Address), (std::vector<std::string>{"p0 0xf8=0x7f", "p0 0xf8=0x00"}));
  ASSERT_GE(events.size(), 2u);
  // At least 150 ms must pass between the compared events, which bound the reset pulse.
  EXPECT_GE(events.back().ms - events[events.size() - 3].ms, 150u);
}

}  // namespace
