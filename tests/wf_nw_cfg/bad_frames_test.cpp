// Malformed frames and content that no decoder may take: nothing is handed
// over, nothing is read out of bounds, and good frames that follow still decode
// (after the rescan of the progress timeout when the bad stream won a lock).
#include <functional>

#include "tests/wf_nw_cfg/air_fixture.h"
#include "zubo_base/crc8.h"

namespace air_test {
namespace {

// Every good stream carries kGood, and the finish is checked against it; the bad streams carry
// kOther or broken content, so any handed-over bad data would show as an extra or different
// finish.
const Creds kGood{"HomeNet", "secret123", "AYAbCd1234k9Z2"};
const Creds kOther{"OtherNet", "otherpass", "EUzz"};

// Each int keeps only its low byte, so literals such as 0xFF and 255 give the same byte.
Frame bytes(std::initializer_list<int> list) {
  Frame f;
  for (const int b : list) f.push_back(static_cast<uint8_t>(b));
  return f;
}

// Builds a beacon: frame control 0x80, a broadcast destination at bytes 4 to 9, and zeros up to
// byte 36 (24-byte MAC header plus 12 bytes of fixed fields), so the given elements start at
// offset 36.
Frame beacon_with(const Frame& elements) {
  Frame f(36, 0);
  f[0] = 0x80;
  for (int i = 4; i < 10; ++i) f[static_cast<size_t>(i)] = 0xFF;
  f.insert(f.end(), elements.begin(), elements.end());
  return f;
}

// A 13-byte record with the length stored low byte first at offsets 9 and 10 and the channel at
// offset 11; mimo(61, 0) puts 61, 0, 0 there.
Frame mimo(uint16_t len, uint8_t channel) {
  Frame f = {0xFF, 0xD8, 0, 0, 0, 3, 0, 0, 0, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), channel, 0};
  return f;
}

// Joins the units as decimal text, {1, 3, 16} giving "1,3,16", the form that --raw takes.
std::string values(const std::vector<int>& v) {
  std::string out;
  for (const int x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
  return out;
}

// Broadcast-length units of the good credentials up to their data CRC, then
// one valid group with a number beyond the last.
std::string bclen_group_beyond_last() {
  // t is 2 + 9 + 14 + 7 = 32 for kGood, so the length units are 0x12 and 0x20, and its CRC follows
  // as two nibbles tagged 0x30 and 0x40. The added group is a 0x80 unit carrying the low 7 bits of
  // the CRC over g, the group number 10 (g[0]), then the four data bytes as 0x100 units.
  const int t = 2 + static_cast<int>(kGood.passwd.size() + kGood.token.size() + kGood.ssid.size());
  const uint8_t tb = static_cast<uint8_t>(t);
  const int c = crc8_checksum(&tb, 1);
  std::vector<int> v = {1, 3, 6, 10, 1, 3, 6, 10, 0x10 | t >> 4, 0x20 | (t & 15), 0x30 | c >> 4, 0x40 | (c & 15)};
  const uint8_t g[5] = {10, 'z', 'z', 'z', 'z'};
  v.push_back(0x80 | (crc8_checksum(g, 5) & 0x7F));
  v.push_back(0x80 | 10);
  for (int i = 1; i < 5; ++i) v.push_back(0x100 | g[i]);
  return values(v);
}

// AirKiss units of the good credentials' magic code (twice), then one valid
// group with a number beyond the last.
std::string airkiss_group_beyond_last() {
  // t is 1 + 9 + 7 = 17 here, giving the units 1 and 0x11; x is the CRC of the SSID, split the
  // same way under the tags 0x20 and 0x30.
  const int t = 1 + static_cast<int>(kGood.passwd.size() + kGood.ssid.size());
  const int x =
      crc8_checksum(reinterpret_cast<const uint8_t*>(kGood.ssid.data()), static_cast<uint16_t>(kGood.ssid.size()));
  std::vector<int> v = {1, 2, 3, 4, 1, 2, 3, 4};
  for (int i = 0; i < 2; ++i) {
    const std::vector<int> magic = {t >> 4, 0x10 | (t & 15), 0x20 | x >> 4, 0x30 | (x & 15)};
    v.insert(v.end(), magic.begin(), magic.end());
  }
  const uint8_t g[5] = {10, 'z', 'z', 'z', 'z'};
  v.push_back(0x80 | (crc8_checksum(g, 5) & 0x7F));
  v.push_back(0x80 | 10);
  for (int i = 1; i < 5; ++i) v.push_back(0x100 | g[i]);
  return values(v);
}

struct BadCase {
  const char* name;
  std::function<std::vector<Frame>()> bad;
  bool rescan;       // the bad stream holds a lock until the progress timeout
  const char* good;  // method of the good stream that follows
};

// Lets gtest print a parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Every bad stream from tools/air is sent over two cycles.
std::vector<Frame> from_air(const char* method, const Creds& c, const std::string& opts) {
  return air_frames(method, c, "--cycles 2 " + opts);
}

const BadCase kCases[] = {
    // Frames.
    {"DataUnder24Bytes",
     [] {
       // Frames of 1, 10 and 23 bytes, all shorter than the 24-byte data frame header.
       return std::vector<Frame>{bytes({0x08}), bytes({0x08, 0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                                 Frame(23, 0x08)};
     },
     false, "airkiss"},
    {"BeaconSsid255",
     [] {
       // An SSID element claims 255 bytes, but only two follow.
       return std::vector<Frame>{beacon_with(bytes({0, 255, 'a', 'b'}))};
     },
     false, "bclen"},
    {"BeaconSsidOver32",
     [] {
       // The SSID element holds 33 bytes in full and is followed by valid rate and channel
       // elements, so only the SSID length is out of bounds.
       Frame e = bytes({0, 33});
       e.resize(35, 'a');
       Frame r = bytes({1, 1, 0x82, 3, 1, 6});
       e.insert(e.end(), r.begin(), r.end());
       return std::vector<Frame>{beacon_with(e)};
     },
     false, "bclen"},
    {"BeaconElementPastEnd",
     [] {
       // In the first beacon the rates element claims 8 bytes but has one; in the second the
       // channel element claims one byte that is missing.
       return std::vector<Frame>{beacon_with(bytes({0, 2, 'a', 'b', 1, 8, 0x82})),
                                 beacon_with(bytes({0, 1, 'a', 1, 1, 0x82, 3, 1}))};
     },
     false, "ez"},
    {"BeaconChannelEmpty",
     [] {
       return std::vector<Frame>{beacon_with(bytes({0, 1, 'a', 1, 1, 0x82, 3, 0}))};
     },
     false, "ez"},
    {"ShortMimoRecords",
     [] {
       // Records of 1, 6 and 12 bytes, each shorter than the 13 bytes that mimo builds.
       return std::vector<Frame>{bytes({0xFF}), bytes({0xFF, 1, 2, 3, 4, 5}), Frame(12, 0xFF)};
     },
     false, "airkiss"},
    {"MimoChannelsOutOfRange",
     [] {
       return std::vector<Frame>{mimo(61, 0), mimo(62, 15), mimo(63, 0), mimo(64, 99)};
     },
     false, "bclen"},
    {"ToDsAndFromDs",
     [] {
       // Sets both the To DS and From DS bits in the second frame control byte of every frame.
       std::vector<Frame> f = from_air("bclen", kOther, "");
       for (Frame& x : f) x[1] |= 0x03;
       return f;
     },
     false, "bclen"},
    // Broadcast-length content.
    {"BclenTotal200", [] { return from_air("bclen", kOther, "--data-hex " + std::string(400, 'a')); }, true, "bclen"},
    {"BclenPasswordLength65",
     [] {
       return from_air("bclen", Creds{"OtherNet", std::string(65, 'p'), ""}, "");
     },
     true, "bclen"},
    {"BclenLengthsBeyondTotal",
     [] {
       // The second length field, 15, runs past the three bytes that remain.
       return from_air("bclen", kOther,
                       "--data-hex 09616161616161616161"
                       "0f616263");
     },
     true, "bclen"},
    {"BclenGroupBeyondLast", [] { return from_air("bclen", kGood, "--raw " + bclen_group_beyond_last()); }, false,
     "bclen"},
    // AirKiss content.
    {"AirkissPrefixNotBelowTotal", [] { return from_air("airkiss", kOther, "--prefix-len 18"); }, true, "airkiss"},
    {"AirkissSsid40",
     [] {
       return from_air("airkiss", Creds{std::string(40, 's'), "otherpass", ""}, "");
     },
     true, "airkiss"},
    {"AirkissPrefix65",
     [] {
       return from_air("airkiss", Creds{"OtherNet", std::string(65, 'p'), ""}, "");
     },
     true, "airkiss"},
    {"AirkissGroupBeyondLast", [] { return from_air("airkiss", kGood, "--raw " + airkiss_group_beyond_last()); }, false,
     "airkiss"},
    // EZ content.
    {"EzLength255",
     [] { return from_air("ez", kOther, "--raw 120.66.90,121.84.83,122.49.48,64.255.255,0.255.255,32.255.255"); }, true,
     "ez"},
    {"EzLengthPairDiffers",
     [] { return from_air("ez", kOther, "--raw 120.66.90,121.84.83,122.49.48,64.7.8,0.16.17,32.3.4"); }, true, "ez"},
    {"EzPasswordNotWholeBlocks",
     [] { return from_air("ez", kOther, "--raw 120.66.90,121.84.83,122.49.48,0.15.15,0.49.49"); }, true, "ez"},
    {"EzGroupBeyondLast", [] { return from_air("ez", kGood, "--raw 120.66.90,121.84.83,122.49.48,74.1.1,95.1.1"); },
     false, "ez"},
};

class BadFramesTest : public AirTest, public ::testing::WithParamInterface<BadCase> {};

// For the rescan cases, a second call to the scan hook shows that the progress timeout of 300 ms
// has ended the bad stream's lock. Only then is the good stream queued, with its own phone
// address.
TEST_P(BadFramesTest, NothingHandedOverAndGoodFramesStillDecode) {
  const BadCase& c = GetParam();
  wf_nw_cfg_set_progress_timeout(300);
  wf_nw_wifi_switch_signal_channel_time_set(60000);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  const auto bad = c.bad();
  ASSERT_FALSE(bad.empty());
  hear(bad);
  // A drained queue only means the capture thread has delivered every bad frame, so an empty
  // finish list here already covers all of them.
  ASSERT_TRUE(queue_drained());
  EXPECT_TRUE(finish_calls().empty());
  if (c.rescan) {
    ASSERT_TRUE(zubo_test::wait_for([] { return radio().scans >= 2; }, 10000));
    hear(air_frames(c.good, kGood, "--cycles 2 --phone 02:aa:bb:cc:dd:09"));
  } else {
    hear(air_frames(c.good, kGood, "--cycles 2"));
  }
  ASSERT_TRUE(zubo_test::wait_for([] { return !finish_calls().empty(); }, 10000));
  const auto calls = finish_calls();
  // Exactly one finish, and it carries kGood, so the bad stream handed nothing over and did not
  // block the good one.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::string(calls[0].result.ssid, calls[0].result.s_len), kGood.ssid);
  EXPECT_EQ(std::string(calls[0].result.passwd, calls[0].result.p_len), kGood.passwd);
}

// Each instance is named after its case, such as
// Table/BadFramesTest.NothingHandedOverAndGoodFramesStillDecode/EzLength255.
INSTANTIATE_TEST_SUITE_P(Table, BadFramesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace air_test
