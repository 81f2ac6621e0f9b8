// RTP header writer and reader against aiortc's packets, and the receive validation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "p2p/src/rtp/zubo_rtp.h"
#include "tests/p2p_rtp/rtp_vectors.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_paths.h"

namespace {

using rtp_test::from_hex;
using rtp_test::to_hex;

// Reads a big-endian 32-bit field, as RTP stores the timestamp and SSRC; for example, bytes 11 22
// 33 44 give 0x11223344.
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Reads a big-endian 16-bit field, used for the sequence number at header offset 2.
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Holds the outputs of one decode. The pointers point into the caller's kept vector, so they are
// valid only while that vector lives unchanged. payload_len starts at -1, so a decode that never
// sets it can be told apart from an empty payload.
struct Decoded {
  int rc;
  const uint8_t* header = nullptr;
  zubo_p2p_rtp_ext_t ext{};
  const uint8_t* payload = nullptr;
  int payload_len = -1;
};

// Decodes from an exact-size heap copy, so any read past the end is caught by ASan.
Decoded decode(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* keep) {
  *keep = bytes;
  // Asks for capacity to equal size, so the heap block ends where the packet ends.
  keep->shrink_to_fit();
  zubo_p2p_rtp_session_t s;
  // A fresh session for each decode, so no state carries over from one packet to the next.
  zubo_p2p_rtp_session_init(&s, 96, 0);
  Decoded d{};
  // An empty packet is passed as nullptr with length 0, so the empty row exercises the
  // null-pointer input.
  d.rc = zubo_p2p_rtp_decode_rtp(&s, keep->empty() ? nullptr : keep->data(), static_cast<int>(keep->size()), &d.header,
                                 &d.ext, &d.payload, &d.payload_len);
  return d;
}

// Each aiortc packet must decode with rc 0. Every header field read from the returned header
// pointer must equal what aiortc reported for that packet.
TEST(RtpDecode, AiortcPacketsWithCsrcExtensionAndPaddingGiveTheirPayload) {
  const auto vectors = rtp_test::load_vectors();
  // The test needs at least 96 vectors, so a broken or missing script run fails here instead of
  // passing with no rows.
  ASSERT_GE(vectors.rtp.size(), 96u) << "aiortc vectors missing";
  for (const auto& v : vectors.rtp) {
    SCOPED_TRACE(v.hex);
    std::vector<uint8_t> keep;
    const Decoded d = decode(from_hex(v.hex), &keep);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(std::string(d.payload, d.payload + d.payload_len), std::string(v.payload.begin(), v.payload.end()));
    // Byte 1 holds the marker in its top bit and the payload type in its low seven bits.
    EXPECT_EQ(d.header[1] & 0x7F, v.pt);
    EXPECT_EQ(d.header[1] >> 7, v.marker);
    EXPECT_EQ(rd16(d.header + 2), v.seq);
    EXPECT_EQ(rd32(d.header + 4), v.ts);
    EXPECT_EQ(rd32(d.header + 8), v.ssrc);
    // The low four bits of byte 0 are the CSRC count.
    EXPECT_EQ(d.header[0] & 0x0F, v.csrc_count);
    if (v.ext_words > 0) {
      ASSERT_NE(d.ext.header, nullptr);
      // The extension header must start right after the 12 fixed bytes and the CSRC list. For
      // example, with 2 CSRCs it starts at offset 20, and its data starts 4 bytes later.
      EXPECT_EQ(d.ext.header, keep.data() + 12 + 4 * v.csrc_count);
      EXPECT_EQ(d.ext.data, d.ext.header + 4);
      EXPECT_EQ(d.ext.words, v.ext_words);
    } else {
      EXPECT_EQ(d.ext.header, nullptr);
      EXPECT_EQ(d.ext.words, 0);
    }
  }
}

// Cuts each packet to every length shorter than its fixed header, CSRC list and extension, and
// expects ERR_SHORT for every cut.
TEST(RtpDecode, EveryTruncationOfTheHeadersIsShort) {
  const auto vectors = rtp_test::load_vectors();
  ASSERT_FALSE(vectors.rtp.empty());
  for (const auto& v : vectors.rtp) {
    const auto full = from_hex(v.hex);
    // For example, 1 CSRC and 2 extension words give 12 + 4 + 4 + 8 = 28, so lengths 0 to 27 are
    // tried. Padding is not part of this count.
    const size_t headers = 12 + 4 * v.csrc_count + (v.ext_words > 0 ? 4 + 4 * v.ext_words : 0);
    for (size_t len = 0; len < headers; ++len) {
      std::vector<uint8_t> keep;
      const Decoded d = decode(std::vector<uint8_t>(full.begin(), full.begin() + len), &keep);
      EXPECT_EQ(d.rc, ZUBO_P2P_RTP_ERR_SHORT) << v.hex << " cut to " << len;
    }
  }
}

TEST(RtpDecode, Table) {
  struct Row {
    const char* name;
    std::vector<uint8_t> packet;
    int rc;
    int payload_len;
  };
  // Fills the packet with 0xAB, then sets byte 0 and the last byte. When byte 0 has the padding
  // bit (0xA0), the last byte is the padding count.
  auto hdr = [](uint8_t b0, size_t total, uint8_t last = 0) {
    std::vector<uint8_t> p(total, 0xAB);
    p[0] = b0;
    if (total > 0) p.back() = last;
    return p;
  };
  // Sets byte 0 to version 2 with the extension bit (0x90) plus the CSRC count. The extension
  // length in words goes in bytes 2 and 3 of the extension header, but only if those bytes fit in
  // total.
  auto ext = [](uint8_t cc, uint16_t words, size_t total) {
    std::vector<uint8_t> p(total, 0);
    p[0] = static_cast<uint8_t>(0x90 | cc);
    const size_t off = 12 + 4 * cc;
    if (off + 4 <= total) {
      p[off + 2] = static_cast<uint8_t>(words >> 8);
      p[off + 3] = static_cast<uint8_t>(words);
    }
    return p;
  };
  // Worked sizes for the rows. CSRC count 15 needs 12 + 60 = 72 bytes. Two extension words need 12
  // + 4 + 8 = 24 bytes. Two CSRCs and one word take 28 of 30 bytes, leaving a payload of 2. A
  // 20-byte padded packet has 8 payload bytes: a count of 3 leaves 5, a count of 8 leaves 0, and a
  // count of 9 is larger than the payload, so all 8 are kept.
  const Row rows[] = {
      {"empty", {}, ZUBO_P2P_RTP_ERR_SHORT, -1},
      {"eleven bytes", hdr(0x80, 11), ZUBO_P2P_RTP_ERR_SHORT, -1},
      {"version 1", hdr(0x40, 12), ZUBO_P2P_RTP_ERR_VERSION, -1},
      {"version 3", hdr(0xC0, 20), ZUBO_P2P_RTP_ERR_VERSION, -1},
      {"header only", hdr(0x80, 12), 0, 0},
      {"csrc 15 in 60 bytes (offset 72)", hdr(0x8F, 60), ZUBO_P2P_RTP_ERR_SHORT, -1},
      {"csrc 15 in 72 bytes", hdr(0x8F, 72), 0, 0},
      {"extension header cut", ext(0, 0, 14), ZUBO_P2P_RTP_ERR_SHORT, -1},
      {"extension words beyond the end", ext(0, 2, 20), ZUBO_P2P_RTP_ERR_SHORT, -1},
      {"extension words to the end", ext(0, 2, 24), 0, 0},
      {"extension behind 2 csrcs", ext(2, 1, 30), 0, 2},
      {"padding count within payload", hdr(0xA0, 20, 3), 0, 5},
      {"padding count equal to payload", hdr(0xA0, 20, 8), 0, 0},
      {"padding count above payload kept", hdr(0xA0, 20, 9), 0, 8},
      {"padding bit without payload", hdr(0xA0, 12, 12), 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> keep;
    const Decoded d = decode(r.packet, &keep);
    EXPECT_EQ(d.rc, r.rc);
    // Failing rows leave payload_len unspecified, so it is compared only on success.
    if (r.rc == 0) {
      EXPECT_EQ(d.payload_len, r.payload_len);
    }
  }
}

TEST(RtpEncode, AiortcReadsOurStampedHeaders) {
  zubo_p2p_rtp_session_t s;
  ASSERT_EQ(zubo_p2p_rtp_session_init(&s, 96, 0x11223344), 0);
  struct Sent {
    int pt, marker, seq;
    uint32_t ts;
    std::string payload;
  };
  std::vector<Sent> sent;
  std::ostringstream in;
  uint32_t ts = 0;
  for (int i = 0; i < 40; ++i) {
    // The payload type cycles through -1, 0 and 127. For -1 the expectation is the session default
    // of 96.
    const int pt = (i % 3 == 0) ? -1 : (i % 3 == 1 ? 0 : 127);
    const int marker = i % 2;
    // The first increment, 0xFFFFFF00, puts the timestamp near the 32-bit limit, so the next one
    // wraps it: 0xFFFFFF00 + 3000 leaves 0xAB8. The local ts wraps the same way as the header
    // field.
    const uint32_t inc = (i == 0) ? 0xFFFFFF00u : 3000u * static_cast<uint32_t>(i);
    // Payload lengths are 1, 8, 15 and so on, never zero, so every call hands out a header.
    std::string payload(static_cast<size_t>(1 + i * 7), static_cast<char>('a' + i % 26));
    const uint8_t* h = nullptr;
    int hlen = 0;
    ASSERT_EQ(zubo_p2p_rtp_encode_rtp(&s, pt, marker, static_cast<int>(payload.size()), inc, &h, &hlen), 0);
    ASSERT_EQ(hlen, 12);
    ts += inc;
    std::vector<uint8_t> pkt(h, h + hlen);
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    in << to_hex(pkt) << "\n";
    // get_seq is read after the encode, so it gives the sequence number stamped into the header
    // that was just written.
    sent.push_back({pt == -1 ? 96 : pt, marker, zubo_p2p_rtp_get_seq(&s), ts, payload});
  }
  const zubo_test::ScratchDir scratch("rtp_encoded");
  const std::string file = scratch.file("encoded.txt");
  std::ofstream(file) << in.str();
  int status = 0;
  const std::string out = zubo_test::command_output(
      std::string("/usr/bin/python3 ") + ZUBO_SOURCE_DIR + "/tools/webviewer/rtp_codec.py parse < " + file, &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  for (size_t i = 0; i < sent.size(); ++i) {
    int pt = -1, marker = -1, seq = -1;
    uint32_t got_ts = 0, ssrc = 0;
    std::string payload_hex;
    ASSERT_TRUE(lines >> pt >> marker >> seq >> got_ts >> ssrc >> payload_hex) << "line " << i;
    EXPECT_EQ(pt, sent[i].pt) << i;
    EXPECT_EQ(marker, sent[i].marker) << i;
    EXPECT_EQ(seq, sent[i].seq) << i;
    EXPECT_EQ(got_ts, sent[i].ts) << i;
    EXPECT_EQ(ssrc, 0x11223344u);
    const auto p = from_hex(payload_hex);
    EXPECT_EQ(std::string(p.begin(), p.end()), sent[i].payload) << i;
    if (i > 0) {
      // The cast to 16 bits makes a step from 65535 to 0 count as a step of one.
      EXPECT_EQ(static_cast<uint16_t>(sent[i - 1].seq + 1), sent[i].seq) << "sequence steps by one";
    }
  }
}

// A zero-length payload must hand out no header, leave the sequence counters, payload type and
// marker as they were, and still add its increment to the timestamp.
TEST(RtpEncode, EmptyPayloadMovesOnlyTheTimestamp) {
  zubo_p2p_rtp_session_t s;
  zubo_p2p_rtp_session_init(&s, 0, 7);
  const uint8_t* h = nullptr;
  int hlen = 0;
  ASSERT_EQ(zubo_p2p_rtp_encode_rtp(&s, 0, 1, 10, 160, &h, &hlen), 0);
  const std::vector<uint8_t> before(h, h + 12);
  const uint32_t ext_before = s.ext_seq;
  const uint8_t* h2 = nullptr;
  int hlen2 = 0;
  // Type 8 and marker 0 are requested here, but with length 0 neither may reach the header.
  ASSERT_EQ(zubo_p2p_rtp_encode_rtp(&s, 8, 0, 0, 160, &h2, &hlen2), 0);
  EXPECT_EQ(h2, nullptr) << "no header handed out for an empty payload";
  EXPECT_EQ(s.ext_seq, ext_before);
  EXPECT_EQ(zubo_p2p_rtp_get_seq(&s), rd16(before.data() + 2));
  EXPECT_EQ(s.header[1], before[1]) << "payload type and marker unchanged";
  // The first packet left the timestamp at 160, so this expects 320.
  EXPECT_EQ(rd32(s.header + 4), rd32(before.data() + 4) + 160);
}

// An SSRC argument of 0 or 0xFFFFFFFF makes init draw a random SSRC, which must be neither of
// those values. Any other argument is kept as given. Each row runs 50 times, so the random draws
// vary.
TEST(RtpSession, InitDrawsSsrcAndStartSequence) {
  struct Row {
    uint32_t ssrc;
    bool random;
  };
  const Row rows[] = {{0, true}, {0xFFFFFFFFu, true}, {1, false}, {0xDEADBEEF, false}};
  for (const Row& r : rows) {
    for (int i = 0; i < 50; ++i) {
      zubo_p2p_rtp_session_t s;
      // 0xE0 | 96 is 0xE0. Masked to seven bits that is 0x60, which is 96, as checked below.
      ASSERT_EQ(zubo_p2p_rtp_session_init(&s, 0xE0 | 96, r.ssrc), 0);
      const uint32_t ssrc = zubo_p2p_rtp_get_ssrc(&s);
      if (r.random) {
        EXPECT_NE(ssrc, 0u);
        EXPECT_NE(ssrc, 0xFFFFFFFFu);
      } else {
        EXPECT_EQ(ssrc, r.ssrc);
      }
      // The starting sequence is drawn below 32768, and the 16-bit sequence equals the extended
      // counter before any packet is sent.
      EXPECT_LT(s.ext_seq, 32768u);
      EXPECT_EQ(zubo_p2p_rtp_get_seq(&s), s.ext_seq);
      // 0x80 is version 2 with no padding, no extension and no CSRCs.
      EXPECT_EQ(s.header[0], 0x80);
      EXPECT_EQ(s.header[1], 96) << "default type masked to 7 bits";
      EXPECT_EQ(rd32(s.header + 4), 0u);
    }
  }
  // A null session gives the sentinels 0xFFFF and 0xFFFFFFFF, and set_ts gives -1.
  EXPECT_EQ(zubo_p2p_rtp_get_seq(nullptr), 0xFFFF);
  EXPECT_EQ(zubo_p2p_rtp_get_ssrc(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(zubo_p2p_rtp_set_ts(nullptr, 5), -1);
}

TEST(RtpSession, InitSettingsAndExtendedSequenceAcrossTheWrap) {
  zubo_p2p_rtp_session_t s;
  // Every flag is set, so all four given values are used: type 111, SSRC 42, sequence 65534 and
  // timestamp 1000.
  zubo_p2p_rtp_session_init_settings(
      &s, ZUBO_P2P_RTP_SET_PT | ZUBO_P2P_RTP_SET_SSRC | ZUBO_P2P_RTP_SET_SEQ | ZUBO_P2P_RTP_SET_TS, 111, 42, 65534,
      1000);
  EXPECT_EQ(s.default_pt, 111);
  EXPECT_EQ(zubo_p2p_rtp_get_ssrc(&s), 42u);
  EXPECT_EQ(zubo_p2p_rtp_get_seq(&s), 65534);
  EXPECT_EQ(rd32(s.header + 4), 1000u);
  const uint8_t* h = nullptr;
  int hlen = 0;
  // Starting from 65534, three packets carry 65535, 0 and 1. ext_seq ends at 65537 (0x10001),
  // whose low 16 bits are 1.
  const uint16_t want[] = {65535, 0, 1};
  for (uint16_t w : want) {
    zubo_p2p_rtp_encode_rtp(&s, -1, 0, 1, 0, &h, &hlen);
    EXPECT_EQ(rd16(h + 2), w);
  }
  EXPECT_EQ(s.ext_seq, 65537u) << "the extended counter keeps counting past 16 bits";
  // With flags 0 the given values are ignored: the default type becomes 0, the SSRC is drawn again
  // and the timestamp starts at 0.
  zubo_p2p_rtp_session_init_settings(&s, 0, 111, 42, 7, 9);
  EXPECT_EQ(s.default_pt, 0);
  EXPECT_NE(zubo_p2p_rtp_get_ssrc(&s), 42u);
  EXPECT_EQ(rd32(s.header + 4), 0u);
}

// Receive validation: each row feeds sequences and expects the status of each.
TEST(RtpReceive, SequenceValidationTable) {
  // status lists the expected status of each packet in turn. cycles and received are the session
  // totals after the last packet.
  struct Row {
    const char* name;
    std::vector<uint16_t> seqs;
    std::vector<int> status;
    uint32_t cycles;
    uint32_t received;
  };
  // In the wrap row, the step from 65535 to 0 adds 65536 to cycles. received leaves out the
  // packets the rows reject: the duplicate and the jump during probation, and the lone big jumps.
  const Row rows[] = {
      {"probation then in order", {10, 11, 12, 13}, {32, 0, 0, 0}, 0, 4},
      {"duplicate in probation", {10, 10}, {32, 41}, 0, 1},
      {"jump in probation", {10, 20, 21}, {32, 49, 0}, 0, 2},
      {"duplicate later counts", {10, 11, 11}, {32, 0, 8}, 0, 3},
      {"wrap counts a cycle", {65534, 65535, 0, 1}, {32, 0, 0, 0}, 65536, 4},
      {"late packet is misordered", {10, 11, 12, 5}, {32, 0, 0, 16}, 0, 4},
      {"big jump then its successor restarts", {10, 11, 5000, 5001, 5002}, {32, 0, 17, 96, 0}, 0, 4},
      {"big jump alone stays bad", {10, 11, 5000, 9000}, {32, 0, 17, 17}, 0, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zubo_p2p_rtp_session_t s;
    zubo_p2p_rtp_session_init(&s, 96, 1);
    for (size_t i = 0; i < r.seqs.size(); ++i) {
      // The header is version 2 with type 96, the row's sequence in big-endian order, and SSRC 9
      // in the last byte.
      uint8_t h[12] = {
          0x80, 96, static_cast<uint8_t>(r.seqs[i] >> 8), static_cast<uint8_t>(r.seqs[i]), 0, 0, 0, 0, 0, 0, 0, 9};
      int status = -1;
      // The last argument turns the payload type check on. Type 96 matches the session default, so
      // only the sequence decides the status.
      ASSERT_EQ(zubo_p2p_rtp_session_update(&s, h, &status, 1), 0);
      // Each row starts a new session, so its first packet also reports source 9 as a new SSRC.
      const int want = r.status[i] | (i == 0 ? ZUBO_P2P_RTP_SEQ_BAD_SSRC : 0);
      EXPECT_EQ(status, want) << "packet " << i << " seq " << r.seqs[i];
    }
    EXPECT_EQ(s.cycles, r.cycles);
    EXPECT_EQ(s.received, r.received);
  }
}

TEST(RtpReceive, PayloadTypeAndSourceChecks) {
  zubo_p2p_rtp_session_t s;
  zubo_p2p_rtp_session_init(&s, 0, 1);
  // The packet has type 8 while the session default is 0, and its SSRC is 5.
  uint8_t h[12] = {0x80, 8, 0, 10, 0, 0, 0, 0, 0, 0, 0, 5};
  int status = 0;
  zubo_p2p_rtp_session_update(&s, h, &status, 1);
  // With the type check on, the mismatch gives BAD_SSRC, BAD_PT and BAD together, and the packet
  // is not counted.
  EXPECT_EQ(status, ZUBO_P2P_RTP_SEQ_BAD_SSRC | ZUBO_P2P_RTP_SEQ_BAD_PT | ZUBO_P2P_RTP_SEQ_BAD);
  EXPECT_EQ(s.received, 0u);
  // The rejected call still took SSRC 5, so the same packet with the check off no longer reports a
  // new source.
  zubo_p2p_rtp_session_update(&s, h, &status, 0);
  EXPECT_EQ(status, ZUBO_P2P_RTP_SEQ_PROBATION) << "type not checked; same source";
  // The SSRC changes to 6 and the sequence moves to 11.
  h[11] = 6;
  h[3] = 11;
  zubo_p2p_rtp_session_update(&s, h, &status, 0);
  EXPECT_EQ(status, ZUBO_P2P_RTP_SEQ_BAD_SSRC) << "a new source is reported and taken";
  EXPECT_EQ(s.peer_ssrc, 6u);
}

}  // namespace
