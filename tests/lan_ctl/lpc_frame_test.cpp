// LAN frames in process: device frames byte by byte, the check of app frames,
// reassembly from a byte stream, the keys and payload crypto, the replay guard.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_base/aes_inf.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/lan_keys.h"
#include "zubo_iot_sdk/lpc_frame.h"
#include "zubo_iot_sdk/lpc_replay.h"
#include "zubo_iot_sdk/lpc_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v as four bytes, most significant first, so 0x000055AA becomes 00 00 55 AA; every frame
// field these tests write or read is big-endian.
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Bitwise CRC-32 (IEEE 802.3), independent of the product's table.
uint32_t crc32_ref(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the reflected
    // polynomial is XORed in without a branch; the all-ones start and the final inversion give the
    // usual CRC-32 results.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// An app frame: L = payload + 8 unless given.
Bytes app_frame(uint32_t seq, uint32_t type, const std::string& payload, int64_t l = -1, bool good_tail = true) {
  Bytes b;
  put32(b, 0x000055AA);
  put32(b, seq);
  put32(b, type);
  // An explicit l is written as given even when it does not match the payload, so the checker's
  // length rules can be probed; by default L counts the payload plus the 8 bytes of CRC and
  // suffix, so an empty payload gives L 8 in a 24-byte frame.
  put32(b, l < 0 ? static_cast<uint32_t>(payload.size() + 8) : static_cast<uint32_t>(l));
  b.insert(b.end(), payload.begin(), payload.end());
  // The CRC covers prefix through payload, so a frame built with a bad suffix still carries a
  // matching CRC and can fail only on its tail.
  put32(b, crc32_ref(b.data(), b.size()));
  put32(b, good_tail ? 0x0000AA55 : 0x0000AB55);
  return b;
}

// Reads four bytes big-endian, the inverse of put32.
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

TEST(LpcFrameTest, DeviceFrameLayout) {
  const struct {
    uint32_t seq, type, rc;
    std::string payload;
  } cases[] = {{0, 9, 0, ""}, {77, 10, 1, "parse"}, {0xFFFFFFFF, 32, 0, std::string(4000, 'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    uint32_t len = 0;
    // A device frame has a return code after L, so it is 28 bytes plus payload and its L counts
    // payload, return code, CRC and suffix; for "parse" that is 33 bytes with L 17.
    uint8_t* f = __mlp_gw_send_da(c.seq, c.type, c.rc, reinterpret_cast<const uint8_t*>(c.payload.data()),
                                  static_cast<uint32_t>(c.payload.size()), &len);
    ASSERT_NE(f, nullptr);
    const size_t n = c.payload.size();
    ASSERT_EQ(len, n + 28);
    EXPECT_EQ(be32(f), 0x000055AAu);
    EXPECT_EQ(be32(f + 4), c.seq);
    EXPECT_EQ(be32(f + 8), c.type);
    EXPECT_EQ(be32(f + 12), n + 12);
    EXPECT_EQ(be32(f + 16), c.rc);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 20), n), c.payload);
    // The CRC covers the first 20 + n bytes, everything before the CRC field itself.
    EXPECT_EQ(be32(f + 20 + n), crc32_ref(f, n + 20));
    EXPECT_EQ(be32(f + 24 + n), 0x0000AA55u);
    // The frame comes from the product's allocator and goes back through Free.
    Free(f);
  }
}

TEST(LpcFrameTest, CheckOfOneFrame) {
  const Bytes good = app_frame(5, 7, "abcdefgh");
  const Bytes bad_tail = app_frame(5, 7, "abcdefgh", -1, false);
  const struct {
    const char* name;
    Bytes bytes;
    size_t avail;
    int want;
  } cases[] = {
      {"whole", good, good.size(), LPC_CHECK_OK},
      {"one short", good, good.size() - 1, LPC_CHECK_SHORT},
      {"head only", good, 16, LPC_CHECK_SHORT},
      {"partial prefix", good, 3, LPC_CHECK_SHORT},
      {"no prefix", Bytes{0, 0, 0x55, 0xAB, 1, 2, 3}, 7, LPC_CHECK_NO_PREFIX},
      {"L 0", app_frame(1, 9, "", 0), 24, LPC_CHECK_BAD_LEN},
      {"L 4", app_frame(1, 9, "", 4), 24, LPC_CHECK_BAD_LEN},
      {"L 7", app_frame(1, 9, "", 7), 24, LPC_CHECK_BAD_LEN},
      {"L 4080", app_frame(1, 9, "", 4080), 24, LPC_CHECK_BAD_LEN},
      {"L 0xFFFFFFF0", app_frame(1, 9, "", 0xFFFFFFF0), 24, LPC_CHECK_BAD_LEN},
      {"L 8", app_frame(1, 9, ""), 24, LPC_CHECK_OK},
      {"bad suffix", bad_tail, bad_tail.size(), LPC_CHECK_BAD_TAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LpcFrame f{};
    // Cases are judged in this order: a prefix mismatch is reported first, then L, so L 4080 or
    // 0xFFFFFFF0 is refused from the 24 bytes at hand instead of being waited for, and L below 8
    // (0, 4, 7) cannot hold CRC and suffix; only with a sound L does a shortfall of even one byte
    // give SHORT.
    EXPECT_EQ(lpc_frame_check(c.bytes.data(), static_cast<uint32_t>(c.avail), LPC_APP_L_MAX, &f), c.want);
  }
  LpcFrame f{};
  // total is the whole frame, CRC and suffix included, so 32 here for 8 payload bytes; payload_len
  // counts only the payload.
  ASSERT_EQ(lpc_frame_check(good.data(), static_cast<uint32_t>(good.size()), LPC_APP_L_MAX, &f), LPC_CHECK_OK);
  EXPECT_EQ(f.seq, 5u);
  EXPECT_EQ(f.type, 7u);
  EXPECT_EQ(f.total, good.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.payload), f.payload_len), "abcdefgh");
}

// Bytes fed in the given read sizes; the sequence numbers of the frames found.
std::vector<uint32_t> reassemble(const Bytes& stream, const std::vector<size_t>& reads) {
  LpcStream s;
  std::vector<uint32_t> seqs;
  size_t pos = 0;
  size_t r = 0;
  while (pos < stream.size()) {
    // Each pass takes the next size from reads, or all that is left once the list runs out; n is
    // then cut to the free room space() offers, so a read never writes past it.
    const size_t want = r < reads.size() ? reads[r++] : stream.size() - pos;
    const std::span<uint8_t> room = s.space();
    const size_t n = std::min({want, room.size(), stream.size() - pos});
    memcpy(room.data(), stream.data() + pos, n);
    // commit makes the copied bytes part of the buffer; next is then called until it fails, since
    // one read can complete several frames.
    s.commit(static_cast<uint32_t>(n));
    pos += n;
    LpcFrame f;
    while (s.next(&f)) seqs.push_back(f.seq);
  }
  return seqs;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The stream must skip bytes until a prefix, drop a frame with a bad suffix or bad L and still
// find the good frame after it; big (total 4095) passes while too_big (4096) is dropped.
TEST(LpcStreamTest, FramesFromAByteStream) {
  const Bytes a = app_frame(1, 9, "");
  const Bytes b = app_frame(2, 10, std::string(40, 'q'));
  const Bytes big = app_frame(3, 32, std::string(4079 - 8, 'z'));  // total 4095
  const Bytes too_big = app_frame(4, 32, std::string(4080 - 8, 'z'));  // total 4096
  // 200 one-byte reads cover b and a together, 64 + 24 = 88 bytes.
  const std::vector<size_t> byte_by_byte(200, 1);
  const struct {
    const char* name;
    Bytes stream;
    std::vector<size_t> reads;
    std::vector<uint32_t> want;
  } cases[] = {
      {"two frames in one read", cat({a, b}), {}, {1, 2}},
      {"garbage before a prefix", cat({Bytes{1, 2, 0, 0, 0x55, 3, 0}, a}), {}, {1}},
      {"byte by byte", cat({b, a}), byte_by_byte, {2, 1}},
      {"read shorter than a frame header", cat({a, b}), {5, 3, 30, 2}, {1, 2}},
      {"bad suffix then a good frame", cat({app_frame(9, 10, "xyz", -1, false), b}), {}, {2}},
      {"bad L then a good frame", cat({app_frame(9, 9, "", 7), a}), {}, {1}},
      {"L 0xFFFFFFF0 then a good frame", cat({app_frame(9, 9, "", 0xFFFFFFF0), a}), {}, {1}},
      {"largest frame split", cat({big, a}), {512, 512, 1000, 3000}, {3, 1}},
      {"one byte too large, then a good frame", cat({too_big, a}), {512, 512, 4000}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reassemble(c.stream, c.reads), c.want);
  }
}

TEST(LpcStreamTest, PartialFrameWaits) {
  const Bytes b = app_frame(2, 10, std::string(40, 'q'));
  LpcStream s;
  const std::span<uint8_t> room = s.space();
  memcpy(room.data(), b.data(), 20);
  s.commit(20);
  LpcFrame f;
  // Only 20 of the 64 bytes of b are in, so no frame comes out and all 20 stay pending for the
  // next read.
  EXPECT_FALSE(s.next(&f));
  EXPECT_EQ(s.pending(), 20u);
}

// Returns the raw digest bytes, 16 for MD5, not a hex string.
std::string md5_raw(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

std::string key_of(LanKeyId id) {
  uint8_t k[16];
  lan_key_build(id, k);
  return std::string(reinterpret_cast<char*>(k), 16);
}

// Each fixed key must equal the MD5 of its build constant.
TEST(LanKeysTest, KeysAreDigestsOfTheBuildConstants) {
  EXPECT_EQ(key_of(LAN_KEY_DISCOVERY), md5_raw(ZUBO_LAN_DISCOVERY_CONST));
  EXPECT_EQ(key_of(LAN_KEY_PREACT), md5_raw(ZUBO_LAN_PREACT_CONST));
  EXPECT_EQ(key_of(LAN_KEY_AP), md5_raw(ZUBO_LAN_AP_CONST));
}

// Before activation the command key is the pre-activation digest whatever lckey holds; once
// activated the 16 characters of lckey are the key itself, and a shorter lckey makes lan_cmd_key
// return -1.
TEST(LanKeysTest, CommandKeyByWorkState) {
  GwCntl* gw = get_gw_cntl();
  const struct {
    uint8_t stat;
    const char* lckey;
    int rc;
    std::string key;
  } cases[] = {
      {GW_UNREGISTERED, "fedcba9876543210", 0, md5_raw(ZUBO_LAN_PREACT_CONST)},
      {GW_REGISTERED, "fedcba9876543210", 0, md5_raw(ZUBO_LAN_PREACT_CONST)},
      {GW_ACTIVATED, "fedcba9876543210", 0, "fedcba9876543210"},
      {GW_ACTIVATED, "short", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    set_gw_wsm_stat(c.stat);
    // Zeroing first stops bytes of an earlier, longer lckey from staying past the new terminator.
    memset(gw->gw_ai.lckey, 0, sizeof gw->gw_ai.lckey);
    strcpy(gw->gw_ai.lckey, c.lckey);
    uint8_t k[16];
    ASSERT_EQ(lan_cmd_key(k), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(k), 16), c.key);
    }
  }
}

TEST(LanKeysTest, PayloadDecodeCutsAfterTheLastBrace) {
  const uint8_t* key = reinterpret_cast<const uint8_t*>("0123456789abcdef");
  const struct {
    const char* name;
    std::string plain;
    int rc;
    std::string text;
  } cases[] = {
      {"object", R"({"token":"x"})", 13, R"({"token":"x"})"},
      {"trailing bytes", std::string(R"({"a":1})") + "zz", 7, R"({"a":1})"},
      {"no brace", "plain text", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* enc = nullptr;
    uint32_t enc_len = 0;
    ASSERT_EQ(encrpt_lan_msg(reinterpret_cast<const uint8_t*>(c.plain.data()), static_cast<uint32_t>(c.plain.size()),
                             &enc, &enc_len, key),
              0);
    // Encryption pads to whole 16-byte blocks.
    EXPECT_EQ(enc_len % 16, 0u);
    char* out = nullptr;
    // The result is the length of the text through the last '}', for example 7 for {"a":1}
    // followed by zz; without a brace it is -1 and out stays null.
    EXPECT_EQ(__lan_parse_data(enc, enc_len, key, &out), c.rc);
    if (c.rc > 0) {
      EXPECT_EQ(std::string(out), c.text);
      Free(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    // A partial last block is refused by the AES module.
    char* none = nullptr;
    EXPECT_EQ(__lan_parse_data(enc, enc_len - 1, key, &none), AES_BAD_ARG);
    Free(enc);
  }
}

TEST(LpcReplayTest, WindowRepeatsAndOwnTexts) {
  LpcReplayGuard guard;
  const uint32_t now = 1'700'000'000;
  // Marks "R" as sent by the unit at now, with a 300-second window.
  guard.sent("R", now, 300);
  using V = LpcReplayGuard;
  const struct {
    const char* name;
    std::string text;
    double t;
    uint32_t at;
    LpcReplayGuard::Verdict want;
  } steps[] = {
      {"fresh", "A", now, now, V::kTaken},
      {"the same again", "A", now, now, V::kRepeat},
      {"another text", "B", now, now, V::kTaken},
      {"edge of the window", "C", now - 300.0, now, V::kTaken},
      {"just outside", "E", now - 301.0, now, V::kStale},
      {"ahead within", "F", now + 300.0, now, V::kTaken},
      {"ahead beyond", "G", now + 301.0, now, V::kStale},
      {"a text the unit sent", "R", now, now, V::kOwn},
      {"a text the unit sent, later in the window", "R", now + 200.0, now + 200, V::kOwn},
      {"the unit's text after the window", "R", now + 301.0, now + 301, V::kTaken},
      // Once the clock passed the window, an old entry cannot come back either.
      {"old t after the window", "A", now, now + 301, V::kStale},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // A text is stale when t is more than 300 seconds from at in either direction; a text the unit
    // sent counts as its own only within 300 seconds of sending, so "R" at now + 301 is taken as a
    // command.
    EXPECT_EQ(guard.accept(s.text, s.t, s.at, 300), s.want);
  }
}

// Taken commands fill their own list: the unit's texts stay, however many commands come.
TEST(LpcReplayTest, CommandsDoNotPushOutTheUnitsTexts) {
  LpcReplayGuard guard;
  const uint32_t now = 1'700'000'000;
  guard.sent("R", now, 300);
  // One more command than kMaxSent is taken, enough to fill a list of that size.
  for (size_t i = 0; i < LpcReplayGuard::kMaxSent + 1; ++i) {
    ASSERT_EQ(guard.accept("C" + std::to_string(i), now, now, 300), LpcReplayGuard::kTaken) << i;
  }
  EXPECT_EQ(guard.accept("R", now, now, 300), LpcReplayGuard::kOwn);
  EXPECT_TRUE(guard.own("R", now));
}

}  // namespace
