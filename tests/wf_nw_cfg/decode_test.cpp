// Each method decodes what a phone sends, as tools/air makes it, through the
// framework: the record handed over byte for byte, one finish of the method's type.
#include <algorithm>
#include <string>

#include "tests/wf_nw_cfg/air_fixture.h"

namespace air_test {
namespace {

struct Method {
  const char* name;
  int type;
  size_t passwd_max;  // the longest password the method carries
  bool token;         // the method carries a token
};

const Method kMethods[] = {
    {"ez", WF_NW_CFG_EZ, 47, true},
    {"bclen", WF_NW_CFG_BC_LEN, 64, true},
    {"airkiss", WF_NW_CFG_AIRKISS, 64, false},
};

struct CredCase {
  const char* name;
  Creds creds;
  bool longest_passwd;  // replaced by the method's longest password
};

void PrintTo(const Method& m, std::ostream* os) { *os << m.name; }
void PrintTo(const CredCase& c, std::ostream* os) { *os << c.name; }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const CredCase kCreds[] = {
    {"Plain", {"HomeNet", "secret123", "AYAbCd1234k9Z2"}, false},
    {"EmptyPassword", {"OpenCafe", "", "AYAbCd1234k9Z2"}, false},
    {"OneByteSsid", {"x", "pw12345678", "AY12"}, false},
    {"Ssid32", {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "p", "EUtok"}, false},
    {"Utf8Ssid32", {repeat("\xC3\x9C", 16), "p\xC3\xA4sswort", "AYtok"}, false},
    {"LongestPassword", {"HomeNet", "", "AYAbCd1234k9Z2"}, true},
    {"QuoteBackslashNewline", {"a\"b\\c\nd", "p\"w\\d\n!'", "AYq"}, false},
    {"Token16", {"Net", "12345678", "AYAbCd1234k9Z2xy"}, false},
};

// The record a decoder must hand over for these credentials.
WfNwCfgResult expected(const Method& m, const Creds& c) {
  WfNwCfgResult r{};
  std::memcpy(r.ssid, c.ssid.data(), c.ssid.size());
  r.s_len = static_cast<uint8_t>(c.ssid.size());
  std::memcpy(r.passwd, c.passwd.data(), c.passwd.size());
  r.p_len = static_cast<uint8_t>(c.passwd.size());
  if (m.token) {
    std::memcpy(r.token, c.token.data(), c.token.size());
    r.t_len = static_cast<uint8_t>(c.token.size());
  }
  return r;
}

std::string describe(const WfNwCfgResult& r) {
  return "ssid=" + std::string(r.ssid, r.s_len) + " passwd len " + std::to_string(r.p_len) +
         " token=" + std::string(r.token, r.t_len);
}

Creds for_method(const Method& m, const CredCase& c) {
  Creds creds = c.creds;
  if (c.longest_passwd) {
    creds.passwd.clear();
    for (size_t i = 0; i < m.passwd_max; ++i) creds.passwd += static_cast<char>('!' + (i * 7) % 94);
  }
  return creds;
}

class DecodeTest : public AirTest, public ::testing::WithParamInterface<std::tuple<Method, CredCase>> {};

TEST_P(DecodeTest, HandsOverTheSentCredentialsOnce) {
  const auto& [m, c] = GetParam();
  const Creds creds = for_method(m, c);
  const auto frames = air_frames(m.name, creds, "--cycles 3");
  ASSERT_FALSE(frames.empty());
  wf_nw_wifi_switch_signal_channel_time_set(60000);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  hear(frames);
  ASSERT_TRUE(queue_drained());
  ASSERT_TRUE(zubo_test::wait_for([] { return !finish_calls().empty(); }, 5000));
  // Every frame of three cycles went through: later ones bring no second finish.
  const auto calls = finish_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].type, m.type);
  const WfNwCfgResult want = expected(m, creds);
  EXPECT_EQ(std::memcmp(&calls[0].result, &want, sizeof want), 0)
      << describe(calls[0].result) << " != " << describe(want);
  if (m.type == WF_NW_CFG_AIRKISS) {
    EXPECT_EQ(ak_bc_get_random(), 0x5A);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeTest,
                         ::testing::Combine(::testing::ValuesIn(kMethods), ::testing::ValuesIn(kCreds)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A busy network: three other stations on the phone's BSS (broadcasts,
// multicast, mDNS), a second phone on another method starting later, 10%
// loss, retransmissions, both directions, WPA2 overhead.
class NoiseTest : public AirTest, public ::testing::WithParamInterface<Method> {};

TEST_P(NoiseTest, DecodesThePhoneItLockedOn) {
  const Method& m = GetParam();
  const Creds ours{"HomeNet", "secret123", "AYAbCd1234k9Z2"};
  const Creds other{"Elsewhere", "otherpass", "EUzzzz"};
  const char* other_method = m.type == WF_NW_CFG_EZ ? "airkiss" : "ez";
  auto frames = air_frames(m.name, ours, "--cycles 8 --noise 0.5 --loss 0.1 --retries 0.1 --both-directions --ccmp");
  const auto second = air_frames(other_method, other, "--cycles 8 --phone 02:aa:bb:cc:dd:02 --seed 7");
  // Our phone's first frames come first; then both phones interleave.
  std::vector<Frame> merged(frames.begin(), frames.begin() + 40);
  for (size_t i = 40, j = 0; i < frames.size() || j < second.size();) {
    if (i < frames.size()) merged.push_back(frames[i++]);
    if (j < second.size()) merged.push_back(second[j++]);
  }
  wf_nw_wifi_switch_signal_channel_time_set(60000);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  hear(merged);
  ASSERT_TRUE(zubo_test::wait_for([] { return !finish_calls().empty(); }, 10000));
  ASSERT_TRUE(queue_drained());
  const auto calls = finish_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].type, m.type);
  const WfNwCfgResult want = expected(m, ours);
  EXPECT_EQ(std::memcmp(&calls[0].result, &want, sizeof want), 0)
      << describe(calls[0].result) << " != " << describe(want);
}

INSTANTIATE_TEST_SUITE_P(Methods, NoiseTest, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace air_test
