// RTCP demultiplexing, header walk of compound packets and generic NACK, against aiortc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "p2p/src/rtp/zubo_rtcp.h"
#include "tests/p2p_rtp/rtp_vectors.h"

namespace {

using rtp_test::from_hex;

// count is the parser's return value, the number of sequences or -1; ssrcs holds the sender SSRC,
// then the media SSRC.
struct Nack {
  int count;
  uint32_t ssrcs[2];
  std::vector<uint16_t> seqs;
};

// Copies the input into a vector whose capacity shrink_to_fit trims to its size, so any read past
// the end leaves the allocation; empty input is passed as null. The parser allocates the sequence
// list, which is copied only on success and released with free.
Nack parse_nack(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> keep(payload);
  keep.shrink_to_fit();
  Nack n{};
  uint16_t* list = nullptr;
  n.count =
      zubo_p2p_rtcp_parse_nack(keep.empty() ? nullptr : keep.data(), static_cast<int>(keep.size()), n.ssrcs, &list);
  if (n.count >= 0) n.seqs.assign(list, list + n.count);
  free(list);
  return n;
}

// Walks a compound packet: the type of each packet, and each NACK found.
struct Walk {
  std::vector<int> types;
  std::vector<Nack> nacks;
  bool failed = false;
};

// parse_header returns the byte length of the packet it read, or a negative value. pos advances by
// that length, and the first failure stops the walk with failed set. Only RTPFB packets with count
// 1, the generic NACK format, go to parse_nack.
Walk walk(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> keep(bytes);
  keep.shrink_to_fit();
  Walk w;
  int pos = 0;
  const int size = static_cast<int>(keep.size());
  while (pos < size) {
    zubo_p2p_rtcp_header_t h{};
    const uint8_t* payload = nullptr;
    int payload_len = 0, padding = 0;
    const int n = zubo_p2p_rtcp_parse_header(keep.data() + pos, size - pos, &h, &payload, &payload_len, &padding);
    if (n < 0) {
      w.failed = true;
      break;
    }
    w.types.push_back(h.type);
    if (h.type == ZUBO_P2P_RTCP_RTPFB && h.count == 1) {
      w.nacks.push_back(parse_nack(std::vector<uint8_t>(payload, payload + payload_len)));
    }
    pos += n;
  }
  return w;
}

// Writes big-endian: sender SSRC, media SSRC, then one word per FCI entry with PID in the high
// half and BLP in the low half; (100, 0x0005) becomes 0x00640005.
std::vector<uint8_t> nack_payload(uint32_t sender, uint32_t media,
                                  const std::vector<std::pair<uint16_t, uint16_t>>& fci) {
  std::vector<uint8_t> p;
  auto put32 = [&p](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(v >> s));
  };
  put32(sender);
  put32(media);
  for (auto [pid, blp] : fci) put32(uint32_t(pid) << 16 | blp);
  return p;
}

TEST(RtcpDemux, IsRtcpTable) {
  struct Row {
    std::vector<uint8_t> packet;
    int rtcp;
  };
  // The rows accept version 2 with types 192, 195 and 200 to 207. They reject 199, 208, 224 (96
  // with the marker bit), a version 1 first byte, and a packet under 4 bytes.
  const Row rows[] = {
      {{0x80, 201, 0, 1, 0, 0, 0, 1}, 1},
      {{0x80, 96, 0, 1, 0, 0, 0, 1}, 0},
      {{0x80, 200, 0, 0}, 1},
      {{0x80, 200, 0}, 0},
      {{0x40, 201, 0, 1, 0, 0, 0, 1}, 0},
      {{0x80, 192, 0, 0}, 1},
      {{0x80, 195, 0, 0}, 1},
      {{0x80, 207, 0, 0}, 1},
      {{0x80, 208, 0, 0}, 0},
      {{0x80, 199, 0, 0}, 0},
      {{0x80, 0x80 | 96, 0, 0}, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(zubo_p2p_rtcp_is_rtcp(r.packet.data(), static_cast<int>(r.packet.size())), r.rtcp)
        << int(r.packet[0]) << " " << int(r.packet[1]) << " len " << r.packet.size();
  }
}

// Set equality alone would allow repeats, so the size check requires each lost sequence exactly
// once.
TEST(RtcpNack, AiortcNacksFromSortedLostListsGiveTheSameSet) {
  const auto vectors = rtp_test::load_vectors(2);
  ASSERT_GE(vectors.nack.size(), 60u);
  for (const auto& v : vectors.nack) {
    SCOPED_TRACE(v.hex);
    const Walk w = walk(from_hex(v.hex));
    ASSERT_FALSE(w.failed);
    ASSERT_EQ(w.types, std::vector<int>{ZUBO_P2P_RTCP_RTPFB});
    ASSERT_EQ(w.nacks.size(), 1u);
    const Nack& n = w.nacks[0];
    EXPECT_EQ(n.ssrcs[0], v.sender);
    EXPECT_EQ(n.ssrcs[1], v.media);
    EXPECT_EQ(std::set<uint16_t>(n.seqs.begin(), n.seqs.end()), std::set<uint16_t>(v.lost.begin(), v.lost.end()));
    EXPECT_EQ(n.seqs.size(), v.lost.size()) << "each sequence once";
  }
}

TEST(RtcpNack, HandBuiltRows) {
  struct Row {
    const char* name;
    std::vector<std::pair<uint16_t, uint16_t>> fci;
    std::vector<uint16_t> seqs;  // in the order listed
  };
  // Bit i of BLP names PID + i + 1 modulo 65536. PID 100 with BLP 0x0005 sets bits 0 and 2, giving
  // 100, 101, 103; PID 65535 with bit 15 gives 65535 + 16, which wraps to 15. A sequence already
  // listed is not repeated, so output follows first appearance.
  const Row rows[] = {
      {"PID 100 BLP 0x0005", {{100, 0x0005}}, {100, 101, 103}},
      {"PID alone", {{7, 0}}, {7}},
      {"all 16 bits",
       {{1000, 0xFFFF}},
       {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016}},
      {"top bit only", {{1000, 0x8000}}, {1000, 1016}},
      {"sequence named by two entries", {{100, 0x0002}, {102, 0x0001}}, {100, 102, 103}},
      {"same PID twice", {{5, 0x0001}, {5, 0x0001}}, {5, 6}},
      {"BLP wraps past 65535", {{65534, 0x0007}}, {65534, 65535, 0, 1}},
      {"PID 65535 with top bit", {{65535, 0x8000}}, {65535, 15}},
      {"wrapped bit equals a later PID", {{65535, 0x0001}, {0, 0x0001}}, {65535, 0, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Nack n = parse_nack(nack_payload(0x01020304, 0xA0B0C0D0, r.fci));
    EXPECT_EQ(n.count, static_cast<int>(r.seqs.size()));
    EXPECT_EQ(n.seqs, r.seqs);
    EXPECT_EQ(n.ssrcs[0], 0x01020304u);
    EXPECT_EQ(n.ssrcs[1], 0xA0B0C0D0u);
  }
}

TEST(RtcpNack, TooShortAndOddLengths) {
  const struct {
    size_t len;
    int count;
  } rows[] = {{0, -1}, {8, -1}, {11, -1}, {12, 1}, {15, 1}, {16, 2}};
  for (const auto& r : rows) {
    std::vector<uint8_t> p = nack_payload(1, 2, {{10, 0}, {20, 0}});
    p.resize(r.len);
    EXPECT_EQ(parse_nack(p).count, r.count) << r.len;
  }
}

// Each aiortc compound holds exactly one generic NACK with at least one sequence, and the walk
// must reproduce the recorded type list.
TEST(RtcpWalk, AiortcCompoundSrSdesNackRr) {
  const auto vectors = rtp_test::load_vectors(3);
  ASSERT_GE(vectors.compound.size(), 10u);
  for (const auto& v : vectors.compound) {
    SCOPED_TRACE(v.hex);
    const Walk w = walk(from_hex(v.hex));
    EXPECT_FALSE(w.failed);
    EXPECT_EQ(w.types, v.types);
    ASSERT_EQ(w.nacks.size(), 1u);
    EXPECT_GT(w.nacks[0].count, 0);
  }
}

TEST(RtcpWalk, EveryTruncationFailsCleanly) {
  const auto vectors = rtp_test::load_vectors(4);
  ASSERT_FALSE(vectors.compound.empty());
  const auto full = from_hex(vectors.compound[0].hex);
  // Offsets at which a packet ends: a cut there leaves whole packets only.
  std::vector<size_t> ends;
  // Each packet spans 4 + 4 × its length field; length fields 7, 4, 2, 2 would give ends 32, 52,
  // 64, 76.
  for (size_t pos = 0; pos + 4 <= full.size(); pos += 4 + 4 * size_t(full[pos + 2] << 8 | full[pos + 3])) {
    ends.push_back(pos + 4 + 4 * size_t(full[pos + 2] << 8 | full[pos + 3]));
  }
  ASSERT_EQ(ends.size(), 4u);
  for (size_t len = 0; len < full.size(); ++len) {
    const Walk w = walk(std::vector<uint8_t>(full.begin(), full.begin() + len));
    // upper_bound counts ends not past len. With ends 32, 52, 64, len 52 gives 2 whole packets and
    // no failure, while len 53 gives 2 and a failure on the partial third.
    const size_t whole = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), len) - ends.begin());
    EXPECT_EQ(w.types.size(), whole) << len;
    // An empty input walks nothing and does not fail.
    const bool at_end = len == 0 || std::find(ends.begin(), ends.end(), len) != ends.end();
    EXPECT_EQ(w.failed, !at_end) << len;
  }
}

TEST(RtcpHeader, ParseTable) {
  struct Row {
    const char* name;
    std::vector<uint8_t> packet;
    int result;
    int payload_len;
    int padding;
  };
  // A result is the whole packet size, 4 + 4 × length. payload_len excludes the 4-byte header and
  // any padding, whose count is the last byte. In "padding count within", length 2 gives 12 bytes,
  // 8 after the header, minus 3 padding leaves 5. A set padding bit needs a count from 1 up to the
  // payload size.
  const Row rows[] = {
      {"too little", {0x80, 200, 0}, -1, 0, 0},
      {"version 1", {0x41, 201, 0, 1, 0, 0, 0, 1}, -1, 0, 0},
      {"empty RR", {0x80, 201, 0, 1, 0, 0, 0, 1}, 8, 4, 0},
      {"length beyond buffer", {0x80, 201, 0, 2, 0, 0, 0, 1}, -1, 0, 0},
      {"next packet follows", {0x80, 201, 0, 1, 0, 0, 0, 1, 0x80, 203, 0, 0}, 8, 4, 0},
      {"padding bit, zero length", {0xA0, 201, 0, 0}, -1, 0, 0},
      {"padding count zero", {0xA0, 201, 0, 1, 0, 0, 0, 0}, -1, 0, 0},
      {"padding count above payload", {0xA0, 201, 0, 1, 0, 0, 0, 5}, -1, 0, 0},
      {"padding count within", {0xA0, 204, 0, 2, 1, 2, 3, 4, 0, 0, 0, 3}, 12, 5, 3},
      {"padding count whole payload", {0xA0, 204, 0, 1, 0, 0, 0, 4}, 8, 0, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> keep(r.packet);
    zubo_p2p_rtcp_header_t h{};
    const uint8_t* payload = nullptr;
    // Starting at -1 tells untouched outputs apart from real zeros.
    int payload_len = -1, padding = -1;
    const int n =
        zubo_p2p_rtcp_parse_header(keep.data(), static_cast<int>(keep.size()), &h, &payload, &payload_len, &padding);
    EXPECT_EQ(n, r.result);
    if (r.result > 0) {
      EXPECT_EQ(payload, keep.data() + 4);
      EXPECT_EQ(payload_len, r.payload_len);
      EXPECT_EQ(padding, r.padding);
      EXPECT_EQ(h.version, 2);
      EXPECT_EQ(h.type, r.packet[1]);
      EXPECT_EQ(h.length, (r.packet[2] << 8) | r.packet[3]);
    }
  }
}

TEST(RtcpHeader, WrittenHeaderParsesBack) {
  // count is a 5-bit field, so 33 reads back as 1. bytes is the payload size after the 4-byte
  // header, and the parser reports 4 + bytes.
  const struct { int count, type, bytes; } rows[] = {{0, 201, 4}, {1, 205, 12}, {31, 206, 8}, {33, 200, 1024}};
  for (const auto& r : rows) {
    std::vector<uint8_t> p(4 + static_cast<size_t>(r.bytes), 0);
    EXPECT_EQ(zubo_p2p_rtcp_write_header(p.data(), r.count, r.type, r.bytes), 4);
    zubo_p2p_rtcp_header_t h{};
    const uint8_t* payload = nullptr;
    int payload_len = 0, padding = 0;
    EXPECT_EQ(zubo_p2p_rtcp_parse_header(p.data(), static_cast<int>(p.size()), &h, &payload, &payload_len, &padding),
              4 + r.bytes);
    EXPECT_EQ(h.count, r.count & 0x1F);
    EXPECT_EQ(h.type, r.type);
    EXPECT_EQ(payload_len, r.bytes);
    EXPECT_EQ(zubo_p2p_rtcp_is_rtcp(p.data(), static_cast<int>(p.size())), 1);
  }
}

}  // namespace
