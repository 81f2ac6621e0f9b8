// The gateway frame codec on its own: which received headers may be read, the
// frame signature against python3's HMAC, the authentication signature and the
// authorization text; the packager the streamer holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/command.h"
#include "tests/support/hex.h"
#include "tests/support/new_process.h"
#include "zubo_ipc_sdk/TStreamer/packager.h"
#include "zubo_ipc_sdk/TStreamer/stream_frame.h"

namespace {

// Each row encodes a header with a fixed IV, decodes it, and checks StreamCheckHeader's verdict.
// The rows sit on the edges of the accepted lengths: type 3 refuses 87 but takes 88, and type 4
// takes 36, refuses 35, 37 and 83, then takes 84 up to 4172. Types 2 and 5 and the all-ones value
// give the type error whatever their length.
TEST(StreamFrame, ReceivedHeaderVerdicts) {
  const struct {
    uint32_t type;
    uint32_t length;
    int verdict;
  } kRows[] = {
      {0, 0, 0},       {1, 4172, 0},    {0, 4173, STREAM_ERR_LENGTH},
      {3, 87, STREAM_ERR_LENGTH},       {3, 88, 0},      {3, 4172, 0},   {3, 4173, STREAM_ERR_LENGTH},
      {4, 35, STREAM_ERR_LENGTH},       {4, 36, 0},      {4, 37, STREAM_ERR_LENGTH},
      {4, 60, STREAM_ERR_LENGTH},       {4, 83, STREAM_ERR_LENGTH},      {4, 84, 0},
      {4, 4172, 0},    {4, 5000, STREAM_ERR_LENGTH},     {4, 0xFFFFFFFF, STREAM_ERR_LENGTH},
      {2, 100, STREAM_ERR_TYPE},        {5, 100, STREAM_ERR_TYPE},       {0xFFFFFFFF, 0, STREAM_ERR_TYPE},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(std::to_string(r.type) + "/" + std::to_string(r.length));
    uint8_t raw[STREAM_HEADER_LEN];
    const uint8_t iv[STREAM_IV_LEN] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    // The decode must give back type, length and IV unchanged, and version 1, which the caller
    // never passes.
    StreamEncodeHeader(raw, r.type, r.length, iv);
    const StreamFrameHeader h = StreamDecodeHeader(raw);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.type, r.type);
    EXPECT_EQ(h.length, r.length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.iv), 16), "0123456789abcdef");
    EXPECT_EQ(StreamCheckHeader(h), r.verdict);
  }
}

// Fields are written most significant byte first: 0x01020304 gives bytes 01 02 03 04, and the
// 64-bit value at offset 4 gives bytes 05 through 0c.
TEST(StreamFrame, BigEndianFields) {
  uint8_t b[12];
  StreamPutBe32(b, 0x01020304u);
  StreamPutBe64(b + 4, 0x05060708090a0b0cull);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 12), std::string("\1\2\3\4\5\6\7\10\11\12\13\14", 12));
  EXPECT_EQ(StreamGetBe32(b), 0x01020304u);
  EXPECT_EQ(StreamGetBe64(b + 4), 0x05060708090a0b0cull);
}

// HMAC-SHA256 of python3 over the same bytes.
std::string py_hmac_hex(const std::string& key, const std::string& data_hex) {
  // Key and hex data reach python inside single quotes, so neither may hold a quote. The digest
  // prints without a newline, so it compares directly with to_hex output.
  return zubo_test::command_output("/usr/bin/python3 -c \"import hmac,hashlib,sys;print(hmac.new(sys.argv[1].encode(),"
                                   "bytes.fromhex(sys.argv[2]),hashlib.sha256).hexdigest(),end='')\" '" +
                                   key + "' '" + data_hex + "'");
}

using zubo_test::to_hex;

// The signature covers the first `part` bytes and the final 16-byte block only. In the video row,
// 4096 ciphertext bytes follow the part, but just the last 16 are signed, and python's reference
// digest is built from the same two spans.
TEST(StreamFrame, SignatureOverThePartAndTheLastBlock) {
  const struct {
    uint32_t part;
    size_t cipher;
  } kRows[] = {{STREAM_CMD_PART, 16}, {STREAM_AUDIO_PART, 48}, {STREAM_VIDEO_PART, 4096}};
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.part);
    std::string frame(r.part + r.cipher, '\0');
    // Byte i is i*7+part truncated to a char, so every row signs different, non-constant bytes.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7 + r.part);
    const auto* f = reinterpret_cast<const uint8_t*>(frame.data());
    const uint8_t* last = f + frame.size() - 16;
    uint8_t sig[STREAM_SIG_LEN];
    StreamFrameSign("a1b2c3d4e5f6g7h8", f, r.part, last, sig);
    EXPECT_EQ(to_hex(sig, sizeof sig), py_hmac_hex("a1b2c3d4e5f6g7h8", to_hex(f, r.part) + to_hex(last, 16)));
    // A match gives 1, anything else 0. A key differing in its last character fails, and so does a
    // flipped top bit in the first or the 32nd signature byte.
    EXPECT_EQ(CheckRecvSignature("a1b2c3d4e5f6g7h8", f, r.part, last, sig), 1);
    EXPECT_EQ(CheckRecvSignature("a1b2c3d4e5f6g7h9", f, r.part, last, sig), 0);
    for (size_t at : {size_t{0}, size_t{31}}) {
      uint8_t bad[STREAM_SIG_LEN];
      memcpy(bad, sig, sizeof bad);
      bad[at] ^= 0x80;
      EXPECT_EQ(CheckRecvSignature("a1b2c3d4e5f6g7h8", f, r.part, last, bad), 0) << at;
    }
    // A byte of the signed part or of the last block matters; the rest of the
    // ciphertext does not (it is chained into the last block).
    std::string changed = frame;
    // Flips the last signed byte. `last` still points into the untouched frame, so only the signed
    // part differs.
    changed[r.part - 1] ^= 1;
    EXPECT_EQ(CheckRecvSignature("a1b2c3d4e5f6g7h8", reinterpret_cast<const uint8_t*>(changed.data()), r.part, last, sig),
              0);
  }
}

// The hex digest must equal python's over the same text. StreamSignatureEqual must refuse a
// 63-digit prefix, a 65-digit extension, a changed last digit and the empty string.
TEST(StreamFrame, AuthenticationSignature) {
  const std::string text = "user:sess:dev:random";
  char out[STREAM_SIGN_HEX_LEN + 1];
  CalculateSignature("pass-word", text.c_str(), text.size(), out);
  std::string data_hex;
  for (char c : text) data_hex += to_hex(reinterpret_cast<const uint8_t*>(&c), 1);
  EXPECT_EQ(std::string(out), py_hmac_hex("pass-word", data_hex));
  EXPECT_TRUE(StreamSignatureEqual(out, out));
  const struct {
    std::string got;
    bool equal;
  } kRows[] = {
      {std::string(out), true},
      {std::string(out).substr(0, 63), false},
      {std::string(out) + "0", false},
      {std::string(out).substr(0, 63) + (out[63] == '0' ? "1" : "0"), false},
      {"", false},
  };
  for (const auto& r : kRows) EXPECT_EQ(StreamSignatureEqual(out, r.got), r.equal) << r.got;
}

// The first value runs from the first '=' to the first ',' and the second from the next '=' to the
// end. So "a=b" and "c,d" survive whole, key names are not checked, and a missing '=' on either
// side refuses. A 250-character first value passes; 251 fails.
TEST(StreamFrame, AuthorizationText) {
  const struct {
    std::string text;
    bool ok;
    std::string first, second;
  } kRows[] = {
      {"signature=abc,random=def", true, "abc", "def"},
      {"signature=a=b,random=c,d", true, "a=b", "c,d"},
      {"s=,r=", true, "", ""},
      {"signature=abc", false, "", ""},
      {"signature=abc,random", false, "", ""},
      {"signature,random=def", false, "", ""},
      {"", false, "", ""},
      {"s=" + std::string(250, 'x') + ",r=y", true, std::string(250, 'x'), "y"},
      {"s=" + std::string(251, 'x') + ",r=y", false, "", ""},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.text);
    std::string first, second;
    EXPECT_EQ(StreamParseAuthInfo(r.text.c_str(), &first, &second), r.ok);
    if (r.ok) {
      EXPECT_EQ(first, r.first);
      EXPECT_EQ(second, r.second);
    }
  }
}

}  // namespace

namespace {

// Declared ahead so the test below can hand it to expect_in_new_process.
void one_instance_that_packs_nothing();

// The first call makes the instance: in a new process, since the process's
// streamer may have made it.
TEST(StreamPackager, OneInstanceThatPacksNothing) { zubo_test::expect_in_new_process(one_instance_that_packs_nothing); }

// A second call with other pointers returns the same object, keeping the first call's user1 and
// user2.
void one_instance_that_packs_nothing() {
  int a = 0, b = 0, c = 0;
  Packager* p = GetPackagerInstance(&a, &b);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetPackagerInstance(&c, nullptr), p);
  EXPECT_EQ(p->user1, &a);
  EXPECT_EQ(p->user2, &b);
  uint8_t out[8];
  int out_len = 0;
  // With nothing set up to pack, Pack returns -3 for a one-byte input.
  EXPECT_EQ(p->Pack(p, "x", 1, out, &out_len), -3);
}

}  // namespace
