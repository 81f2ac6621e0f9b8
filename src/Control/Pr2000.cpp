/*
 * Drives the PR2000 decoder by writing paged registers over I2C, mostly from the board's register
 * tables. Every access first writes the page register unless the page is negative, so each call
 * selects its own page. Pr2000Init runs a fixed order: init table, video standard, 1080p output,
 * then clock-phase detection. SetPr2000Mode later reapplies a detected format through the same
 * standard and output steps. Standard setup writes the resolution, standard and output tables,
 * then latches the timing.
 */
#include "src/Control/Pr2000.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>

#include "src/Control/Gpio.h"
#include "src/Control/I2c.h"

namespace {

constexpr uint8_t kRegPage = 0xFF;
constexpr uint8_t kRegInputChannel = 0x14;
constexpr uint8_t kRegReset = 0xF8;
constexpr uint8_t kRegMode = 0x11;
constexpr uint8_t kRegPhaseStatus = 0x99;
constexpr uint8_t kRegSyncStatus = 0x91;
constexpr uint8_t kRegSamplePhase = 0x86;
constexpr uint8_t kRegApply = 0x54;  // page 1
constexpr Pr2000OutputType kBoardOutput = kPr2000Parallel;
constexpr int kNoSkip = -1;

template <size_t N>
int WriteTable(const Pr2000Row<N>* rows, size_t column, int skipAddress = kNoSkip) {
  // Walks up to the end-marker row. The high address byte is the page and the low byte the
  // register; column picks the data byte for the case.
  for (const Pr2000Row<N>* row = rows; row->address != kPr2000TableEnd; ++row) {
    // skipAddress is a full 16-bit address, so 0x86 skips only page 0 register 0x86.
    if (row->address == skipAddress) continue;
    if (Pr2000WriteReg(row->address >> 8, row->address & 0xFF, row->data[column]) != 0) {
      std::printf("invalid page write\n");
      return -1;
    }
  }
  return 0;
}

// Latches new timing: page 1 register 0x54 := 14 then 15.
int ApplyTiming() {
  if (Pr2000WriteReg(1, kRegApply, 14) != 0) return -1;
  return Pr2000WriteReg(1, kRegApply, 15);
}

// Standard 0 fits only resolutions 0-3; every other standard fits only 4 and above.
bool StandardFitsResolution(int standard, int resolution) {
  bool sd = resolution <= 3;
  return standard == 0 ? sd : !sd;
}

// Only six resolutions have an output record. nullptr makes SetPr2000Mode return 0 without
// touching the decoder.
const Pr2000OutputConfig* OutputFor(int resolution) {
  switch (resolution) {
    case kPr2000Res480i:
    case kPr2000Res576i:
      return &kPr2000OutputSd;
    case kPr2000Res720p25:
    case kPr2000Res720p30:
      return &kPr2000Output720p;
    case kPr2000Res1080p25:
    case kPr2000Res1080p30:
      return &kPr2000Output1080p;
    default:
      return nullptr;
  }
}

// Per output clock: the record's phase field, its print and the largest phase.
struct ClockPhaseField {
  const char* format;
  uint8_t Pr2000OutputConfig::*phase;
  int limit;
};

// Indexed by the Pr2000Clock value 0-4, so the row order must follow that enum. The 36 and 27 MHz
// clocks allow phases 0-3, the others 0-15.
constexpr ClockPhaseField kClockPhaseFields[] = {
    {"clkphase_148Mhz:%d\n", &Pr2000OutputConfig::phase148, kPr2000ClockPhases - 1},
    {"clkphase_Mux:%d\n", &Pr2000OutputConfig::phase148, kPr2000ClockPhases - 1},
    {"clkphase_74Mhz:%d\n", &Pr2000OutputConfig::phase74, kPr2000ClockPhases - 1},
    {"clkphase_36Mhz:%d\n", &Pr2000OutputConfig::phase36, 3},
    {"clkphase_27Mhz:%d\n", &Pr2000OutputConfig::phase27, 3},
};

int WritePhaseReg(uint8_t reg, uint8_t mask, uint8_t value) {
  std::printf("page:%d, reg:0x%02x, data:0x%02x\n", 0, reg, value);
  return Pr2000WriteMasked(0, reg, mask, value);
}

int SetClockPhase(const Pr2000OutputConfig& c) {
  // Clock values above 4 are rejected before indexing.
  if (c.clock >= std::size(kClockPhaseFields)) return -1;
  const ClockPhaseField& field = kClockPhaseFields[c.clock];
  int phase = c.*field.phase;
  std::printf(field.format, phase);
  if (phase > field.limit) {
    std::printf("Invalid clkphase:%d\n", phase);
    return -1;
  }
  std::printf("-Set Clock phase num(%d)\n", phase);
  const Pr2000ClockPhase& p = kPr2000ClockPhaseTable[phase];
  // Register 0xE2 is masked to bits 4-5, so the sync polarity in bits 0-1, written earlier by
  // Pr2000SetOutput, survives.
  if (WritePhaseReg(0xE3, 0xFF, p.e3) != 0 || WritePhaseReg(0xE4, 0xFF, p.e4) != 0 ||
      WritePhaseReg(0xE2, 0x30, p.e2) != 0 || WritePhaseReg(0xD8, 0xFF, p.d8) != 0) {
    return -1;
  }
  return 0;
}

}  // namespace

int Pr2000WriteReg(int page, uint8_t reg, uint8_t value) {
  if (page >= 0 && I2cWriteReg(kPr2000Bus, kPr2000Address, kRegPage, static_cast<uint8_t>(page))) {
    return -1;
  }
  return I2cWriteReg(kPr2000Bus, kPr2000Address, reg, value);
}

int Pr2000ReadPageReg(int page, uint8_t reg, uint8_t* out) {
  if (page >= 0 && I2cWriteReg(kPr2000Bus, kPr2000Address, kRegPage, static_cast<uint8_t>(page))) {
    return -1;
  }
  return I2cReadReg(kPr2000Bus, kPr2000Address, reg, out);
}

int Pr2000WriteMasked(int page, uint8_t reg, uint8_t mask, uint8_t value) {
  uint8_t old = 0;
  if (Pr2000ReadPageReg(page, reg, &old) != 0) return -1;
  // Example: old 0xA6, mask 0x03 and value 0x01 give (0xA6 & 0xFC) | 0x01 = 0xA5.
  return Pr2000WriteReg(page, reg, static_cast<uint8_t>((old & ~mask) | (value & mask)));
}

void Pr2000SelectChannel(int door) {
  if (door != 0 && door != 1) return;
  // Door 0 sets GPIO data 1 and input bits 1; door 1 sets GPIO data 0 and input bits 3. Any other
  // index is ignored.
  Per_CtrComData(door == 0 ? 1 : 0);
  Pr2000WriteMasked(0, kRegInputChannel, 0x03, door == 0 ? 1 : 3);
}

void Pr2000Reset() {
  // Holds value 0x7F in register 0xF8 for 150 ms, then clears it.
  Pr2000WriteReg(0, kRegReset, 0x7F);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  Pr2000WriteReg(0, kRegReset, 0x00);
}

int Pr2000SetVideoStandard(int standard, int resolution) {
  if (standard < 0 || standard >= kPr2000Standards) {
    std::printf("Invalid standard:%d\n", standard);
    return -1;
  }
  if (resolution < 0 || resolution >= kPr2000Resolutions) {
    std::printf("Invalid video resolution:%d\n", resolution);
    return -1;
  }
  if (!StandardFitsResolution(standard, resolution)) {
    std::printf("Invalid camera Standard(%d)\n", standard);
    return -1;
  }
  // Resolutions 0-9 use the low table at their own column; 10-13 use the high table, where 12 uses
  // column 2. The output tables cover all 14 columns.
  int rc = resolution < kPr2000LowResolutions
               ? WriteTable(kPr2000ResolutionTable, resolution)
               : WriteTable(kPr2000HighResolutionTable, resolution - kPr2000LowResolutions);
  if (rc == 0) rc = WriteTable(kPr2000StandardTable, standard);
  if (rc != 0) return -1;
  bool parallel = kBoardOutput == kPr2000Parallel;
  std::printf("[Mipi(2|4)|Parallel(0)](%d) %s Standard:%d, videoResolution:%d\n", kBoardOutput,
              parallel ? "Parallel" : "Mipi", standard, resolution);
  rc = WriteTable(parallel ? kPr2000ParallelOutputTable : kPr2000MipiOutputTable, resolution);
  if (rc != 0) return -1;
  return ApplyTiming();
}

int Pr2000SetOutput(const Pr2000OutputConfig& c) {
  if (Pr2000WriteMasked(0, 0xE0, 0x0F, c.format) != 0 ||
      Pr2000WriteMasked(0, 0xE1, 0x07, c.clock) != 0 ||
      Pr2000WriteMasked(0, 0xE2, 0x03, c.syncPolarity) != 0 ||
      Pr2000WriteMasked(0, 0xDA, 0x03, c.muxMode) != 0 ||
      Pr2000WriteMasked(1, 0x4F, 0x0F, c.lineDelay) != 0) {
    return -1;
  }
  return c.type == kPr2000Parallel ? SetClockPhase(c) : 0;
}

int Pr2000DetectClockPhase() {
  constexpr int kAttempts = 4;
  constexpr int kSamples = 3;
  uint8_t phaseBit = 0;
  // Makes up to four attempts of three samples of bit 4 of register 0x99, 10 ms apart. An attempt
  // whose samples agree ends the loop; otherwise the first sample of the last attempt is used.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint8_t bits[kSamples];
    for (int i = 0; i < kSamples; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      uint8_t v = 0;
      if (Pr2000ReadPageReg(0, kRegPhaseStatus, &v) != 0) return -1;
      bits[i] = v & 0x10;
    }
    phaseBit = bits[0];
    if (bits[0] == bits[1] && bits[1] == bits[2]) break;
  }
  uint8_t sync = 0;
  if (Pr2000ReadPageReg(0, kRegSyncStatus, &sync) != 0) return -1;
  // 0x30 only when that bit and bit 4 of sync status 0x91 are both set, else 0x20.
  uint8_t phase = (phaseBit & sync & 0x10) ? 0x30 : 0x20;
  if (Pr2000WriteReg(0, kRegSamplePhase, phase) != 0) return -1;
  // Skips register 0x86 so the table does not overwrite the phase just chosen.
  return WriteTable(kPr2000PostDetectTable, 0, kRegSamplePhase);
}

int Pr2000Init() {
  if (WriteTable(kPr2000InitTable, 0) != 0) return -1;
  if (Pr2000SetVideoStandard(kPr2000InitStandard, kPr2000InitResolution) != 0) return -1;
  if (Pr2000SetOutput(kPr2000Output1080p) != 0) return -1;
  return Pr2000DetectClockPhase();
}

int SetPr2000Mode(const Pr2000Mode* mode) {
  int res = mode->vidOutResolution;
  std::printf("[%s]vidOutResolution is %d\n", __func__, res);
  const Pr2000OutputConfig* output = OutputFor(res);
  if (output == nullptr) return 0;
  if (Pr2000SetVideoStandard(mode->standard, res) != 0) return -1;
  if (Pr2000SetOutput(*output) != 0) return -1;
  // For standard 2 at resolutions 6-9, bit 2 of register 0x11 is set. 720p (6 or 7) then latches
  // the timing again.
  if (mode->standard == 2 && res >= kPr2000Res720p25) {
    if (Pr2000WriteMasked(0, kRegMode, 0x04, 0x04) != 0) return -1;
    if (res <= kPr2000Res720p30) return ApplyTiming();
  }
  return 0;
}
