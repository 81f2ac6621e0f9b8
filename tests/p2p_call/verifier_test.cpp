// The independent checker of tools/phone refuses what a faulty library would put
// on the wire: datagrams sealed here with OpenSSL and signalling texts, each case
// with one fault.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/hex.h"
#include "tests/support/tree_paths.h"

namespace {

// The checker script, run under python3 by both test suites.
const std::string kVerify = std::string(ZUBO_SOURCE_DIR) + "/tools/phone/rtc_verify.py";
// The hex string and the byte array must hold the same key. The verifier gets the hex form, and
// the datagrams are sealed with the array.
const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::array<uint8_t, 16> kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

using zubo_test::to_hex;

// Appends v low byte first; for example, 0x01020304 becomes 04 03 02 01.
void put32le(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One KCP data segment: its piece is IV + AES-128-CBC of data + padding; `pad`
// replaces the PKCS#7 padding when given.
struct Segment {
  uint32_t conv = 1;
  // Only a segment with cmd 81 gets an encrypted piece in datagram(); any other cmd, such as 82 in
  // ack_without_data, goes out with an empty body.
  uint8_t cmd = 81;
  uint32_t sn = 0;
  size_t data_len = 1300;
  // The IV is derived from this seed, so two segments with the same seed share an IV, which is how
  // iv_reused is built.
  uint8_t iv_seed = 1;
  int pad = -1;           // the value of every padding byte, -1: PKCS#7
  bool iv_only = false;   // the piece is the IV alone
  int extra_len = 0;      // added to the header's length field
};

// For byte i, the IV is iv_seed*31 + i (mod 256) and the plaintext is i*7 + sn, so different sn
// values give different data. pad_len is always 1 to 16: 1300 % 16 = 4 gives 12 bytes of padding
// and a 1312-byte body, while 1296 gives a full 16-byte block.
std::vector<uint8_t> piece_of(const Segment& s) {
  std::vector<uint8_t> iv(16);
  for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(s.iv_seed * 31 + i);
  if (s.iv_only) return iv;
  std::vector<uint8_t> plain(s.data_len);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + s.sn);
  const size_t pad_len = 16 - plain.size() % 16;
  plain.insert(plain.end(), pad_len, static_cast<uint8_t>(s.pad >= 0 ? s.pad : static_cast<int>(pad_len)));
  std::vector<uint8_t> out = iv;
  out.resize(16 + plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), iv.data());
  // OpenSSL padding is off because the padding was added by hand above, which lets a case use a
  // wrong pad value. The body is whole blocks, so EncryptUpdate writes all of it and no Final call
  // is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data() + 16, &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A datagram of the segments with its HMAC-SHA1 tag (one bit flipped when asked).
std::string datagram(const std::vector<Segment>& segs, bool bad_tag = false) {
  // Each segment gets a 24-byte header: conv(4), cmd, frg, wnd(2, little-endian 128), ts(4),
  // sn(4), una(4), len(4), then its piece. The HMAC-SHA1 over all segments is appended as the last
  // 20 bytes.
  std::vector<uint8_t> d;
  for (const Segment& s : segs) {
    const std::vector<uint8_t> piece = s.cmd == 81 ? piece_of(s) : std::vector<uint8_t>{};
    put32le(&d, s.conv);
    d.push_back(s.cmd);
    d.push_back(0);  // frg
    d.push_back(128);
    d.push_back(0);  // wnd
    put32le(&d, 1000);  // ts
    put32le(&d, s.sn);
    put32le(&d, 0);  // una
    // The length field is the piece size plus extra_len, so a positive extra_len claims bytes past
    // the segment's end.
    put32le(&d, static_cast<uint32_t>(piece.size() + s.extra_len));
    d.insert(d.end(), piece.begin(), piece.end());
  }
  uint8_t tag[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), kKey.data(), static_cast<int>(kKey.size()), d.data(), d.size(), tag, &len);
  // Flips the low bit of the first tag byte only when bad_tag is set, after the correct tag has
  // been computed.
  tag[0] ^= bad_tag ? 1 : 0;
  d.insert(d.end(), tag, tag + len);
  return to_hex(d);
}

// make builds the list of hex datagrams passed to the verifier. error is a substring the
// verifier's output must contain.
struct DatagramCase {
  const char* name;
  std::function<std::vector<std::string>()> make;
  const char* error;  // "" for a clean run
};

void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.name; }

class Datagrams : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(Datagrams, VerdictNamesTheFault) {
  const DatagramCase& c = GetParam();
  // --channels 4 bounds the accepted conversation ids, which is why conversation 9 is refused.
  std::vector<std::string> argv = {"/usr/bin/python3", kVerify, "datagrams", "--key", kKeyHex, "--channels", "4"};
  for (const std::string& d : c.make()) argv.push_back(d);
  std::string out;
  const int status = mqtt_test::run_captured(argv, &out);
  // A clean case needs exit status 0 and a "bad": 0 count. A fault case needs a nonzero status and
  // the named fault in the output.
  if (*c.error == '\0') {
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(R"("bad": 0)"), std::string::npos) << out;
  } else {
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Datagrams,
    ::testing::Values(
        DatagramCase{"clean", [] { return std::vector<std::string>{datagram({Segment{}}), datagram({{.sn = 1, .iv_seed = 2}})}; }, ""},
        DatagramCase{"ack_without_data", [] { return std::vector<std::string>{datagram({{.cmd = 82}, {.cmd = 82, .sn = 1}})}; }, ""},
        DatagramCase{"wrong_tag", [] { return std::vector<std::string>{datagram({Segment{}}, true)}; }, "HMAC-SHA1 tag"},
        DatagramCase{"bad_padding", [] { return std::vector<std::string>{datagram({{.data_len = 1296, .pad = 0}})}; },
                     "PKCS#7 padding"},
        DatagramCase{"padding_too_long", [] { return std::vector<std::string>{datagram({{.data_len = 1296, .pad = 17}})}; },
                     "PKCS#7 padding"},
        DatagramCase{"iv_only_piece", [] { return std::vector<std::string>{datagram({{.iv_only = true}})}; },
                     "piece of 16 bytes"},
        DatagramCase{"iv_reused", [] { return std::vector<std::string>{datagram({Segment{}}), datagram({{.sn = 1}})}; },
                     "IV repeated"},
        DatagramCase{"foreign_conversation", [] { return std::vector<std::string>{datagram({{.conv = 9}})}; },
                     "conversation 9"},
        DatagramCase{"oversize_piece", [] { return std::vector<std::string>{datagram({{.data_len = 1316}})}; },
                     "piece of 1316 data bytes"},
        DatagramCase{"length_beyond", [] { return std::vector<std::string>{datagram({{.extra_len = 16}})}; },
                     "beyond the datagram"},
        DatagramCase{"resent_with_other_data",
                     [] { return std::vector<std::string>{datagram({Segment{}}), datagram({{.data_len = 1200, .iv_seed = 3}})}; },
                     "resent with other data"},
        DatagramCase{"too_short", [] { return std::vector<std::string>{"00112233445566778899"}; }, "datagram of 10 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- signalling ----

const std::string kSdp =
    R"(v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 zubo 6001\r\nc=IN IP4 0.0.0.0\r\n)"
    R"(a=ice-ufrag:UFRG\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=aes-key:KEY\r\na=mid:zubo0\r\na=rtpmap:6001 AES/KCP N\r\n)";

// The header members always come out in this fixed order; header_out_of_order builds one in
// another order by hand. path defaults to "mqtt", and lan_path_on_the_broker overrides it.
std::string header(const std::string& from, const std::string& to, const std::string& type,
                   const std::string& path = "mqtt") {
  return R"({"from":")" + from + R"(","to":")" + to + R"(","sub_dev_id":"","sessionid":"s1","moto_id":"","type":")" +
         type + R"(","trace_id":"t","path":")" + path + R"("})";
}

// The \r\n pairs in kSdp are literal backslash sequences, so the search for " N\\r" matches the
// rtpmap line's " N" and replaces those two characters. "KEY" is replaced with the given aes-key.
std::string sdp(const std::string& key, const std::string& value) {
  std::string s = kSdp;
  s.replace(s.find("KEY"), 3, key);
  s.replace(s.find(" N\\r"), 2, " " + value);
  return s;
}

// An incoming offer from phone1 to dev1. The default tokens member is an empty token array, and
// passing "" drops the member entirely.
std::string offer(const std::string& key = kKeyHex, const std::string& tokens = R"(,"token":[])") {
  return R"(in {"header":)" + header("phone1", "dev1", "offer") + R"(,"msg":{"sdp":")" + sdp(key, "4") + "\"" + tokens +
         "}}";
}

// The device's outgoing answer. Passing another key is what makes answer_with_another_key differ
// from the offer.
std::string answer(const std::string& key = kKeyHex) {
  return R"(out {"header":)" + header("dev1", "phone1", "answer") + R"(,"msg":{"sdp":")" + sdp(key, "3") +
         R"(","token":[]}})";
}

std::string message(const std::string& dir, const std::string& head, const std::string& msg) {
  return dir + R"( {"header":)" + head + R"(,"msg":)" + msg + "}";
}

struct SignalCase {
  const char* name;
  std::vector<std::string> lines;
  const char* error;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Signals : public ::testing::TestWithParam<SignalCase> {};

// The lines are written to a file and fed to the verifier on stdin through sh, with dev1 as the
// device, so report and command topics are judged against that name.
TEST_P(Signals, VerdictNamesTheFault) {
  const SignalCase& c = GetParam();
  const std::string in_file = mqtt_test::temp_dir() + "/signals.txt";
  {
    FILE* f = fopen(in_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const std::string& l : c.lines) fprintf(f, "%s\n", l.c_str());
    fclose(f);
  }
  std::string out;
  const int status = mqtt_test::run_captured(
      {"/bin/sh", "-c", "/usr/bin/python3 '" + kVerify + "' signals --device dev1 < '" + in_file + "'"}, &out);
  if (*c.error == '\0') {
    EXPECT_EQ(status, 0) << out;
    // A clean run may print an errors list, but it must be empty, so only the opening of a
    // non-empty string array is searched for.
    EXPECT_EQ(out.find(R"("errors": [")"), std::string::npos) << out;
  } else {
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
  }
}

// A host candidate over UDP; tcp_candidate uses the same line with TCP to trigger the
// candidate-line fault.
const std::string kCandidate = R"({"candidate":"a=candidate:123 1 UDP 2130706431 10.9.0.1 40000 typ host\r\n"})";

INSTANTIATE_TEST_SUITE_P(
    Faults, Signals,
    ::testing::Values(
        SignalCase{"clean_call",
                   {offer(), answer(), message("out", header("dev1", "phone1", "candidate"), kCandidate),
                    message("out", header("dev1", "phone1", "candidate"), R"({"candidate":""})"),
                    message("in", header("phone1", "dev1", "disconnect"), R"({"close_reason_local":0,"close_reason":10})")},
                   ""},
        SignalCase{"header_out_of_order",
                   {message("in", R"({"from":"phone1","to":"dev1","type":"candidate","sessionid":"s1","path":"mqtt"})",
                            R"({"candidate":""})")},
                   "header order"},
        SignalCase{"lan_path_on_the_broker",
                   {message("in", header("phone1", "dev1", "candidate", "lan"), R"({"candidate":""})")},
                   "path lan on the broker"},
        SignalCase{"answer_with_another_key", {offer(), answer("ffeeddccbbaa99887766554433221100")},
                   "answer aes-key differs"},
        SignalCase{"answer_without_offer", {answer()}, "answer without an offer seen"},
        SignalCase{"short_aes_key", {offer("0011")}, "aes-key is not 32 hex digits"},
        SignalCase{"offer_without_token", {offer(kKeyHex, "")}, "offer without any token"},
        SignalCase{"tcp_candidate",
                   {message("out", header("dev1", "phone1", "candidate"),
                            R"({"candidate":"a=candidate:1 1 TCP 2130706431 10.9.0.1 40000 typ host\r\n"})")},
                   "candidate line"},
        SignalCase{"disconnect_extra_member",
                   {message("out", header("dev1", "phone1", "disconnect"),
                            R"({"close_reason_local":0,"close_reason":5,"why":"x"})")},
                   "disconnect members"},
        SignalCase{"report_topic_foreign_sender",
                   {message("out", header("dev2", "phone1", "candidate"), R"({"candidate":""})")},
                   "report topic message not from the device"},
        SignalCase{"command_topic_foreign_receiver",
                   {message("in", header("phone1", "dev2", "candidate"), R"({"candidate":""})")},
                   "command topic message not to the device"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
