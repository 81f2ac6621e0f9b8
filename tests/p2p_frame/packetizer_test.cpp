// H.264 packetizer: FU-A and STAP-A bounds, NAL finding and failures that keep nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "p2p/src/rtp/zubo_frame.h"
#include "p2p/src/rtp/zubo_h264_packetizer.h"
#include "p2p/src/zubo_rtc.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Pool {
  zubo_p2p_memory_pool_t* pool;
  int count;
  // Each of the n units is sized by zubo_p2p_rtc_packet_unit for room payload bytes; count keeps n
  // for comparing free counts.
  Pool(int n, int room) : pool(zubo_p2p_memory_pool_create(n, zubo_p2p_rtc_packet_unit(room))), count(n) {}
  ~Pool() { zubo_p2p_memory_pool_destroy(pool); }
  int free_count() const { return zubo_p2p_memory_pool_free_count(pool); }
};

// One NAL unit: header byte and body.
struct Nal {
  uint8_t header;
  Bytes body;
};

Bytes annex_b(const std::vector<Nal>& nals, bool four_byte = true) {
  Bytes out;
  for (const Nal& n : nals) {
    // With four_byte set the start code is 00 00 00 01, otherwise 00 00 01.
    if (four_byte) out.push_back(0);
    out.insert(out.end(), {0, 0, 1, n.header});
    out.insert(out.end(), n.body.begin(), n.body.end());
  }
  return out;
}

Bytes body_of(size_t len, uint8_t seed) {
  Bytes b(len);
  // No 00 00 01 inside: every third byte is non-zero.
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>((i % 3 == 2) ? 0x80 | (i + seed) : (i * 7 + seed));
  // Setting the low bit keeps a four-byte start code's leading zero from looking like the previous
  // body's end.
  if (len > 0) b[len - 1] |= 0x01;  // a NAL unit never ends in a zero byte
  return b;
}

Bytes payload(zubo_p2p_rtc_packet_t* p) {
  const uint8_t* d = zubo_p2p_rtc_packet_payload(p);
  return Bytes(d, d + p->payload_len);
}

// Reads the NAL units back out of STAP-A and FU-A payloads (RFC 6184 receiver).
std::vector<Nal> depacketize(const zubo_p2p_rtc_packet_list_t& list, std::string* error) {
  std::vector<Nal> out;
  bool in_fu = false;
  for (zubo_p2p_rtc_packet_t* p = list.head; p != nullptr; p = p->next) {
    const Bytes d = payload(p);
    // Every packet must have a 12-byte header and no extra bytes, and its length must be header
    // plus payload.
    if (p->length != p->header_len + p->payload_len || p->header_len != 12 || p->extra_len != 0) {
      *error = "lengths";
      return out;
    }
    const uint8_t type = d[0] & 0x1F;
    if (type == 24) {
      size_t pos = 1;
      while (pos + 2 <= d.size()) {
        // STAP-A sizes are two bytes, big-endian, and count the NAL header byte; a leftover single
        // byte at the end is ignored.
        const size_t size = size_t(d[pos]) << 8 | d[pos + 1];
        if (size == 0 || pos + 2 + size > d.size()) {
          *error = "stap-a size";
          return out;
        }
        out.push_back({d[pos + 2], Bytes(d.begin() + long(pos) + 3, d.begin() + long(pos + 2 + size))});
        pos += 2 + size;
      }
    } else if (type == 28) {
      const bool s = d[1] & 0x80, e = d[1] & 0x40;
      // The start bit must be set exactly when no fragment is open; a repeated start or a missing
      // one is an error.
      if (s == in_fu) {
        *error = "fu-a start bit";
        return out;
      }
      // The NAL header is rebuilt from the indicator's F and NRI bits and the FU header's type.
      if (s) out.push_back({static_cast<uint8_t>((d[0] & 0xE0) | (d[1] & 0x1F)), {}});
      out.back().body.insert(out.back().body.end(), d.begin() + 2, d.end());
      in_fu = !e;
    } else {
      *error = "type " + std::to_string(type);
      return out;
    }
  }
  if (in_fu) *error = "fu-a without end";
  return out;
}

TEST(H264Packetize, BodySizeBoundsTable) {
  struct Row {
    size_t body;
    std::vector<int> payloads;  // payload length of each packet
    bool fua;
  };
  // A STAP-A payload is body + 4 (indicator, two size bytes, NAL header), so the largest is 1194
  // at body 1190. FU-A payloads carry 2 header bytes and up to 1190 body bytes: 1191 splits into
  // 1190 + 1, and 5000 into four of 1190 plus 240, giving 1192 four times and 242.
  const Row rows[] = {
      {0, {4}, false},
      {1, {5}, false},
      {1190, {1194}, false},
      {1191, {1192, 3}, true},
      {2380, {1192, 1192}, true},
      {2381, {1192, 1192, 3}, true},
      {5000, {1192, 1192, 1192, 1192, 242}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    Pool pool(16, 1200);
    const uint8_t header = 0x65;  // NRI 3, IDR
    const Bytes data = annex_b({{header, body_of(r.body, 3)}});
    zubo_p2p_rtc_packet_list_t list{};
    ASSERT_EQ(zubo_p2p_h264_packetize(pool.pool, data.data(), int(data.size()), &list), int(r.payloads.size()));
    ASSERT_EQ(list.count, int(r.payloads.size()));
    int i = 0;
    for (zubo_p2p_rtc_packet_t* p = list.head; p != nullptr; p = p->next, ++i) {
      EXPECT_EQ(p->payload_len, r.payloads[size_t(i)]);
      EXPECT_EQ(p->length, 12 + p->payload_len);
      EXPECT_EQ(p->rtx_budget, 3);
      EXPECT_EQ(p->capacity, zubo_p2p_rtc_packet_unit(1200));
      const Bytes d = payload(p);
      if (r.fua) {
        // 0x65 & 0xE0 is 0x60, so the indicator keeps F and NRI with type 28.
        EXPECT_EQ(d[0], 0x60 | 28) << "FU indicator keeps F and NRI";
        const uint8_t se = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i + 1 == list.count ? 0x40 : 0));
        // S is set only on the first fragment and E only on the last; the low bits carry type 5.
        EXPECT_EQ(d[1], se | 5);
      } else {
        EXPECT_EQ(d[0], 0x60 | 24);
        EXPECT_EQ(size_t(d[1]) << 8 | d[2], r.body + 1);
        EXPECT_EQ(d[3], header);
      }
    }
    std::string error;
    const auto nals = depacketize(list, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(nals.size(), 1u);
    EXPECT_EQ(nals[0].header, header);
    EXPECT_EQ(nals[0].body, body_of(r.body, 3));
    zubo_p2p_rtc_packet_list_release(&list);
    // Releasing the list returns all 16 units, so nothing else kept a packet.
    EXPECT_EQ(pool.free_count(), 16);
  }
}

TEST(H264Packetize, FourByteStartCodesGiveNalsWithoutTheZero) {
  const std::vector<Nal> au = {
      {0x67, {0x42, 0x00, 0x1f, 0x95, 0xa8}}, {0x68, {0xce, 0x3c, 0x80}}, {0x65, body_of(3000, 9)}};
  for (bool four : {true, false}) {
    SCOPED_TRACE(four ? "four-byte codes" : "three-byte codes");
    const Bytes data = annex_b(au, four);
    const uint8_t* pos = data.data();
    const uint8_t* end = data.data() + data.size();
    std::vector<Nal> found;
    while (pos < end) {
      const uint8_t *nal = nullptr, *nal_end = nullptr;
      uint8_t header = 0;
      ASSERT_EQ(zubo_p2p_h264_find_nal(pos, end, &nal, &nal_end, &header), 0);
      found.push_back({header, Bytes(nal, nal_end)});
      // Each search resumes at the end of the last NAL, so the next start code is found there and
      // its leading zero is not counted in the previous body.
      pos = nal_end;
    }
    ASSERT_EQ(found.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(found[i].header, au[i].header);
      EXPECT_EQ(found[i].body, au[i].body) << "NAL " << i;
    }
  }
}

TEST(H264Packetize, FailuresAppendNothingAndReturnEveryPacket) {
  struct Row {
    const char* name;
    Bytes data;
    int pool_size;
    int room;
  };
  const Bytes ok_then_end = [] {
    Bytes d = annex_b({{0x65, body_of(100, 1)}});
    // A valid NAL followed by a bare start code still fails the whole frame.
    d.insert(d.end(), {0, 0, 1});
    return d;
  }();
  const Row rows[] = {
      {"no start code", body_of(500, 2), 8, 1200},
      {"start code at the very end", ok_then_end, 8, 1200},
      {"only a start code", {0, 0, 0, 1}, 8, 1200},
      {"empty", {}, 8, 1200},
      {"pool exhausted mid-frame", annex_b({{0x67, {1, 2}}, {0x65, body_of(5000, 4)}}), 4, 1200},
      {"unit too small for a fragment", annex_b({{0x65, body_of(2000, 5)}}), 8, 600},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Pool pool(r.pool_size, r.room);
    rtc_frame_t frame{};
    frame.data = const_cast<uint8_t*>(r.data.data());
    frame.length = int(r.data.size());
    frame.type = 2;
    EXPECT_EQ(zubo_p2p_rtc_packetize_frame(pool.pool, &frame), nullptr);
    // A full free count means packets taken before the failure were returned.
    EXPECT_EQ(pool.free_count(), r.pool_size);
  }
}

TEST(H264Packetize, RandomAccessUnitsReassembleExactly) {
  // A fixed seed makes every run see the same access units.
  std::mt19937 rng(7);
  Pool pool(64, 1200);
  for (int round = 0; round < 200; ++round) {
    std::vector<Nal> au;
    const int n = 1 + int(rng() % 5);
    for (int i = 0; i < n; ++i) {
      // A quarter of the lengths fall between 1100 and 1299, around where the STAP-A and FU-A
      // split lies; the others range from 0 to 5999.
      const size_t len = (rng() % 4 == 0) ? 1100 + rng() % 200 : rng() % 6000;
      // Types 1 to 23 with random NRI bits avoid 24 and 28, which depacketize would read as
      // aggregation and fragment packets.
      au.push_back({static_cast<uint8_t>((rng() % 4) << 5 | (1 + rng() % 23)), body_of(len, uint8_t(rng()))});
    }
    const Bytes data = annex_b(au, rng() % 2 == 0);
    rtc_frame_t frame{};
    frame.data = const_cast<uint8_t*>(data.data());
    frame.length = int(data.size());
    frame.pts = 40000ull * unsigned(round);
    frame.timestamp = 40ull * unsigned(round);
    frame.type = 1;
    zubo_p2p_rtc_packetized_frame_t* f = zubo_p2p_rtc_packetize_frame(pool.pool, &frame);
    ASSERT_NE(f, nullptr);
    std::string error;
    const auto got = depacketize(f->packets, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(got.size(), au.size());
    for (size_t i = 0; i < au.size(); ++i) {
      EXPECT_EQ(got[i].header, au[i].header);
      EXPECT_EQ(got[i].body, au[i].body);
    }
    int markers = 0;
    for (auto* p = f->packets.head; p != nullptr; p = p->next) markers += p->marker;
    // Exactly one marker is set, on the last packet of the frame.
    EXPECT_EQ(markers, 1);
    EXPECT_EQ(f->packets.tail->marker, 1);
    EXPECT_EQ(f->cursor, f->packets.head);
    EXPECT_EQ(f->pts_ms, 40u * unsigned(round));
    // first_seq stays -1 until a sender stamps sequences, as the frame list test does.
    EXPECT_EQ(f->first_seq, -1);
    // destroy takes a null list here, and the packets still go back to their pool, as the full
    // count on the next line shows.
    zubo_p2p_rtc_packetized_frame_destroy(nullptr, f);
    ASSERT_EQ(pool.free_count(), 64);
  }
}

}  // namespace
