// Frame codec against the independent packer/parser of the test cloud: golden
// frames both ways for every layout, the fixed vectors, and refused frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/frames/frame_peer.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/crc32.h"
#include "zubo_base/uni_base64.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/mqc_seq.h"

namespace frames_test {
namespace {

// The key is 16 characters long. PackRefusals shows that an empty key or a 15-character key makes
// packing fail.
constexpr char kKey[] = "a1b2c3d4e5f6g7h8";

// Out owns the buffer the codec returns and hands it to Free when it leaves scope, even when an
// ASSERT returns early.
struct Out {
  uint8_t* p = nullptr;
  ~Out() { Free(p); }
};

// The codec reads the MQTT version, the LAN version and the local key from the global GwCntl. Each
// test therefore sets them through set_versions before it packs or parses.
class FrameCodecTest : public ::testing::Test {
 protected:
  void SetUp() override { set_versions("2.2", "3.3", kKey); }

  // snprintf cuts each value to its field size and always ends it with a NUL.
  static void set_versions(const char* pv, const char* lpv, const char* key) {
    GwCntl* gw = get_gw_cntl();
    snprintf(gw->gw_if.pv, sizeof gw->gw_if.pv, "%s", pv);
    snprintf(gw->gw_if.lpv, sizeof gw->gw_if.lpv, "%s", lpv);
    snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", key);
  }

  // On failure this returns an empty vector and hands back the codec's result code through rc when
  // rc is given.
  static std::vector<uint8_t> pack(int cmd, const std::string& json, int protocol, uint32_t seq, int* rc = nullptr) {
    Out o;
    uint32_t len = 0;
    const int r = pack_data_with_cmd(cmd, json.c_str(), protocol, seq, &o.p, &len);
    if (rc) *rc = r;
    if (r != 0) return {};
    return {o.p, o.p + len};
  }

  // The parse result and its text up to the NUL.
  static int parse(int cmd, const std::vector<uint8_t>& frame, std::string* text = nullptr) {
    // When parsing fails, the output pointer must still be null, so a failed parse leaves nothing
    // to free.
    Out o;
    const int r = parse_data_with_cmd(cmd, frame.data(), static_cast<uint32_t>(frame.size()), &o.p);
    // The text is copied only up to the first NUL in the output.
    if (r == 0 && text) *text = reinterpret_cast<const char*>(o.p);
    if (r != 0) {
      EXPECT_EQ(o.p, nullptr);
    }
    return r;
  }
};

// Versions starting with '2' are set as pv and used on the MQTT channel; the others are LAN
// versions. Versions 2.1 and 3.1 are the text layouts, which carry a signature and Base64, and the
// rest are binary.
bool is_mqtt(const std::string& v) { return v[0] == '2'; }
bool is_text(const std::string& v) { return v == "2.1" || v == "3.1"; }

// The plaintext the layout tables give for a caller's text.
std::string expected_plain(const std::string& v, const std::string& json, int protocol, uint32_t seq, uint32_t t) {
  // MQTT wraps the caller's JSON as data, next to the protocol and the time. LAN splices the time
  // into the caller's object before its last brace. Text layouts also add s. For example, LAN 3.3
  // with "{}" at t=5 gives {"t":5}, and {"a":1} gives {"a":1,"t":5}.
  const std::string s = is_text(v) ? ",\"s\":" + std::to_string(seq) : "";
  if (is_mqtt(v)) return "{\"protocol\":" + std::to_string(protocol) + ",\"t\":" + std::to_string(t) + ",\"data\":" + json + s + "}";
  std::string head = json.substr(0, json.rfind('}'));
  if (head != "{") head += ",";
  return head + "\"t\":" + std::to_string(t) + s + "}";
}

// A caller text of exactly n bytes: a JSON value for MQTT data, an object on the LAN.
std::string text_of(bool mqtt, size_t n) {
  // The result is exactly n bytes. For MQTT, "7" serves when n is 1, otherwise a quoted run of n-2
  // x's. For LAN, "{}" serves when n is 2, otherwise {"k":""}, which is 8 bytes, filled with n-8
  // y's.
  if (mqtt) return n == 1 ? "7" : "\"" + std::string(n - 2, 'x') + "\"";
  return n == 2 ? "{}" : "{\"k\":\"" + std::string(n - 8, 'y') + "\"}";
}

// Every request to the peer is queued first and then run in one batch. The answers are read
// afterwards by the index that was saved in each case.
TEST_F(FrameCodecTest, GoldenFramesBothWays) {
  struct Case {
    std::string version, json;
    // t0 and t1 bracket the clock around our pack, because pack stamps the current second and the
    // second may turn over in between.
    uint32_t seq, t0, t1;  // the clock before and after our pack
    std::vector<uint8_t> ours;
    size_t peer_parse, peer_pack;
  };
  std::vector<Case> cases;
  FramePeer peer;
  for (const std::string v : {"2.1", "2.2", "3.1", "3.3"}) {
    // For MQTT versions the LAN version stays 3.3, and for LAN versions pv stays 2.2, so only the
    // version under test changes.
    set_versions(is_mqtt(v) ? v.c_str() : "2.2", is_mqtt(v) ? "3.3" : v.c_str(), kKey);
    // The smallest LAN object is "{}".
    for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4000}}) {
      if (!is_mqtt(v) && n == 1) n = 2;
      // The sequence is above 0x7fffffff, so the peer's seq must keep all 32 bits unsigned to
      // compare equal.
      Case c{v, text_of(is_mqtt(v), n), 0x80000000u + static_cast<uint32_t>(n), 0, 0, {}, 0, 0};
      c.t0 = uni_time_get_posix();
      c.ours = pack(is_mqtt(v) ? FRAME_CMD_MQTT : FRAME_CMD_LAN, c.json, 4, c.seq);
      c.t1 = uni_time_get_posix();
      c.peer_parse = peer.parse(v, kKey, c.ours);
      // The peer packs with a fixed protocol 9, sequence 77 and time 1234567, so the plaintext
      // ours parses is known in advance.
      c.peer_pack = peer.pack(v, kKey, c.json, 9, 77, 1234567);
      cases.push_back(std::move(c));
    }
  }
  ASSERT_TRUE(peer.run());
  for (const Case& c : cases) {
    const std::string& v = c.version;
    SCOPED_TRACE(v + " size " + std::to_string(c.json.size()));
    // The versions are set again because the building loop left the last version in place.
    set_versions(is_mqtt(v) ? v.c_str() : "2.2", is_mqtt(v) ? "3.3" : v.c_str(), kKey);

    // Ours packs, the peer parses.
    ASSERT_FALSE(c.ours.empty());
    // The first three bytes of every frame are the version text.
    EXPECT_EQ(std::string(c.ours.begin(), c.ours.begin() + 3), v);
    const cJSON* got = peer.answer(c.peer_parse);
    ASSERT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(got, "ok")));
    const std::string plain = cJSON_GetObjectItem(got, "plain")->valuestring;
    EXPECT_TRUE(plain == expected_plain(v, c.json, 4, c.seq, c.t0) || plain == expected_plain(v, c.json, 4, c.seq, c.t1))
        << plain;
    // Text frames are checked through their signature. Binary frames carry a CRC, which the peer
    // checks on MQTT and reports as unused on LAN, plus the sequence and source 1 in the header.
    if (is_text(v)) {
      EXPECT_STREQ(cJSON_GetObjectItem(got, "sign")->valuestring, "ok");
    } else {
      EXPECT_STREQ(cJSON_GetObjectItem(got, "crc")->valuestring, is_mqtt(v) ? "ok" : "unused");
      EXPECT_EQ(cJSON_GetObjectItem(got, "seq")->valuedouble, c.seq);
      EXPECT_EQ(cJSON_GetObjectItem(got, "source")->valueint, 1);
      // The CRC field in bytes 3 to 6 is all zero on LAN frames and not all zero on MQTT frames.
      EXPECT_EQ(std::memcmp(c.ours.data() + 3, "\0\0\0\0", 4) == 0, !is_mqtt(v));
    }

    // The peer packs, ours parses.
    const cJSON* packed = peer.answer(c.peer_pack);
    ASSERT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(packed, "ok")));
    std::string text;
    ASSERT_EQ(parse(is_mqtt(v) ? FRAME_CMD_MQTT : FRAME_CMD_LAN, from_hex(cJSON_GetObjectItem(packed, "frame")->valuestring),
                    &text),
              0);
    std::string want = cJSON_GetObjectItem(packed, "plain")->valuestring;
    EXPECT_EQ(want, expected_plain(v, c.json, 9, 77, 1234567));
    // A parsed text frame keeps its padding. The pad is 16 - size % 16 bytes, each equal to that
    // count, so a 20-byte plaintext gains 12 bytes of 12 and a 16-byte one a full block of 16.
    if (is_text(v)) {  // a text frame's plaintext keeps its padding bytes
      const size_t pad = 16 - want.size() % 16;
      want += std::string(pad, static_cast<char>(pad));
    }
    EXPECT_EQ(text, want);
  }
}

// Packs at a fixed time; retried when the second turns over meanwhile.
std::vector<uint8_t> pack_at(uint32_t t, int cmd, const std::string& json, int protocol, uint32_t seq) {
  // The clock is set to t from the cloud source before each pack. The result is kept only if the
  // clock still reads t afterwards. After five tries, or when packing fails, an empty vector is
  // returned.
  for (int i = 0; i < 5; ++i) {
    uni_time_set_posix(t, TIME_SRC_CLOUD);
    Out o;
    uint32_t len = 0;
    if (pack_data_with_cmd(cmd, json.c_str(), protocol, seq, &o.p, &len) != 0) return {};
    if (uni_time_get_posix() == t) return {o.p, o.p + len};
  }
  return {};
}

// The binary 2.2 frame is 79 bytes: a 3-byte version, a 4-byte CRC, then the sequence 1 and the
// source 1 as big-endian 32-bit words.
TEST_F(FrameCodecTest, FixedVectors) {
  const std::string data = "{\"dps\":{\"1\":true}}";
  const std::vector<uint8_t> bin = pack_at(1700000000, FRAME_CMD_MQTT, data, 5, 1);
  ASSERT_EQ(bin.size(), 79u);
  EXPECT_EQ(to_hex(bin.data() + 3, 4), "7fb608a3");
  EXPECT_EQ(to_hex(bin.data(), 3), to_hex(reinterpret_cast<const uint8_t*>("2.2"), 3));
  EXPECT_EQ(to_hex(bin.data() + 7, 8), "0000000100000001");

  // The 2.1 text frame is 107 bytes, and its 16-character signature follows the version.
  set_versions("2.1", "3.3", kKey);
  const std::vector<uint8_t> text = pack_at(1700000000, FRAME_CMD_MQTT, data, 5, 1);
  ASSERT_EQ(text.size(), 107u);
  EXPECT_EQ(std::string(text.begin() + 3, text.begin() + 19), "de68684a5a118552");

  // frame_md5_mid_hex writes 16 characters and a NUL, so the buffer has 17 bytes.
  char pwd[17];
  frame_md5_mid_hex({"0123456789abcdef"}, pwd);
  EXPECT_STREQ(pwd, "61035123906e58e0");
}

// Under 3.2 and 3.3 the time is the last member of a LAN object. Under 3.1 the sequence s comes
// after it. The caller's members survive the round trip.
TEST_F(FrameCodecTest, LanObjectGetsTimeAsLastMember) {
  for (const char* lpv : {"3.2", "3.3", "3.1"}) {
    SCOPED_TRACE(lpv);
    set_versions("2.2", lpv, kKey);
    std::string text;
    ASSERT_EQ(parse(FRAME_CMD_LAN, pack(FRAME_CMD_LAN, "{\"dps\":{\"2\":5}}", 0, 3), &text), 0);
    Json root(cJSON_Parse(text.c_str()));
    ASSERT_TRUE(root);
    const cJSON* last = root->child;
    while (last->next) last = last->next;
    EXPECT_STREQ(last->string, strcmp(lpv, "3.1") == 0 ? "s" : "t");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "dps"), "2")->valueint, 5);
  }
  // A LAN text that is not an object, here an array, cannot take the time member and is refused
  // with -1.
  int rc = 0;
  pack(FRAME_CMD_LAN, "[1,2]", 0, 1, &rc);
  EXPECT_EQ(rc, -1);
}

// Both frames are packed again until they fall in the same second, at most five times. After that
// only the CRC, bytes 3 to 6, and the sequence, bytes 7 to 10, may differ.
TEST_F(FrameCodecTest, SamePayloadDiffersOnlyInSequenceAndCrc) {
  std::vector<uint8_t> a, b;
  for (int i = 0; i < 5; ++i) {
    const uint32_t t = uni_time_get_posix();
    a = pack(FRAME_CMD_MQTT, "{\"1\":1}", 4, 10);
    b = pack(FRAME_CMD_MQTT, "{\"1\":1}", 4, 11);
    if (uni_time_get_posix() == t) break;
  }
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const bool may_differ = (i >= 3 && i < 7) || (i >= 7 && i < 11);
    if (!may_differ) {
      EXPECT_EQ(a[i], b[i]) << "byte " << i;
    }
  }
  EXPECT_NE(std::memcmp(a.data() + 3, b.data() + 3, 4), 0);
  // Sequence 11 appears big-endian as 0000000b.
  EXPECT_EQ(to_hex(b.data() + 7, 4), "0000000b");
}

// A binary frame by hand: header, then the cipher text of plain (or raw bytes).
std::vector<uint8_t> binary_frame(const char* version, const std::vector<uint8_t>& body, bool crc) {
  // The header is 15 bytes: version at 0-2, CRC at 3-6, sequence at 7-10, source at 11-14. The CRC
  // covers byte 7 to the end and is stored big-endian; its length is cast to uint16_t.
  std::vector<uint8_t> f(15 + body.size(), 0);
  std::memcpy(f.data(), version, 3);
  f[10] = 1;  // sequence 1
  f[14] = 1;  // source 1
  std::copy(body.begin(), body.end(), f.begin() + 15);
  if (crc) {
    const uint32_t c = crc32_checksum(f.data() + 7, static_cast<uint16_t>(f.size() - 7));
    for (int i = 0; i < 4; ++i) f[3 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
  }
  return f;
}

// The codec's own AES-128-ECB helper encrypts the text, and its output buffer is freed with Free
// after copying.
std::vector<uint8_t> encrypt(const std::string& plain, const char* key = kKey) {
  uint8_t* out = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(aes128_ecb_encode(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()), &out,
                              &n, reinterpret_cast<const uint8_t*>(key)),
            0);
  std::vector<uint8_t> v(out, out + n);
  Free(out);
  return v;
}

// A text frame by hand with a correct signature over b64.
std::vector<uint8_t> text_frame(const char* version, const std::string& b64, const char* key = kKey) {
  char sign[17];
  frame_md5_mid_hex({"data=", b64, "||", version[0] == '2' ? "pv=" : "lpv=", version, "||", key}, sign);
  std::string f = std::string(version) + sign + b64;
  return {f.begin(), f.end()};
}

// All frames are built first under the versions they need. Each case then sets its own versions
// and key before parsing.
TEST_F(FrameCodecTest, BadFramesAreRefused) {
  set_versions("2.2", "3.3", kKey);
  const std::vector<uint8_t> good_bin = pack(FRAME_CMD_MQTT, "{\"a\":1}", 4, 2);
  std::vector<uint8_t> bad_crc = good_bin;
  bad_crc[6] ^= 1;
  std::vector<uint8_t> short15 = binary_frame("2.2", {}, false);
  // short14 is one byte short of the 15-byte header and is refused with -2 before any CRC check.
  short15[3] = 0xFF;  // past the length test, stopped by the CRC
  const std::vector<uint8_t> short14(short15.begin(), short15.end() - 1);
  const std::vector<uint8_t> no_brace = binary_frame("3.3", encrypt("no closing brace"), false);
  std::vector<uint8_t> partial = binary_frame("3.3", encrypt("{\"a\":1}"), false);
  // Cutting 5 bytes leaves cipher text that is no longer whole 16-byte blocks.
  partial.resize(partial.size() - 5);

  set_versions("2.1", "3.1", kKey);
  const std::vector<uint8_t> good_text = pack(FRAME_CMD_MQTT, "{\"a\":1}", 4, 2);
  std::vector<uint8_t> sign0 = good_text, sign15 = good_text;
  // Offsets 3 and 18 are the first and the last signature characters. Each is swapped for a
  // different character.
  sign0[3] = sign0[3] == 'a' ? 'b' : 'a';
  sign15[18] = sign15[18] == 'a' ? 'b' : 'a';
  // '*' is outside the Base64 alphabet.
  const std::vector<uint8_t> bad_b64 = text_frame("2.1", "QUJD*EFG");
  // Plaintexts holding a NUL: before the last "}" they would read as a shorter text.
  using namespace std::string_literals;
  const std::string nul_inside = "{\"protocol\":4,\"a\":\"x\0y\"}"s;
  const std::string nul_after = "{\"protocol\":4,\"a\":1}\0"s;
  const std::vector<uint8_t> nul_lan = binary_frame("3.3", encrypt(nul_inside), false);
  const std::vector<uint8_t> nul_mqtt = binary_frame("2.2", encrypt(nul_inside), true);
  const std::vector<uint8_t> nul_after_lan = binary_frame("3.3", encrypt(nul_after), false);
  // The buffer takes 4 * ceil(n / 3) characters plus the encoder's NUL. The NUL is dropped before
  // the text frame is signed.
  const auto text_of_plain = [](const std::string& plain) {
    const std::vector<uint8_t> cipher = encrypt(plain);
    std::string b64(4 * ((cipher.size() + 2) / 3) + 1, '\0');
    uni_base64_encode(cipher.data(), b64.data(), static_cast<int>(cipher.size()));
    b64.resize(b64.size() - 1);
    return text_frame("2.1", b64);
  };
  const std::vector<uint8_t> nul_text = text_of_plain(nul_inside);
  const std::vector<uint8_t> nul_after_text = text_of_plain(nul_after);
  const std::vector<uint8_t> text_partial = text_frame("2.1", "QUJDREVGR0g=");  // 8 bytes, not a block

  struct Case {
    const char* name;
    const char* pv;
    const char* lpv;
    const char* key;
    int cmd;
    std::vector<uint8_t> frame;
    int want;
  };
  // The same bad-CRC bytes parse on LAN, where the CRC is not checked. An empty or wrong key fails
  // with -1 on both layouts, as do unknown versions and channels.
  const Case cases[] = {
      {"crc wrong on MQTT", "2.2", "3.3", kKey, FRAME_CMD_MQTT, bad_crc, FRAME_ERR_CRC},
      {"crc wrong, same bytes on the LAN", "2.2", "3.3", kKey, FRAME_CMD_LAN, bad_crc, 0},
      {"15 bytes pass the length test", "2.2", "3.3", kKey, FRAME_CMD_MQTT, short15, FRAME_ERR_CRC},
      {"14 bytes refused", "2.2", "3.3", kKey, FRAME_CMD_MQTT, short14, -2},
      {"no } after decryption", "2.2", "3.3", kKey, FRAME_CMD_LAN, no_brace, -1},
      {"partial block, binary", "2.2", "3.3", kKey, FRAME_CMD_LAN, partial, AES_BAD_ARG},
      {"wrong key, binary", "2.2", "3.3", "h8g7f6e5d4c3b2a1", FRAME_CMD_MQTT, good_bin, -1},
      {"empty key, binary", "2.2", "3.3", "", FRAME_CMD_MQTT, good_bin, -1},
      {"signature character 0", "2.1", "3.1", kKey, FRAME_CMD_MQTT, sign0, -1},
      {"signature character 15", "2.1", "3.1", kKey, FRAME_CMD_MQTT, sign15, -1},
      {"wrong key, text", "2.1", "3.1", "h8g7f6e5d4c3b2a1", FRAME_CMD_MQTT, good_text, -1},
      {"empty key, text", "2.1", "3.1", "", FRAME_CMD_MQTT, good_text, -1},
      {"bad Base64", "2.1", "3.1", kKey, FRAME_CMD_MQTT, bad_b64, -1},
      {"partial block, text", "2.1", "3.1", kKey, FRAME_CMD_MQTT, text_partial, AES_BAD_ARG},
      {"text frame shorter than its head", "2.1", "3.1", kKey, FRAME_CMD_MQTT, {good_text.begin(), good_text.begin() + 18}, -1},
      {"unknown MQTT version", "2.3", "3.3", kKey, FRAME_CMD_MQTT, good_bin, -1},
      {"unknown LAN version", "2.2", "3.4", kKey, FRAME_CMD_LAN, good_bin, -1},
      {"unknown channel", "2.2", "3.3", kKey, 2, good_bin, -1},
      {"NUL before the last }, binary LAN", "2.2", "3.3", kKey, FRAME_CMD_LAN, nul_lan, -1},
      {"NUL before the last }, binary MQTT", "2.2", "3.3", kKey, FRAME_CMD_MQTT, nul_mqtt, -1},
      {"NUL before the last }, text", "2.1", "3.1", kKey, FRAME_CMD_MQTT, nul_text, -1},
      {"NUL after the last }, binary", "2.2", "3.3", kKey, FRAME_CMD_LAN, nul_after_lan, 0},
      {"NUL after the last }, text", "2.1", "3.1", kKey, FRAME_CMD_MQTT, nul_after_text, 0},
      {"intact binary", "2.2", "3.3", kKey, FRAME_CMD_MQTT, good_bin, 0},
      {"intact text", "2.1", "3.1", kKey, FRAME_CMD_MQTT, good_text, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_versions(c.pv, c.lpv, c.key);
    std::string text;
    EXPECT_EQ(parse(c.cmd, c.frame, &text), c.want);
    if (c.want == 0) {
      // Every intact plaintext here was built with protocol 4, so a successful parse must start
      // with it.
      EXPECT_EQ(text.substr(0, 15), "{\"protocol\":4,\"");
    }
  }
  Out o;
  // A null frame is refused with -2 even though a length is given.
  EXPECT_EQ(parse_data_with_cmd(FRAME_CMD_MQTT, nullptr, 40, &o.p), -2);
}

// The frame is parsed straight from a buffer of exactly its length, with no NUL after it.
TEST_F(FrameCodecTest, TextFrameWithoutTrailingNulStaysInBounds) {
  set_versions("2.1", "3.1", kKey);
  const std::vector<uint8_t> frame = pack(FRAME_CMD_MQTT, "{\"a\":1}", 4, 2);
  // Heap copy of exactly the frame's bytes: a read past the end shows under ASan.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
  std::memcpy(exact.get(), frame.data(), frame.size());
  Out o;
  ASSERT_EQ(parse_data_with_cmd(FRAME_CMD_MQTT, exact.get(), static_cast<uint32_t>(frame.size()), &o.p), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(o.p)).substr(0, 13), "{\"protocol\":4");
  // A frame whose length counts the NUL the packer wrote is read the same.
  std::vector<uint8_t> with_nul = frame;
  with_nul.push_back(0);
  EXPECT_EQ(parse(FRAME_CMD_MQTT, with_nul), 0);
}

// len starts at 7 and o.p must stay null, so a refused pack hands back no buffer. The case names
// 2.0 and channel -1 as unknown.
TEST_F(FrameCodecTest, PackRefusals) {
  struct Case {
    const char* name;
    const char* pv;
    const char* key;
    int cmd;
    const char* json;
    int want;
  };
  const Case cases[] = {
      {"null text", "2.2", kKey, FRAME_CMD_MQTT, nullptr, -2},
      {"empty key", "2.2", "", FRAME_CMD_MQTT, "{}", -1},
      {"15-character key", "2.2", "a1b2c3d4e5f6g7h", FRAME_CMD_MQTT, "{}", -1},
      {"unknown version", "2.0", kKey, FRAME_CMD_MQTT, "{}", -1},
      {"unknown channel", "2.2", kKey, -1, "{}", -1},
      {"LAN text without }", "2.2", kKey, FRAME_CMD_LAN, "{\"a\":1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_versions(c.pv, "3.3", c.key);
    Out o;
    uint32_t len = 7;
    EXPECT_EQ(pack_data_with_cmd(c.cmd, c.json, 1, 1, &o.p, &len), c.want);
    EXPECT_EQ(o.p, nullptr);
  }
  uint32_t len = 0;
  // A null output pointer is refused with -2.
  EXPECT_EQ(pack_data_with_cmd(FRAME_CMD_MQTT, "{}", 1, 1, nullptr, &len), -2);
}

// With the time check on, each source keeps its last sequence, and an equal or lower one is a
// replay. The steps show six entries reused in turn. 0xFFFFFFFF followed by 0 is a replay, so
// sequences do not wrap.
TEST(MqcSeqCheck, WindowPerSource) {
  // Off: everything passes, replays included.
  EXPECT_EQ(mqc_seq_check(7, 5), 0);
  EXPECT_EQ(mqc_seq_check(7, 5), 0);
  mqc_seq_set_time_check(true);
  struct Step {
    uint32_t source, seq;
    int want;
  };
  const Step steps[] = {
      {7, 5, 0}, {7, 5, MQC_SEQ_ERR_REPLAY}, {7, 4, MQC_SEQ_ERR_REPLAY}, {7, 6, 0}, {0, 1, 0}, {0, 1, 0},
      // Five more sources: the sixth new one overwrites source 7's entry.
      {1, 9, 0}, {2, 9, 0}, {3, 9, 0}, {4, 9, 0}, {5, 9, 0}, {2, 9, MQC_SEQ_ERR_REPLAY}, {7, 1, 0},
      // 7 took the next entry in turn (source 1's), so 1 starts again.
      {1, 1, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0}, {0xFFFFFFFF, 0, MQC_SEQ_ERR_REPLAY},
  };
  for (const Step& s : steps) EXPECT_EQ(mqc_seq_check(s.source, s.seq), s.want) << s.source << "/" << s.seq;
  // The check is a global switch, so it is turned off again for the tests that follow.
  mqc_seq_set_time_check(false);
}

}  // namespace
}  // namespace frames_test
