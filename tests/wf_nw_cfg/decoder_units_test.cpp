// The decoders on their own, fed unit by unit: known vectors, the guide and
// header rules, repetitions that mend a bad unit, and the finish call.
#include <cjson/cJSON.h>

#include "tests/wf_nw_cfg/air_fixture.h"
#include "zubo_base/crc32.h"
#include "zubo_base/crc8.h"

namespace air_test {
namespace {

// The phone's source MAC and the access point's BSSID used by every hand-built frame; kBssid is
// tools/air's default BSSID.
const uint8_t kSrc[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const uint8_t kBssid[6] = {0x02, 0x00, 0x00, 0x00, 0x0A, 0x01};

// One entry per on_lock call, kept in g_locks so a test can count locks and read their channel;
// SetUp clears it.
struct Lock {
  int type;
  int channel;
};
std::vector<Lock> g_locks;
void on_lock(int type, const uint8_t*, const uint8_t*, uint8_t channel) { g_locks.push_back({type, channel}); }

// tools/air's units of one method as parsed JSON (freed by the caller).
cJSON* air_values(const std::string& args) {
  // The exit status is checked with EXPECT, so a failed run still reaches the parse; unparsable
  // output yields null, which each caller ASSERTs against.
  int status = 0;
  const std::string out = zubo_test::command_output(air_py() + " values " + args, &status);
  EXPECT_EQ(status, 0);
  return cJSON_Parse(out.c_str());
}

// Nested arrays are flattened depth first, so a list of groups such as [[64,5,5],[65,216,101]]
// becomes 64,5,5,65,216,101, the flat form ez_all and lengths take.
std::vector<int> ints(const cJSON* array) {
  std::vector<int> v;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    if (cJSON_IsArray(item)) {
      for (const int x : ints(item)) v.push_back(x);
    } else {
      v.push_back(item->valueint);
    }
  }
  return v;
}

class DecoderUnitTest : public ::testing::Test {
 protected:
  // Loops below call SetUp again to start each case with empty locks and finishes and freshly
  // initialised decoders.
  void SetUp() override {
    g_locks.clear();
    finishes().calls.clear();
    ASSERT_EQ(ez_mc_init(on_lock, on_finish), 0);
    ASSERT_EQ(tlk_bc_init(on_lock, on_finish, nullptr, 0), 0);
    ASSERT_EQ(ak_bc_init(on_lock, on_finish, nullptr, 0), 0);
  }
  void TearDown() override {
    ez_mc_uninit();
    tlk_bc_uninit();
    ak_bc_uninit();
  }

  // The destination MAC is the multicast form 01:00:5E:g:x:y, carrying group index g and two
  // payload bytes x and y; frame length is fixed at 100 and channel defaults to 6.
  static int ez(uint8_t g, uint8_t x, uint8_t y, uint8_t channel = 6, const uint8_t* bssid = kBssid) {
    const uint8_t dst[6] = {0x01, 0x00, 0x5E, g, x, y};
    return __ez_mc_head_parse(dst, kSrc, bssid, 100, channel);
  }
  // Values are consumed three at a time and a trailing partial triple is dropped; only the last
  // triple's result is returned, and 0 if there were fewer than three values.
  static int ez_all(const std::vector<int>& gxy) {
    int rc = 0;
    for (size_t i = 0; i + 2 < gxy.size(); i += 3) {
      rc = ez(static_cast<uint8_t>(gxy[i]), static_cast<uint8_t>(gxy[i + 1]), static_cast<uint8_t>(gxy[i + 2]));
    }
    return rc;
  }
  // Values as frame lengths over a base; the result of each.
  template <typename Feed>
  static std::vector<int> lengths(Feed feed, int base, const std::vector<int>& values) {
    std::vector<int> rc;
    for (const int v : values) rc.push_back(feed(kSrc, kBssid, static_cast<uint16_t>(base + v), 6, 0));
    return rc;
  }
};

// ---- EZ ----

TEST_F(DecoderUnitTest, EzVectorsMatchTheSender) {
  cJSON* v = air_values("--method ez --ssid abcde --passwd secret123 --token ''");
  ASSERT_NE(v, nullptr);
  // The numbers trace to "abcde" and its CRC 0x8587D865: group 65 holds CRC bytes 0xD8, 0x65 (216,
  // 101) and group 66 holds 0x85, 0x87 (133, 135). Groups 67 to 69 give each character pair second
  // byte first ('b','a', then 'd','c'), and the odd last character is padded with 0.
  EXPECT_EQ(ints(cJSON_GetObjectItem(v, "ssid")),
            (std::vector<int>{64, 5, 5, 65, 216, 101, 66, 133, 135, 67, 98, 97, 68, 100, 99, 69, 0, 101}));
  EXPECT_STREQ(cJSON_GetObjectItem(v, "cipher")->valuestring, "48f27437cde748674748bc18c0e4b1eb");
  // Pins the CRC32 that groups 65 and 66 carry, so a change in the checksum shows here and not
  // only as a failed decode.
  EXPECT_EQ(crc32_checksum(reinterpret_cast<const uint8_t*>("abcde"), 5), 0x8587D865u);
  cJSON_Delete(v);
}

TEST_F(DecoderUnitTest, EzDecodesTheVectorsAfterHeaderInAnyOrder) {
  // The header groups 120, 121 and 122 arrive out of order; the third one completes the header,
  // returns 0 and gives exactly one lock.
  EXPECT_EQ(ez(122, '1', '0'), WF_NW_CFG_IN_PROGRESS);
  EXPECT_EQ(ez(120, 'B', 'Z'), WF_NW_CFG_IN_PROGRESS);
  EXPECT_EQ(ez(121, 'T', 'S'), 0);
  ASSERT_EQ(g_locks.size(), 1u);
  EXPECT_EQ(g_locks[0].type, WF_NW_CFG_EZ);
  // "abcde", CRC 0x8587D865; "secret123" as the known ciphertext; empty token.
  const uint32_t pcrc = crc32_checksum(reinterpret_cast<const uint8_t*>("secret123"), 9);
  const uint8_t ct[16] = {0x48, 0xf2, 0x74, 0x37, 0xcd, 0xe7, 0x48, 0x67,
                          0x47, 0x48, 0xbc, 0x18, 0xc0, 0xe4, 0xb1, 0xeb};
  // Groups 32 to 34 are all zero for the empty token. Groups 1 and 2 carry the password CRC in the
  // same byte order as the SSID CRC: group 1 holds bytes 1 then 0, group 2 holds bytes 3 then 2.
  std::vector<int> groups = {64,
                             5,
                             5,
                             65,
                             216,
                             101,
                             66,
                             133,
                             135,
                             67,
                             98,
                             97,
                             68,
                             100,
                             99,
                             69,
                             0,
                             101,
                             32,
                             0,
                             0,
                             33,
                             0,
                             0,
                             34,
                             0,
                             0,
                             0,
                             16,
                             16,
                             1,
                             static_cast<int>(pcrc >> 8 & 0xFF),
                             static_cast<int>(pcrc & 0xFF),
                             2,
                             static_cast<int>(pcrc >> 24),
                             static_cast<int>(pcrc >> 16 & 0xFF)};
  // Groups 3 to 10 carry the 16-byte ciphertext two bytes at a time, odd byte first; for k = 0,
  // group 3 is 0xF2 then 0x48.
  for (int k = 0; k < 8; ++k) {
    groups.insert(groups.end(), {3 + k, ct[2 * k + 1], ct[2 * k]});
  }
  // Every group is accepted, yet the record is not handed over on the frame that completed it.
  EXPECT_EQ(ez_all(groups), 0);
  EXPECT_TRUE(finish_calls().empty());  // handed over with the next frame, once
  // The first further frame hands the record over and the second adds nothing, which the count of
  // one below checks.
  EXPECT_EQ(ez(64, 5, 5), 0);
  EXPECT_EQ(ez(64, 5, 5), 0);
  const auto calls = finish_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_STREQ(calls[0].result.ssid, "abcde");
  EXPECT_STREQ(calls[0].result.passwd, "secret123");
  EXPECT_EQ(calls[0].result.p_len, 9);
  EXPECT_EQ(calls[0].result.t_len, 0);
}

// A header group with a wrong byte is refused without storing it: 'Y' in group 120 and 'X' in
// group 122 both leave their slot empty. So 121, though correct, cannot finish the header, and
// only the later good 120 and 122 do.
TEST_F(DecoderUnitTest, EzHeaderGroupWithWrongMagicSetsNothing) {
  EXPECT_EQ(ez(120, 'B', 'Y'), WF_NW_CFG_IN_PROGRESS);
  EXPECT_EQ(ez(121, 'T', 'S'), WF_NW_CFG_IN_PROGRESS);
  EXPECT_EQ(ez(122, 'X', '0'), WF_NW_CFG_IN_PROGRESS);
  EXPECT_EQ(ez(120, 'B', 'Z'), WF_NW_CFG_IN_PROGRESS);  // 0 and 1 now; 2 still missing
  EXPECT_EQ(ez(122, '1', '0'), 0);
}

// Four header or pattern frames in a row from one BSSID lock on the channel
// that carried most of them, before the header is whole.
TEST_F(DecoderUnitTest, EzPatternFramesLockOnTheBusiestChannel) {
  const uint8_t other_bssid[6] = {0x02, 0, 0, 0, 0x0B, 0x02};
  // Trace of the four-frame ring: after 0x05 and 0x25 the ring still holds the 0x41 frame from
  // other_bssid, so no lock. After 0x26 it holds 0x43, 0x05, 0x25 on channel 6 and 0x26 on channel
  // 3, all from kBssid; the majority channel 6 is the one locked.
  EXPECT_EQ(ez(120, 'B', 'Z', 3), WF_NW_CFG_IN_PROGRESS);
  EXPECT_EQ(ez(0x41, 1, 2, 6, other_bssid), WF_NW_CFG_IN_PROGRESS);
  EXPECT_EQ(ez(0x43, 1, 2, 6), WF_NW_CFG_IN_PROGRESS);
  EXPECT_EQ(ez(0x05, 1, 2, 6), WF_NW_CFG_IN_PROGRESS);
  EXPECT_TRUE(g_locks.empty());  // the ring held another BSSID
  EXPECT_EQ(ez(0x25, 1, 2, 6), WF_NW_CFG_IN_PROGRESS);
  EXPECT_TRUE(g_locks.empty());
  EXPECT_EQ(ez(0x26, 1, 2, 3), WF_NW_CFG_IN_PROGRESS);  // heard on channel 3, most were on 6
  ASSERT_EQ(g_locks.size(), 1u);
  EXPECT_EQ(g_locks[0].channel, 6);
  // The header completes later without a second lock.
  EXPECT_EQ(ez(121, 'T', 'S'), WF_NW_CFG_IN_PROGRESS);
  EXPECT_EQ(ez(122, '1', '0'), 0);
  EXPECT_EQ(g_locks.size(), 1u);
}

TEST_F(DecoderUnitTest, EzSsidWithWrongCrcWaitsForAGoodRepetition) {
  // The header is completed first so that the groups after it are read as data.
  ez_all({120, 'B', 'Z', 121, 'T', 'S', 122, '1', '0'});
  const std::vector<int> rest = {67, 98, 97, 68, 100, 99, 69, 0,  101, 0, 0,  0, 1, 0,
                                 0,  2,  0,  0,  32,  0,  0,  33, 0,   0, 34, 0, 0};
  // Group 65 carries 100 where the CRC's low byte is 101, so the SSID cannot be checked; this and
  // the full rest of the stream return -1.
  EXPECT_EQ(ez_all({64, 5, 5, 65, 216, 100, 66, 133, 135}), -1);
  EXPECT_EQ(ez_all(rest), -1);
  // A correct repetition of the bad group mends the SSID and the decode completes; the next frame
  // then hands it over.
  EXPECT_EQ(ez(65, 216, 101), 0);
  ez(64, 5, 5);
  ASSERT_EQ(finish_calls().size(), 1u);
  EXPECT_STREQ(finish_calls()[0].result.ssid, "abcde");
}

TEST_F(DecoderUnitTest, EzRefusesBadInput) {
  const uint8_t dst[6] = {0x01, 0x00, 0x5E, 120, 'B', 'Z'};
  // Channels 0 and 15 lie outside 1..14 and are refused with -2, as is a null destination.
  EXPECT_EQ(__ez_mc_head_parse(dst, kSrc, kBssid, 100, 0), -2);
  EXPECT_EQ(__ez_mc_head_parse(dst, kSrc, kBssid, 100, 15), -2);
  EXPECT_EQ(__ez_mc_head_parse(nullptr, kSrc, kBssid, 100, 6), -2);
  // A null lock callback makes init fail; after uninit, parsing is refused with -2 because no
  // decoder state is left.
  EXPECT_EQ(ez_mc_init(nullptr, on_finish), -2);
  ez_mc_uninit();
  EXPECT_EQ(__ez_mc_head_parse(dst, kSrc, kBssid, 100, 6), -2);
}

// ---- Broadcast length ----

int tlk(const uint8_t* s, const uint8_t* b, uint16_t l, uint8_t c, uint8_t d) {
  // Gives the broadcast-length parser a plain function shape that the lengths template can call.
  return __tlk_bc_hd_parse(s, b, l, c, d);
}

TEST_F(DecoderUnitTest, BclenVectorsMatchTheSender) {
  cJSON* v = air_values("--method bclen --ssid ab --passwd pw --token ''");
  ASSERT_NE(v, nullptr);
  // Pins the magic and group values for "ab" and "pw", so BclenGroupsAndDataCrc can feed them
  // literally.
  EXPECT_EQ(ints(cJSON_GetObjectItem(v, "magic")), (std::vector<int>{0x10, 0x26, 0x3D, 0x4D}));
  EXPECT_EQ(ints(cJSON_GetObjectItem(v, "groups")),
            (std::vector<int>{0xB0, 0x80, 0x102, 0x170, 0x177, 0x100, 0xB8, 0x81, 0x161, 0x162, 0x100, 0x100}));
  cJSON_Delete(v);
}

TEST_F(DecoderUnitTest, BclenGuideFixesTheBase) {
  struct Case {
    std::vector<int> lengths;
    std::vector<int> results;
    size_t locks;
  };
  // Lengths 120, 122, 125 and 129 are base 119 plus 1, 3, 6 and 10. The fourth frame of a matching
  // ring gives IN_PROGRESS and one lock. 200..209 give base 199, which is refused; 130 breaks the
  // 1, 3, 6, 10 steps.
  const Case cases[] = {
      {{120, 122, 125, 129}, {-1, -1, -1, WF_NW_CFG_IN_PROGRESS}, 1},
      {{125, 129, 120, 122}, {-1, -1, -1, WF_NW_CFG_IN_PROGRESS}, 1},  // any slot of the ring
      {{200, 202, 205, 209}, {-1, -1, -1, -1}, 0},                     // base 199: too large
      {{120, 122, 125, 130}, {-1, -1, -1, -1}, 0},
  };
  for (const Case& c : cases) {
    // Each case restarts the decoders, so the ring and any lock from the previous case are gone.
    SetUp();
    EXPECT_EQ(lengths(tlk, 0, c.lengths), c.results);
    EXPECT_EQ(g_locks.size(), c.locks);
    if (c.locks != 0) {
      EXPECT_EQ(g_locks[0].type, WF_NW_CFG_BC_LEN);
    }
  }
}

TEST_F(DecoderUnitTest, BclenCapturesWithDifferentBasesStartOver) {
  // The first capture fixes base 119. The second, over base 120, disagrees and starts over, and
  // that restart yields a second lock. The third, also over 120, agrees with it, and decoding
  // begins with 0.
  lengths(tlk, 0, {120, 122, 125, 129});
  EXPECT_EQ(lengths(tlk, 1, {120, 122, 125, 129}).back(), WF_NW_CFG_IN_PROGRESS);  // mismatch
  lengths(tlk, 1, {120, 122, 125, 129});
  EXPECT_EQ(lengths(tlk, 1, {120, 122, 125, 129}).back(), 0);  // two equal ones
  EXPECT_EQ(g_locks.size(), 2u);                               // a first capture again after the restart
}

// "pw", no token, "ab" over base 119: groups with a bad CRC byte, a group
// beyond the last, and the data CRC sequence decide what is taken.
TEST_F(DecoderUnitTest, BclenGroupsAndDataCrc) {
  // The guide's offsets repeated twice, fed over base 119 as in BclenGuideFixesTheBase.
  const std::vector<int> guide = {1, 3, 6, 10, 1, 3, 6, 10};
  const std::vector<int> magic = {0x10, 0x26, 0x3D, 0x4D};
  const std::vector<int> g0 = {0xB0, 0x80, 0x102, 0x170, 0x177, 0x100};
  const std::vector<int> g1 = {0xB8, 0x81, 0x161, 0x162, 0x100, 0x100};
  const std::vector<int> g1_bad = {0xB9, 0x81, 0x161, 0x162, 0x100, 0x100};
  // The bytes the data CRC covers in this test; k is their CRC8 and bad_k differs from it in
  // several bits.
  const uint8_t data[6] = {2, 'p', 'w', 0, 'a', 'b'};
  const int k = crc8_checksum(data, 6);
  const int bad_k = k ^ 0x5A;
  // The magic is followed by the data CRC split into nibbles: for k = 0xA7 the two values are 0x5A
  // and 0x67.
  auto crc_seq = [](int kk) { return std::vector<int>{0x10, 0x26, 0x3D, 0x4D, 0x50 | kk >> 4, 0x60 | (kk & 15)}; };
  auto cat = [](std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  struct Case {
    const char* name;
    std::vector<int> values;
    bool finished;
  };
  // A group whose index (0x82) lies past g0 (0x80) and g1 (0x81), with a CRC byte that matches its
  // own bytes, so it is accepted as a group and forces the decode to start over.
  const std::vector<int> g2 = [] {
    const uint8_t g[5] = {2, 'x', 'x', 'x', 'x'};
    return std::vector<int>{0x80 | (crc8_checksum(g, 5) & 0x7F), 0x82, 0x178, 0x178, 0x178, 0x178};
  }();
  // The trailing 0x10 frame is the frame on which a complete record is handed over. After g2 drops
  // g0, g1 alone cannot finish; a later g0 completes it again. Two equal wrong CRCs make the whole
  // data refused.
  const Case cases[] = {
      {"NoCrcTakesWholeData", cat({guide, magic, g0, g1, {0x10}}), true},
      {"BadGroupCrcTakenFromRepetition", cat({guide, magic, g0, g1_bad, {0x10}, g1, {0x10}}), true},
      {"GroupBeyondLastStartsOver", cat({guide, magic, g0, g2, g1, {0x10}}), false},
      {"GroupBeyondLastThenAllAgain", cat({guide, magic, g0, g2, g1, g0, {0x10}}), true},
      {"TwoEqualCrcsMatch", cat({guide, crc_seq(k), crc_seq(k), magic, g0, g1, {0x10}}), true},
      {"TwoEqualWrongCrcsRefuse", cat({guide, crc_seq(bad_k), crc_seq(bad_k), magic, g0, g1, {0x10}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    lengths(tlk, 119, c.values);
    const auto calls = finish_calls();
    ASSERT_EQ(calls.size(), c.finished ? 1u : 0u);
    if (c.finished) {
      EXPECT_EQ(calls[0].type, WF_NW_CFG_BC_LEN);
      EXPECT_STREQ(calls[0].result.ssid, "ab");
      EXPECT_STREQ(calls[0].result.passwd, "pw");
      EXPECT_EQ(calls[0].result.t_len, 0);
    }
  }
}

// ---- AirKiss ----

int ak(const uint8_t* s, const uint8_t* b, uint16_t l, uint8_t c, uint8_t d) { return ak_bc_parse(s, b, l, c, d); }

TEST_F(DecoderUnitTest, AirkissVectorsMatchTheSender) {
  cJSON* v = air_values("--method airkiss --ssid HomeAP --passwd abc --random 0x5a");
  // Pins magic and prefix for this SSID, password and random byte; the next test takes them from
  // the same command.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(ints(cJSON_GetObjectItem(v, "magic")), (std::vector<int>{0x00, 0x1A, 0x2B, 0x33}));
  EXPECT_EQ(ints(cJSON_GetObjectItem(v, "prefix")), (std::vector<int>{0x40, 0x53, 0x6E, 0x72}));
  cJSON_Delete(v);
}

TEST_F(DecoderUnitTest, AirkissGuideInAnySlot) {
  // The guide 90..93 is base 89 plus 1 to 4; the second order starts mid-ring and must lock the
  // same way.
  for (const auto& order : {std::vector<int>{90, 91, 92, 93}, std::vector<int>{92, 93, 90, 91}}) {
    SetUp();
    EXPECT_EQ(lengths(ak, 0, order).back(), WF_NW_CFG_IN_PROGRESS);
    ASSERT_EQ(g_locks.size(), 1u);
    EXPECT_EQ(g_locks[0].type, WF_NW_CFG_AIRKISS);
    // A second capture over the same base moves the decoder on to decoding and returns 0.
    EXPECT_EQ(lengths(ak, 0, order).back(), 0);  // same base twice: decoding
  }
}

// "abc", random 5A, "HomeAP" (T = 10, P = 3: the last group has 2 bytes)
// over base 89.
TEST_F(DecoderUnitTest, AirkissMagicPrefixAndGroups) {
  cJSON* v = air_values("--method airkiss --ssid HomeAP --passwd abc --random 0x5a");
  ASSERT_NE(v, nullptr);
  const std::vector<int> guide = {1, 2, 3, 4, 1, 2, 3, 4};
  const std::vector<int> magic = ints(cJSON_GetObjectItem(v, "magic"));
  const std::vector<int> prefix = ints(cJSON_GetObjectItem(v, "prefix"));
  const std::vector<int> groups = ints(cJSON_GetObjectItem(v, "groups"));
  cJSON_Delete(v);
  // Each group is two leading values plus up to four data bytes. The 10 bytes split 4, 4, 2,
  // giving 6 + 6 + 4 values.
  ASSERT_EQ(groups.size(), 16u);  // 6 + 6 + 4
  // Differs from the real magic only in its third value, 0x2C for 0x2B.
  const std::vector<int> other_x = {0x00, 0x1A, 0x2C, 0x33};
  const std::vector<int> eight_first = {0x08, 0x1A, 0x2B, 0x33};  // a first value of 8 gives a high part of 0
  // A copy of the first group with the low bit of its first value flipped; the whole groups fed
  // after it mend it.
  std::vector<int> bad_crc(groups.begin(), groups.begin() + 6);
  bad_crc[0] ^= 0x01;
  const uint8_t p65 = 65;
  const int c65 = crc8_checksum(&p65, 1);
  const std::vector<int> bad_prefix = {0x44, 0x51, 0x60 | c65 >> 4, 0x70 | (c65 & 15)};  // P = 65, check byte right
  auto cat = [](std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<int> values;
    bool finished;
  };
  // Two magic readings must agree. One disagreement is not final: two agreeing readings after it
  // still decode.
  const Case cases[] = {
      {"Whole", cat({guide, magic, magic, prefix, groups, {0x100}}), true},
      {"FirstValueEight", cat({guide, eight_first, magic, prefix, groups, {0x100}}), true},
      {"MagicsMustAgree", cat({guide, magic, other_x, prefix, groups, {0x100}}), false},
      {"AgreeingAfterDisagreement", cat({guide, magic, other_x, magic, magic, prefix, groups, {0x100}}), true},
      {"BadGroupCrcTakenFromRepetition", cat({guide, magic, magic, prefix, bad_crc, groups, {0x100}}), true},
      {"Prefix65Refused", cat({guide, magic, magic, bad_prefix, groups, {0x100}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Base 89 puts the 1..4 guide on lengths 90..93.
    lengths(ak, 89, c.values);
    const auto calls = finish_calls();
    ASSERT_EQ(calls.size(), c.finished ? 1u : 0u);
    if (c.finished) {
      EXPECT_EQ(calls[0].type, WF_NW_CFG_AIRKISS);
      EXPECT_STREQ(calls[0].result.ssid, "HomeAP");
      EXPECT_STREQ(calls[0].result.passwd, "abc");
      EXPECT_EQ(ak_bc_get_random(), 0x5A);
    } else {
      // Without a finished decode the random byte reads -1.
      EXPECT_EQ(ak_bc_get_random(), -1);
    }
  }
}

// The MIMO path: summary records of one type class near one signal strength.
TEST_F(DecoderUnitTest, MimoRecordsDecodeBothLengthMethods) {
  struct Case {
    const char* method;
    int type;
    int (*feed)(int8_t, uint32_t, uint8_t, uint16_t, uint8_t);
  };
  const Case cases[] = {
      {"bclen", WF_NW_CFG_BC_LEN, __mimo_tlk_bc_hd_parse},
      {"airkiss", WF_NW_CFG_AIRKISS, __mimo_ak_bc_hd_parse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    SetUp();
    // Summary records for two cycles on channel 11, which the lock below must report.
    const auto records = air_frames(c.method, Creds{"MimoNet", "mimopass1", "AYm"}, "--mimo --cycles 2 --channel 11");
    ASSERT_FALSE(records.empty());
    for (size_t i = 0; i < records.size(); ++i) {
      const Frame& r = records[i];
      ASSERT_EQ(r.size(), 13u);
      WfMimoRecord m;
      // The first byte of each 13-byte record is skipped; the rest is copied into the record
      // struct.
      std::memcpy(&m, r.data() + 1, sizeof m);
      c.feed(m.rssi, m.type, m.extra, m.len, m.channel);
      // The first eight records are the guides and are fed without decoys.
      if (i < 8) continue;  // the guides
      // Once locked, a record of another type class or far weaker is not used.
      c.feed(static_cast<int8_t>(m.rssi - 30), m.type, 0, static_cast<uint16_t>(m.len + 7), m.channel);
      c.feed(m.rssi, m.type + 1, 0, static_cast<uint16_t>(m.len + 3), m.channel);
    }
    const auto calls = finish_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, c.type);
    EXPECT_STREQ(calls[0].result.ssid, "MimoNet");
    EXPECT_STREQ(calls[0].result.passwd, "mimopass1");
    ASSERT_FALSE(g_locks.empty());
    // The lock reports the channel the records carried, 11.
    EXPECT_EQ(g_locks[0].channel, 11);
  }
}

}  // namespace
}  // namespace air_test
