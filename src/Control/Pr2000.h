#pragma once
// PR2000 analog video decoder on I2C bus 1, address 0x5C. Register 0xFF selects
// the register page. It takes the two door cameras (input chosen by GPIO 46
// and register 0x14) and feeds the SoC's video input.
#include <cstdint>

#include "src/Control/Pr2000Tables.h"

inline constexpr int kPr2000Bus = 1;
inline constexpr uint8_t kPr2000Address = 0x5C;
inline constexpr int kPr2000InitStandard = 2;    // HDA cameras at the doors
inline constexpr int kPr2000InitResolution = 9;  // 1080p30

enum Pr2000Resolution {
  kPr2000Res480i = 0,
  kPr2000Res576i = 1,
  kPr2000Res720p25 = 6,
  kPr2000Res720p30 = 7,
  kPr2000Res1080p25 = 8,
  kPr2000Res1080p30 = 9,
};

// A detected input format: standard 0-5, the camera's resolution code and the
// output resolution 0-13.
struct Pr2000Mode {
  int standard;
  int cameraResolution;
  int vidOutResolution;
};

// A negative page writes the register of the page already selected.
int Pr2000WriteReg(int page, uint8_t reg, uint8_t value);
int Pr2000ReadPageReg(int page, uint8_t reg, uint8_t* out);
// Register := (old AND NOT mask) OR (value AND mask).
int Pr2000WriteMasked(int page, uint8_t reg, uint8_t mask, uint8_t value);

// Door index 0 or 1.
void Pr2000SelectChannel(int door);
void Pr2000Reset();
// Initial table, standard and output for 1080p, then clock-phase detection.
int Pr2000Init();
// Applies a detected format (output resolutions 0/1, 6/7 and 8/9; others are
// left alone).
int SetPr2000Mode(const Pr2000Mode* mode);

// Resolution, standard and output tables for the standard and resolution.
// -1 for a value out of range or a failed write.
int Pr2000SetVideoStandard(int standard, int resolution);
// Output registers and, for the parallel output, the clock phase of the record.
int Pr2000SetOutput(const Pr2000OutputConfig& config);
// Settles the sampling phase from the detection status, then the post-detection table.
int Pr2000DetectClockPhase();
