#pragma once
// Register tables of the PR2000 video decoder for this board. A row is a 16-bit
// address (page in the high byte, register in the low byte) and one data byte
// per case; each table ends with a row whose address is kPr2000TableEnd.
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kPr2000TableEnd = 0xFFFF;
inline constexpr int kPr2000Standards = 6;     // 0 CVBS, 1 PVI, 2 HDA, 3 CVI, 4 HDT, 5 HDT new
inline constexpr int kPr2000Resolutions = 14;  // see Pr2000Resolution
inline constexpr int kPr2000LowResolutions = 10;  // 0-9; 10-13 have their own table
inline constexpr int kPr2000ClockPhases = 16;

template <size_t N>
struct Pr2000Row {
  uint16_t address;
  uint8_t data[N];
};

extern const Pr2000Row<1> kPr2000InitTable[];
extern const Pr2000Row<kPr2000LowResolutions> kPr2000ResolutionTable[];
extern const Pr2000Row<kPr2000Resolutions - kPr2000LowResolutions> kPr2000HighResolutionTable[];
extern const Pr2000Row<kPr2000Standards> kPr2000StandardTable[];
extern const Pr2000Row<kPr2000Resolutions> kPr2000ParallelOutputTable[];
extern const Pr2000Row<kPr2000Resolutions> kPr2000MipiOutputTable[];
extern const Pr2000Row<1> kPr2000PostDetectTable[];

// Register values of one output clock phase (registers 0xE3, 0xE4, 0xE2, 0xD8).
struct Pr2000ClockPhase {
  uint8_t e3;
  uint8_t e4;
  uint8_t e2;  // bits 4-5
  uint8_t d8;
};
extern const Pr2000ClockPhase kPr2000ClockPhaseTable[kPr2000ClockPhases];

enum Pr2000OutputType : uint8_t { kPr2000Parallel = 0, kPr2000Mipi2Lane = 2, kPr2000Mipi4Lane = 4 };
enum Pr2000Clock : uint8_t {
  kPr2000Clock148 = 0,
  kPr2000ClockMux = 1,  // two-channel multiplex on the 148 MHz clock
  kPr2000Clock74 = 2,
  kPr2000Clock36 = 3,
  kPr2000Clock27 = 4,
};

struct Pr2000OutputConfig {
  Pr2000OutputType type;
  uint8_t format;        // page 0 register 0xE0 bits 0-3 (BT.656, BT.1120, ...)
  Pr2000Clock clock;     // page 0 register 0xE1 bits 0-2
  uint8_t syncPolarity;  // page 0 register 0xE2 bits 0-1
  uint8_t muxMode;       // page 0 register 0xDA bits 0-1
  uint8_t lineDelay;     // page 1 register 0x4F bits 0-3
  uint8_t phase148;
  uint8_t phase74;
  uint8_t phase36;
  uint8_t phase27;
};

// Output configurations of the resolution groups 0/1, 6/7 and 8/9.
extern const Pr2000OutputConfig kPr2000OutputSd;
extern const Pr2000OutputConfig kPr2000Output720p;
extern const Pr2000OutputConfig kPr2000Output1080p;
