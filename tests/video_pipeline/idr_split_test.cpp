// Splitting IDR packs for the recorder: the three NAL units in order, or nothing.
#include <gtest/gtest.h>

#include <vector>

#include "src/Media/h264_idr_split.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit of the type behind a 4-byte start code, with a few payload bytes.
Bytes nal(uint8_t header, size_t payload = 3) {
  // Builds a 4-byte start code, then the header byte, then payload bytes counting up from 0x40
  // (payload 3 gives 40 41 42); none of them is zero, so no start code can show up inside a
  // payload.
  Bytes b = {0, 0, 0, 1, header};
  for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(0x40 + i));
  return b;
}

// Concatenates the parts in the order given, so each case's unit order is exactly the order in its
// list.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Header bytes whose low five bits give the H.264 unit types 7 (SPS), 8 (PPS), 5 (IDR) and 6
// (SEI).
const Bytes kSps = nal(0x67, 6), kPps = nal(0x68, 2), kIdr = nal(0x65, 20), kSei = nal(0x06, 4);

TEST(IdrSplit, GivesSpsPpsAndIdrWithTheirStartCodes) {
  struct Case {
    const char* name;
    Bytes pack;
    // The returned parts point into the pack itself, so the SPS must start exactly this many bytes
    // in.
    size_t leading;  // bytes before the SPS
  };
  const Case cases[] = {
      {"SPS PPS IDR", join({kSps, kPps, kIdr}), 0},
      {"SEI first", join({kSei, kSps, kPps, kIdr}), kSei.size()},
  };
  for (const auto& c : cases) {
    IdrParts parts;
    ASSERT_EQ(SplitIdrPack(c.pack, &parts), 0) << c.name;
    EXPECT_EQ(Bytes(parts.sps.begin(), parts.sps.end()), kSps) << c.name;
    EXPECT_EQ(Bytes(parts.pps.begin(), parts.pps.end()), kPps) << c.name;
    EXPECT_EQ(Bytes(parts.idr.begin(), parts.idr.end()), kIdr) << c.name;
    EXPECT_EQ(parts.sps.data(), c.pack.data() + c.leading) << c.name;
  }
}

// Every case must fail with -1, including packs that use only 3-byte start codes and a pack whose
// last start code ends the pack.
TEST(IdrSplit, RefusesPacksWithoutAllThreeInOrder) {
  const Bytes truncatedStartCode = {0, 0, 0, 1};
  const struct {
    const char* name;
    Bytes pack;
  } cases[] = {
      {"empty", {}},
      {"IDR only", kIdr},
      {"no PPS", join({kSps, kIdr})},
      {"no SPS", join({kPps, kIdr})},
      {"PPS before SPS", join({kPps, kSps, kIdr})},
      {"IDR before SPS and PPS", join({kIdr, kSps, kPps})},
      {"no IDR", join({kSps, kPps})},
      {"IDR start code without its header byte", join({kSps, kPps, truncatedStartCode})},
      {"3-byte start codes", Bytes{0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}},
  };
  for (const auto& c : cases) {
    IdrParts parts;
    EXPECT_EQ(SplitIdrPack(c.pack, &parts), -1) << c.name;
  }
}

}  // namespace
