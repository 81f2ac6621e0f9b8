#pragma once
// Splits an H.264 IDR access unit (Annex B, 4-byte start codes) into its SPS,
// PPS and IDR slice NAL units, each with its start code.
#include <cstdint>
#include <span>

struct IdrParts {
  std::span<const uint8_t> sps;
  std::span<const uint8_t> pps;
  std::span<const uint8_t> idr;  // to the end of the pack
};

// Scans start codes from the first byte to length - 4, noting where the SPS
// (type 7) and PPS (type 8) begin and stopping at the IDR slice (type 5). 0,
// or -1 unless all three were found in the order SPS, PPS, IDR.
int SplitIdrPack(std::span<const uint8_t> pack, IdrParts* out);
