// The NAL search and the H.264/H.265, PCM and AAC packers, case by case: packet
// sizes, RTP header fields, FU headers, payload bytes, per-stream counters and
// timestamps, and the argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "tests/ipc_rtp/rtp_test_util.h"
#include "tests/support/new_process.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_aac_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"

namespace {

using rtp_test::Bytes;
using rtp_test::rtp_header;

// An Annex-B NAL unit of `size` bytes (header included) after a start code.
Bytes annexb_unit(int size, uint8_t h0, uint8_t h1 = 0x01, int codeLen = 4) {
  Bytes b(static_cast<size_t>(codeLen - 1), 0);
  b.push_back(1);
  b.push_back(h0);
  if (size >= 2) b.push_back(h1);
  // i starts at the number of NAL bytes already pushed (one or two header bytes), so the unit
  // holds exactly `size` bytes; with size 5 and a 4-byte code, h0 and h1 are followed by three
  // filler bytes for i = 2, 3 and 4.
  for (int i = static_cast<int>(b.size()) - codeLen; i < size; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 3));
  return b;
}

// The record's header pointer lands inside `unit` (AnnexBRecord checks header == data + start code
// length), so the buffer must stay alive and unmoved while the record is in use.
zubo_ipc_nalu_t nalu_of(Bytes& unit) {
  zubo_ipc_nalu_t n{};
  EXPECT_EQ(zubo_ipc_get_annexb_nalu(&n, unit.data(), static_cast<int>(unit.size())), 0);
  return n;
}

struct Packet {
  int rc = 0;
  Bytes bytes;
};

// The buffer is pre-filled with 0xEE so a write past the reported length shows up, and len starts
// at -7 so a packer that reports success without setting it fails the lower bound.
Packet pack(bool h265, const zubo_ipc_nalu_t& n, int offset, int kind, uint32_t ts, int index) {
  Bytes buf(1400, 0xEE);
  int len = -7;
  Packet p;
  // Both packers share one signature, so the conditional yields one function pointer and the same
  // call serves H.264 and H.265.
  p.rc = (h265 ? zubo_ipc_pack_h265_rtp_pack : zubo_ipc_pack_h264_rtp_pack)(&n, offset, kind, buf.data(), &len, ts,
                                                                             index);
  if (p.rc == 0) {
    EXPECT_GE(len, 12);
    EXPECT_LE(len, 1380);
    EXPECT_EQ(buf[static_cast<size_t>(len)], 0xEE) << "wrote past the reported length";
    buf.resize(static_cast<size_t>(len));
    p.bytes = buf;
  }
  return p;
}

// The returned offset is where the first start code begins, and nalLen runs from there to the next
// start code or the end, start code included; in the first case the next code sits at index 8, so
// nalLen is 8.
TEST(RtpNalSearch, OffsetAndLengthOfTheFirstUnit) {
  struct Case {
    const char* name;
    Bytes data;
    int offset;
    int nalLen;
  };
  // The search never looks into the last four bytes: a start code beginning there is neither found
  // as the first unit (offset -1) nor taken as the next one, so that unit runs to the end (nalLen
  // 10).
  const Case cases[] = {
      {"4-byte code, next 4-byte code", {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 9, 9, 9}, 0, 8},
      {"3-byte code, next 3-byte code", {0, 0, 1, 0x41, 5, 6, 0, 0, 1, 0x41, 7, 7, 7}, 0, 6},
      {"garbage first", {9, 8, 0, 0, 1, 0x65, 1, 2, 3, 4, 5}, 2, 9},
      {"one unit to the end", {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6}, 0, 11},
      {"next code inside the last 4 bytes is not seen", {0, 0, 1, 0x41, 1, 2, 0, 0, 1, 0x41}, 0, 10},
      {"no start code", {1, 2, 3, 4, 5, 6, 7, 8}, -1, 0},
      {"start code only in the last 4 bytes", {7, 7, 7, 7, 0, 0, 1, 9}, -1, 0},
  };
  for (const Case& c : cases) {
    int nalLen = 0;
    EXPECT_EQ(zubo_ipc_get_nal_offset(c.data.data(), static_cast<int>(c.data.size()), &nalLen), c.offset) << c.name;
    // nalLen is only compared when a unit was found.
    if (c.offset >= 0) {
      EXPECT_EQ(nalLen, c.nalLen) << c.name;
    }
  }
  // A buffer holding only a start code yields no unit, and a null buffer or null length pointer is
  // refused with -1.
  const uint8_t three[3] = {0, 0, 1};
  int nalLen = 0;
  EXPECT_EQ(zubo_ipc_get_nal_offset(three, 3, &nalLen), -1);
  EXPECT_EQ(zubo_ipc_get_nal_offset(nullptr, 8, &nalLen), -1);
  EXPECT_EQ(zubo_ipc_get_nal_offset(three, 8, nullptr), -1);
}

// Start codes at every offset of long buffers (past the search's wide steps), with
// lone zeros and zero pairs that start no unit (00 00 03, 00 00 02) all around.
TEST(RtpNalSearch, StartCodesAtEveryOffsetOfLongBuffers) {
  struct Layout {
    const char* name;
    int firstCode, secondCode;  // 3 or 4 bytes
    bool noise;                 // zeros that start no unit before and inside the first unit
  };
  const Layout layouts[] = {
      {"3 then 3, clean", 3, 3, false},
      {"4 then 4, clean", 4, 4, false},
      {"3 then 4, noisy", 3, 4, true},
      {"4 then 3, noisy", 4, 3, true},
  };
  // A fixed-seed linear congruential generator makes every run identical; mapping into 1..255
  // means filler bytes are never zero and so never form a start code.
  uint32_t x = 12345;
  auto filler = [&x]() {
    x = x * 1103515245u + 12345u;
    return static_cast<uint8_t>(((x >> 16) % 255) + 1);  // never 0
  };
  // Each noise piece is a lone zero or a zero run ending in 3 or 2, none of them a start code; k
  // picks the kind round-robin from the current buffer size.
  auto put_noise = [](Bytes& b, int k) {
    static const Bytes kinds[] = {{0}, {0, 0, 3}, {0, 0, 2}, {0, 0, 0, 3}};
    const Bytes& n = kinds[static_cast<size_t>(k) % std::size(kinds)];
    b.insert(b.end(), n.begin(), n.end());
  };
  for (const Layout& l : layouts) {
    // Every start offset from 0 to 269 meets unit lengths on both sides of 64 and 128, plus 5 and
    // 260.
    for (int first = 0; first < 270; ++first) {
      for (int unit : {5, 63, 64, 65, 127, 128, 129, 260}) {
        Bytes b;
        while (static_cast<int>(b.size()) < first) {
          // Noise goes in only at positions 11k+5 with more than five bytes left, so a piece of at
          // most four bytes plus the filler after it cannot reach the start code.
          if (l.noise && static_cast<int>(b.size()) % 11 == 5 && static_cast<int>(b.size()) + 5 < first) {
            put_noise(b, static_cast<int>(b.size()));
          }
          b.push_back(filler());  // a non-zero byte after each noise piece
        }
        // The first start code must begin exactly at index `first`, which the search has to
        // report.
        b.resize(static_cast<size_t>(first));
        if (first > 0) b.back() = filler();  // no zero runs into the start code
        const Bytes code = l.firstCode == 4 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
        b.insert(b.end(), code.begin(), code.end());
        const size_t unitStart = b.size();
        while (b.size() < unitStart + static_cast<size_t>(unit)) {
          // Noise inside the unit follows the same rule at offsets 17k+3, so the search must step
          // over these zero runs without ending the unit there.
          if (l.noise && (b.size() - unitStart) % 17 == 3 && b.size() + 5 < unitStart + static_cast<size_t>(unit)) {
            put_noise(b, static_cast<int>(b.size()));
          }
          b.push_back(filler());
        }
        b.resize(unitStart + static_cast<size_t>(unit));
        // A non-zero last byte keeps the next start code from gaining a leading zero, so it begins
        // exactly at `second`; e.g. first 10, a 4-byte code and unit 5 put `second` at 19 and the
        // expected nalLen at 9.
        b.back() = filler();
        const int second = static_cast<int>(b.size());
        const Bytes next = l.secondCode == 4 ? Bytes{0, 0, 0, 1, 0x41} : Bytes{0, 0, 1, 0x41};
        b.insert(b.end(), next.begin(), next.end());
        // At least five bytes follow the next code, so it never sits in the last four bytes the
        // search skips, while the first%128 extra bytes vary the total length.
        for (int k = 0; k < 5 + first % 128; ++k) b.push_back(filler());  // every length modulo the search step
        b.shrink_to_fit();  // no spare capacity: a read past the end is seen under ASan
        int nalLen = 0;
        // ASSERT ends the test at the first failing layout instead of repeating the failure
        // through the remaining loops.
        ASSERT_EQ(zubo_ipc_get_nal_offset(b.data(), static_cast<int>(b.size()), &nalLen), first)
            << l.name << " first " << first << " unit " << unit;
        EXPECT_EQ(nalLen, second - first) << l.name << " first " << first << " unit " << unit;
      }
    }
  }
}

// len counts the bytes after the start code; forbidden_bit and nri keep their bit positions (masks
// 0x80 and 0x60) while type is the low five bits, so 0xE5 gives 0x80, 0x60 and 5.
TEST(RtpNalSearch, AnnexBRecord) {
  struct Case {
    Bytes data;
    int rc, codeLen, len, forbidden, nri, type;
  };
  // The last two cases fail: 00 01 00 01 has no start code at the front, and a bare 3-byte code is
  // refused although a bare 4-byte code is accepted with len 0.
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 1, 2}, 0, 4, 3, 0, 0x60, 7},
      {{0, 0, 1, 0x41, 1, 2}, 0, 3, 3, 0, 0x40, 1},
      {{0, 0, 1, 0xE5, 1}, 0, 3, 2, 0x80, 0x60, 5},
      {{0, 0, 0, 1}, 0, 4, 0, 0, 0, 0},  // a bare start code: no header byte is read
      {{0, 1, 0, 1, 0x67}, -1, 0, 0, 0, 0, 0},
      {{0, 0, 1}, -1, 0, 0, 0, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Case c = cases[i];
    zubo_ipc_nalu_t n{};
    const int rc = zubo_ipc_get_annexb_nalu(&n, c.data.data(), static_cast<int>(c.data.size()));
    EXPECT_EQ(rc, c.rc) << "case " << i;
    if (rc != 0) continue;
    EXPECT_EQ(n.startcode_len, c.codeLen) << "case " << i;
    EXPECT_EQ(n.len, c.len) << "case " << i;
    EXPECT_EQ(n.forbidden_bit, c.forbidden) << "case " << i;
    EXPECT_EQ(n.nri, c.nri) << "case " << i;
    EXPECT_EQ(n.type, c.type) << "case " << i;
    EXPECT_EQ(n.header, c.data.data() + c.codeLen) << "case " << i;
  }
}

// Without a ring buffer the largest frame is 307200 bytes.
TEST(RtpNalSearch, FrameAboveTheLargestIsRefused) {
  EXPECT_EQ(zubo_ipc_rtp_max_frame_size(), 307200u);
  // The 307200 limit covers the whole input, start code included: a 307196-byte unit behind a
  // 4-byte code is accepted, and one byte more is refused.
  Bytes big = annexb_unit(307200 - 4, 0x65);
  zubo_ipc_nalu_t n{};
  EXPECT_EQ(zubo_ipc_get_annexb_nalu(&n, big.data(), 307200), 0);
  big.push_back(0);
  EXPECT_EQ(zubo_ipc_get_annexb_nalu(&n, big.data(), 307201), -1);
  EXPECT_EQ(zubo_ipc_get_annexb_nalu(nullptr, big.data(), 100), -1);
  EXPECT_EQ(zubo_ipc_get_annexb_nalu(&n, nullptr, 100), -1);
}

// One packet of a NAL unit: its length, marker, the bytes that follow the RTP header.
TEST(RtpH264Pack, PacketsOfOneUnit) {
  // kind 0 is a single-unit packet and 1, 2, 3 are the start, middle and end fragments; offset
  // counts bytes after the one-byte NAL header.
  struct Case {
    int size, kind, offset, packetLen, marker;
  };
  // A single packet is 12 + size bytes; a fragment carries 12 + 2 + at most 1250 body bytes, so a
  // 1252-byte unit ends with 1 byte (15) and a 1251-byte unit ends with an empty end fragment
  // (14); the marker is set only on single and end packets.
  const Case cases[] = {
      {2, 0, 0, 14, 1},       {1250, 0, 0, 1262, 1}, {1251, 0, 0, 1263, 1},  {1252, 1, 0, 1264, 0},
      {1252, 3, 1250, 15, 1}, {1251, 1, 0, 1264, 0}, {1251, 3, 1250, 14, 1}, {3800, 2, 1250, 1264, 0},
      {3800, 2, 2500, 1264, 0}, {3800, 3, 3750, 63, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " kind " + std::to_string(c.kind) + " offset " +
                 std::to_string(c.offset));
    Bytes unit = annexb_unit(c.size, 0xE5);  // forbidden bit set, NRI 3, IDR
    const zubo_ipc_nalu_t n = nalu_of(unit);
    const Packet p = pack(false, n, c.offset, c.kind, 90000, 0);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(static_cast<int>(p.bytes.size()), c.packetLen);
    const auto h = rtp_header(p.bytes.data());
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.padding + h.extension + h.csrc, 0);
    EXPECT_EQ(h.payloadType, 96);
    EXPECT_EQ(h.ssrc, 10u);
    EXPECT_EQ(h.marker, c.marker);
    const uint8_t* body = n.header + 1 + c.offset;
    if (c.kind == 0) {
      EXPECT_EQ(p.bytes[12], 0x65) << "forbidden bit written as 0";
      EXPECT_TRUE(std::equal(p.bytes.begin() + 13, p.bytes.end(), n.header + 1));
    } else {
      // The FU indicator keeps the NRI bits, clears the forbidden bit and carries type 28; the FU
      // header carries 0x80 on the start fragment, 0x40 on the end one, and the unit's type 5.
      EXPECT_EQ(p.bytes[12], 0x60 | 28);
      const uint8_t flags = c.kind == 1 ? 0x80 : c.kind == 3 ? 0x40 : 0x00;
      EXPECT_EQ(p.bytes[13], flags | 5);
      EXPECT_TRUE(std::equal(p.bytes.begin() + 14, p.bytes.end(), body));
    }
  }
}

// 0x26 holds type 19 in bits 1 to 6 of a two-byte header, so fragments start after header + 2 and
// a single packet copies both header bytes, giving 12 + size bytes.
TEST(RtpH265Pack, PacketsOfOneUnit) {
  struct Case {
    int size, kind, offset, packetLen, marker;
  };
  // Fragments add three bytes to at most 1250 body bytes: 1253 minus the 2-byte header leaves
  // 1251, so the end fragment carries 1 byte (16), and 2502 leaves an empty end fragment (15).
  const Case cases[] = {
      {1252, 0, 0, 1264, 1}, {1253, 1, 0, 1265, 0}, {1253, 3, 1250, 16, 1},
      {2502, 2, 1250, 1265, 0}, {2502, 3, 2500, 15, 1}, {3, 0, 0, 15, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " kind " + std::to_string(c.kind));
    Bytes unit = annexb_unit(c.size, 0x26, 0x01);  // IDR_W_RADL (19), layer 0, tid 1
    const zubo_ipc_nalu_t n = nalu_of(unit);
    const Packet p = pack(true, n, c.offset, c.kind, 4500, 3);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(static_cast<int>(p.bytes.size()), c.packetLen);
    const auto h = rtp_header(p.bytes.data());
    EXPECT_EQ(h.payloadType, 95);
    EXPECT_EQ(h.ssrc, 10u);
    EXPECT_EQ(h.marker, c.marker);
    if (c.kind == 0) {
      EXPECT_TRUE(std::equal(p.bytes.begin() + 12, p.bytes.end(), n.header));
    } else {
      // The payload header keeps the forbidden bit and the top layer bit of the first byte (mask
      // 0x81) with type 49; the second header byte is copied unchanged, and the FU header holds
      // the start/end flags with type 19.
      EXPECT_EQ(p.bytes[12], (0x26 & 0x81) | (49 << 1));
      EXPECT_EQ(p.bytes[13], 0x01);
      const uint8_t flags = c.kind == 1 ? 0x80 : c.kind == 3 ? 0x40 : 0x00;
      EXPECT_EQ(p.bytes[14], flags | 19);
      EXPECT_TRUE(std::equal(p.bytes.begin() + 15, p.bytes.end(), n.header + 2 + c.offset));
    }
  }
}

TEST(RtpH264Pack, BadArgumentsAndUnknownKind) {
  // A 3000-byte unit has 2999 body bytes, so a middle fragment at 2500 (needing 1250) and an end
  // fragment at 3000 both run past it.
  Bytes unit = annexb_unit(3000, 0x41);
  const zubo_ipc_nalu_t n = nalu_of(unit);
  Bytes one = annexb_unit(1, 0x41);
  const zubo_ipc_nalu_t tiny = nalu_of(one);
  ASSERT_EQ(tiny.len, 1);
  struct Case {
    const char* name;
    const zubo_ipc_nalu_t* nalu;
    int offset, kind, index;
  };
  // Both packers must refuse each row with -1; single and start packets take only offset 0, and
  // stream indices 20 and -1 are out of range while 0, 2, 3, 5 and 7 are accepted elsewhere.
  const Case cases[] = {
      {"no record", nullptr, 0, 0, 0},
      {"single at an offset", &n, 5, 0, 0},
      {"start at an offset", &n, 1250, 1, 0},
      {"one-byte unit", &tiny, 0, 0, 0},
      {"unknown kind", &n, 0, 4, 0},
      {"middle past the unit", &n, 2500, 2, 0},
      {"end past the unit", &n, 3000, 3, 0},
      {"negative offset", &n, -1, 3, 0},
      {"stream index 20", &n, 0, 0, 20},
      {"stream index -1", &n, 0, 0, -1},
  };
  for (const Case& c : cases) {
    for (bool h265 : {false, true}) {
      Bytes buf(1400);
      int len = 0;
      auto fn = h265 ? zubo_ipc_pack_h265_rtp_pack : zubo_ipc_pack_h264_rtp_pack;
      EXPECT_EQ(fn(c.nalu, c.offset, c.kind, buf.data(), &len, 0, c.index), -1) << c.name << (h265 ? " h265" : "");
    }
  }
  int len = 0;
  EXPECT_EQ(zubo_ipc_pack_h264_rtp_pack(&n, 0, 0, nullptr, &len, 0, 0), -1);
  Bytes buf(1400);
  EXPECT_EQ(zubo_ipc_pack_h264_rtp_pack(&n, 0, 0, buf.data(), nullptr, 0, 0), -1);
}

// Each codec counts its own sequence per stream index, from 1 in a new process;
// middle and end fragments take their own stream's first-fragment timestamp.
TEST(RtpH264Pack, CountersAndTimestampsPerStream) {
  zubo_test::expect_in_new_process([] {
    Bytes unit = annexb_unit(3000, 0x65);
    const zubo_ipc_nalu_t n = nalu_of(unit);
    Bytes smallUnit = annexb_unit(100, 0x41);
    const zubo_ipc_nalu_t small = nalu_of(smallUnit);
    struct Step {
      bool h265;
      int index, kind, offset;
      uint32_t ts;
      uint16_t seq;
      uint32_t wantTs;
    };
    // On H.264 stream 2 the single packet takes seq 1 and its own stamp 111, the start fragment
    // seq 2 with 1000, then the middle and end fragments take seq 3 and 4 and keep 1000 although
    // they pass 9; H.265 stream 2 and H.264 stream 0 still begin at 1.
    const Step steps[] = {
        {false, 2, 0, 0, 111, 1, 111},   {false, 2, 1, 0, 1000, 2, 1000},   {false, 5, 1, 0, 2000, 1, 2000},
        {true, 3, 1, 0, 3000, 1, 3000},  {false, 2, 2, 1250, 9, 3, 1000},   {false, 5, 2, 1250, 9, 2, 2000},
        {true, 3, 3, 2500, 9, 2, 3000},  {false, 2, 3, 2500, 9, 4, 1000},   {false, 5, 3, 2500, 9, 3, 2000},
        {true, 2, 0, 0, 5, 1, 5},        {false, 0, 0, 0, 7, 1, 7},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
      const Step& s = steps[i];
      // Single packets use the 100-byte unit and fragments the 3000-byte one, which is long enough
      // for an end fragment at 2500.
      const Packet p = pack(s.h265, s.kind == 0 ? small : n, s.offset, s.kind, s.ts, s.index);
      ASSERT_EQ(p.rc, 0) << "step " << i;
      const auto h = rtp_header(p.bytes.data());
      EXPECT_EQ(h.seq, s.seq) << "step " << i;
      EXPECT_EQ(h.timestamp, s.wantTs) << "step " << i;
    }
  });
}

TEST(RtpH264Pack, SequenceWrapsAt16Bits) {
  Bytes unit = annexb_unit(10, 0x41);
  const zubo_ipc_nalu_t n = nalu_of(unit);
  // Stream 7 may already hold a count, so the first sequence read here is the baseline; after
  // 65536 more packets the 16-bit field wraps back to it.
  const uint16_t first = rtp_header(pack(false, n, 0, 0, 0, 7).bytes.data()).seq;
  uint16_t last = 0;
  for (int i = 0; i < 65536; ++i) last = rtp_header(pack(false, n, 0, 0, 0, 7).bytes.data()).seq;
  EXPECT_EQ(last, first);  // 2^16 packets on
}

TEST(RtpPcmPack, PayloadTypesSizesAndCounters) {
  struct Case {
    int codec, len, index, payloadType, packetLen;
    uint16_t seq;
  };
  // Payload type follows the codec value (133 gives 0, 134 gives 8, 128 and 129 give 99) and a
  // packet is 12 + len; sequences count per stream index across codecs, and 1415 bytes does not
  // fit, so the header is still written and counted (seq 2) but the reported length is 0.
  const Case cases[] = {
      {133, 160, 0, 0, 172, 1},  {134, 160, 0, 8, 172, 2},   {129, 320, 0, 99, 332, 3},
      {128, 1414, 1, 99, 1426, 1}, {133, 1415, 1, 0, 0, 2},  {133, 0, 4, 0, 12, 1},
  };
  Bytes data(1500);
  std::iota(data.begin(), data.end(), uint8_t{0});
  for (const Case& c : cases) {
    SCOPED_TRACE("codec " + std::to_string(c.codec) + " len " + std::to_string(c.len));
    Bytes buf(1500, 0xEE);
    int len = -1;
    ASSERT_EQ(zubo_ipc_pack_pcm_rtp(data.data(), c.len, c.codec, &len, buf.data(), 0x01020304u, c.index), 0);
    ASSERT_EQ(len, c.packetLen);
    const auto h = rtp_header(buf.data());
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.marker, 0);
    EXPECT_EQ(h.payloadType, c.payloadType);
    EXPECT_EQ(h.seq, c.seq);
    EXPECT_EQ(h.timestamp, 0x01020304u);
    EXPECT_EQ(h.ssrc, 11u);
    if (c.packetLen == 0) {
      EXPECT_EQ(buf[12], 0xEE) << "nothing copied";
    } else {
      EXPECT_TRUE(std::equal(buf.begin() + 12, buf.begin() + len, data.begin()));
      EXPECT_EQ(buf[static_cast<size_t>(len)], 0xEE);
      // outLen enters as the capacity, here exactly the payload size, and comes back as the copied
      // length.
      Bytes out(static_cast<size_t>(c.len) + 1);
      int outLen = c.len;
      EXPECT_EQ(zubo_ipc_unpack_pcm_rtp(buf.data(), len, out.data(), &outLen), 0);
      EXPECT_EQ(outLen, c.len);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.len, data.begin()));
    }
  }
  int len = 0;
  Bytes buf(100);
  // Null pointers and stream index 20 return -2, unlike the video packers' -1.
  EXPECT_EQ(zubo_ipc_pack_pcm_rtp(nullptr, 10, 133, &len, buf.data(), 0, 0), -2);
  EXPECT_EQ(zubo_ipc_pack_pcm_rtp(data.data(), 10, 133, nullptr, buf.data(), 0, 0), -2);
  EXPECT_EQ(zubo_ipc_pack_pcm_rtp(data.data(), 10, 133, &len, nullptr, 0, 0), -2);
  EXPECT_EQ(zubo_ipc_pack_pcm_rtp(data.data(), 10, 133, &len, buf.data(), 0, 20), -2);
}

TEST(RtpPcmPack, UnpackRefusals) {
  Bytes packet(40, 1);
  Bytes out(100);
  struct Case {
    const char* name;
    const uint8_t* packet;
    int len;
    int capacity;
  };
  // 40 bytes carry 28 payload bytes after the 12-byte header, so capacity 27 is refused with -2
  // and 28 succeeds.
  const Case cases[] = {{"no packet", nullptr, 40, 100}, {"shorter than a header", packet.data(), 11, 100},
                        {"output too small", packet.data(), 40, 27}};
  for (const Case& c : cases) {
    int outLen = c.capacity;
    EXPECT_EQ(zubo_ipc_unpack_pcm_rtp(c.packet, c.len, out.data(), &outLen), -2) << c.name;
  }
  int outLen = 28;
  EXPECT_EQ(zubo_ipc_unpack_pcm_rtp(packet.data(), 40, out.data(), &outLen), 0);
  EXPECT_EQ(outLen, 28);
  EXPECT_EQ(zubo_ipc_unpack_pcm_rtp(packet.data(), 40, nullptr, &outLen), -2);
}

TEST(RtpAacPack, HeaderAuAndCounters) {
  struct Case {
    int len, index, packetLen;
    uint16_t seq;
    uint32_t counter;
  };
  // A packet is 16 + len bytes (12-byte RTP header plus four bytes of AU header section); 1417 is
  // refused with length 0, and the counter column is the stream's value, which moves by 4 on every
  // call per stream index, refused or not.
  const Case cases[] = {{200, 0, 216, 1, 0}, {1416, 0, 1432, 2, 4}, {1417, 0, 0, 3, 8}, {1, 6, 17, 1, 0},
                        {300, 0, 316, 4, 12}};
  Bytes frame(1500);
  std::iota(frame.begin(), frame.end(), uint8_t{5});
  for (const Case& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len));
    Bytes buf(1500, 0xEE);
    int len = -1;
    ASSERT_EQ(zubo_ipc_pack_aac_rtp(frame.data(), c.len, &len, buf.data(), c.index), 0);
    ASSERT_EQ(len, c.packetLen);
    const auto h = rtp_header(buf.data());
    EXPECT_EQ(h.version, 2);
    // 0xE1 is the marker bit plus payload type 97.
    EXPECT_EQ(buf[1], 0xE1);
    EXPECT_EQ(h.seq, c.seq);
    EXPECT_EQ(h.timestamp, 0u);
    // The SSRC bytes are built from the stream counter: with k = 4 they read 00 00 00 04, since
    // every higher byte is still zero.
    const uint32_t k = c.counter;
    const Bytes ssrc = {uint8_t((k + 3) >> 24), uint8_t(((k + 2) >> 16) & 0xFF), uint8_t(((k + 1) >> 8) & 0xFF),
                        uint8_t(k & 0xFF)};
    EXPECT_TRUE(std::equal(ssrc.begin(), ssrc.end(), buf.begin() + 8));
    if (c.packetLen == 0) continue;
    // Bytes 12-13 give an AU-headers-length of 16 bits, and bytes 14-15 hold the frame length
    // shifted left by 3 above a zero AU index, e.g. 200 becomes 0x0640.
    EXPECT_EQ(buf[12], 0x00);
    EXPECT_EQ(buf[13], 0x10);
    EXPECT_EQ((buf[14] << 8 | buf[15]) >> 3, c.len);
    EXPECT_EQ(buf[15] & 0x07, 0) << "AU index 0";
    EXPECT_TRUE(std::equal(buf.begin() + 16, buf.begin() + len, frame.begin()));
    EXPECT_EQ(buf[static_cast<size_t>(len)], 0xEE);
    Bytes out(c.len);
    int outLen = c.len;
    ASSERT_EQ(zubo_ipc_unpack_aac_rtp(buf.data(), len, out.data(), &outLen), 0);
    EXPECT_EQ(outLen, c.len);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), frame.begin()));
    // A length that does not match the AU header, and an output too small.
    outLen = c.len;
    // The unpacker checks the packet length against the AU header size and the output capacity
    // against the frame, returning -1 when either is off.
    EXPECT_EQ(zubo_ipc_unpack_aac_rtp(buf.data(), len - 1, out.data(), &outLen), -1);
    outLen = c.len - 1;
    EXPECT_EQ(zubo_ipc_unpack_aac_rtp(buf.data(), len, out.data(), &outLen), -1);
  }
  int len = 0;
  Bytes buf(100);
  EXPECT_EQ(zubo_ipc_pack_aac_rtp(nullptr, 10, &len, buf.data(), 0), -2);
  EXPECT_EQ(zubo_ipc_pack_aac_rtp(frame.data(), 10, &len, buf.data(), 20), -2);
  int outLen = 100;
  // A 15-byte packet cannot hold the 16 header bytes; a null packet returns -2 instead.
  EXPECT_EQ(zubo_ipc_unpack_aac_rtp(buf.data(), 15, buf.data(), &outLen), -1);
  EXPECT_EQ(zubo_ipc_unpack_aac_rtp(nullptr, 15, buf.data(), &outLen), -2);
}

TEST(RtpAdts, ParseCombineAndShow) {
  struct Case {
    int profile, sf, channels, frameLen;
  };
  const Case cases[] = {{1, 11, 1, 7}, {1, 4, 2, 371}, {3, 15, 7, 8191}, {0, 0, 0, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.frameLen));
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(zubo_ipc_comb_adts_header(c.profile, c.sf, c.channels, c.frameLen, out), 0);
    // The combiner writes 60 bytes, the 7-byte header followed by zeros, and leaves byte 60
    // untouched.
    for (int i = 7; i < 60; ++i) ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[60], 0xEE);
    zubo_ipc_adts_header_t h{};
    // Parsing sets the record's syncword field to 0 even when the sync bits match, so the 99
    // placed here must be overwritten.
    h.syncword = 99;
    ASSERT_EQ(zubo_ipc_parse_adts_header(out, &h), 0);
    EXPECT_EQ(h.syncword, 0);
    // The combiner writes id 1, layer 0, no CRC, buffer fullness 0x7FF and no extra raw blocks,
    // whatever the arguments.
    EXPECT_EQ(h.id, 1);
    EXPECT_EQ(h.layer, 0);
    EXPECT_EQ(h.protection_absent, 1);
    EXPECT_EQ(h.profile, c.profile);
    EXPECT_EQ(h.sf_index, c.sf);
    EXPECT_EQ(h.private_bit, 0);
    EXPECT_EQ(h.channel_configuration, c.channels);
    EXPECT_EQ(h.aac_frame_length, c.frameLen);
    EXPECT_EQ(h.adts_buffer_fullness, 0x7FF);
    EXPECT_EQ(h.number_of_raw_data_blocks_in_frame, 0);
    EXPECT_EQ(zubo_ipc_show_adts_info(&h), 0);
  }
  // Every field in a hand-made header with distinct bit patterns.
  const uint8_t raw[7] = {0xFF, 0xF2 | 0x01, 0x80 | (6 << 2) | 0x02 | 0x01, 0x40 | 0x20 | 0x10 | 0x08 | 0x04 | 0x02,
                          0xAB, 0xC0 | 0x15, 0xB6};
  // Byte 1 (0xF3) clears id and sets layer 1 and protection_absent; byte 2 (0x9B) gives profile 2,
  // sampling index 6, the private bit and the top channel bit; byte 3 (0x7E) adds channel bits 01
  // for configuration 5, the four flag bits and length bits 10.
  zubo_ipc_adts_header_t h{};
  ASSERT_EQ(zubo_ipc_parse_adts_header(raw, &h), 0);
  EXPECT_EQ(h.id, 0);
  EXPECT_EQ(h.layer, 1);
  EXPECT_EQ(h.protection_absent, 1);
  EXPECT_EQ(h.profile, 2);
  EXPECT_EQ(h.sf_index, 6);
  EXPECT_EQ(h.private_bit, 1);
  EXPECT_EQ(h.channel_configuration, 5);
  EXPECT_EQ(h.original, 1);
  EXPECT_EQ(h.home, 1);
  EXPECT_EQ(h.copyright_identification_bit, 1);
  EXPECT_EQ(h.copyright_identification_start, 1);
  // The 13-bit length spans three bytes: 2 from byte 3, 0xAB from byte 4 and the top three bits of
  // 0xD5 (6); fullness takes the low five bits of 0xD5 and the top six of 0xB6, whose last two
  // bits give 2 raw blocks.
  EXPECT_EQ(h.aac_frame_length, (2 << 11) | (0xAB << 3) | 6);
  EXPECT_EQ(h.adts_buffer_fullness, (0x15 << 6) | (0xB6 >> 2));
  EXPECT_EQ(h.number_of_raw_data_blocks_in_frame, 2);

  // A first byte other than 0xFF, or a second byte without all four top bits set, fails the sync
  // check with -1; null pointers return -2.
  const uint8_t notAdts[][7] = {{0xFE, 0xF1, 0, 0, 0, 0, 0}, {0xFF, 0xEF, 0, 0, 0, 0, 0}};
  for (const auto& b : notAdts) EXPECT_EQ(zubo_ipc_parse_adts_header(b, &h), -1);
  EXPECT_EQ(zubo_ipc_parse_adts_header(nullptr, &h), -2);
  EXPECT_EQ(zubo_ipc_parse_adts_header(raw, nullptr), -2);
  EXPECT_EQ(zubo_ipc_show_adts_info(nullptr), -2);
  uint8_t out[64];
  // A frame length of 6 is below the 7-byte header and is refused.
  EXPECT_EQ(zubo_ipc_comb_adts_header(1, 11, 1, 6, out), -2);
  EXPECT_EQ(zubo_ipc_comb_adts_header(1, 11, 1, 100, nullptr), -2);
}

TEST(RtpH264Unpack, RefusalsLeaveTheOutputAlone) {
  // Refused are a packet without the marker bit, a STAP-A (type 24), a bare 12-byte header and an
  // FU-A (type 28) without an FU header; each must leave *pos at 3.
  Bytes single = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 10, 0x41, 1, 2, 3};  // marker clear
  Bytes stapA = {0x80, 0xE0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 10, 0x78, 0, 2, 0x41, 9};
  Bytes headerOnly(single.begin(), single.begin() + 12);
  Bytes fuShort = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 10, 0x7C};
  struct Case {
    const char* name;
    const Bytes* packet;
  };
  const Case cases[] = {{"no marker", &single}, {"STAP-A", &stapA}, {"header only", &headerOnly}, {"FU-A without FU header", &fuShort}};
  for (const Case& c : cases) {
    Bytes out(64, 0xEE);
    int pos = 3;
    EXPECT_EQ(zubo_ipc_unpack_h264_rtp(c.packet->data(), static_cast<int>(c.packet->size()), out.data(), 64, &pos), -1)
        << c.name;
    EXPECT_EQ(pos, 3) << c.name;
  }
  // With the marker set the unit is written as a 4-byte start code plus its 4 payload bytes: from
  // pos 60 the 8 bytes do not fit in 64, while from 56 they end exactly at 64.
  single[1] = 0xE0;  // marker set
  Bytes out(64, 0xEE);
  int pos = 60;
  EXPECT_EQ(zubo_ipc_unpack_h264_rtp(single.data(), static_cast<int>(single.size()), out.data(), 64, &pos), -1)
      << "no room for the unit";
  EXPECT_EQ(pos, 60);
  EXPECT_EQ(out[60], 0xEE);
  pos = 56;
  EXPECT_EQ(zubo_ipc_unpack_h264_rtp(single.data(), static_cast<int>(single.size()), out.data(), 64, &pos), 0);
  EXPECT_EQ(pos, 64);
  // A null packet or one shorter than the 12-byte RTP header is refused.
  EXPECT_EQ(zubo_ipc_unpack_h264_rtp(nullptr, 16, out.data(), 64, &pos), -1);
  EXPECT_EQ(zubo_ipc_unpack_h264_rtp(single.data(), 11, out.data(), 64, &pos), -1);
}

TEST(RtpH264Unpack, ParserStateHoldsTheLargestFrame) {
  zubo_ipc_h264_parser_t* parser = zubo_ipc_h264_new();
  ASSERT_NE(parser, nullptr);
  // The parser's buffer is sized to the 307200-byte largest frame and starts empty.
  EXPECT_EQ(parser->size, 307200);
  EXPECT_EQ(parser->pos, 0);
  parser->buf[parser->size - 1] = 1;  // the whole buffer is ours (ASan checks)
  zubo_ipc_h264_free(parser);
  zubo_ipc_h264_free(nullptr);
}

}  // namespace
