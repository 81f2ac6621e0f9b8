#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/base_crypto/hex.h"
#include "zubo_base/crc32.h"
#include "zubo_base/crc8.h"
#include "zubo_base/uni_base64.h"

namespace {

// RFC 4648 section 10.
const struct {
  const char* plain;
  const char* text;
} kBase64Vectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const auto& v : kBase64Vectors) {
    const int n = static_cast<int>(std::strlen(v.plain));
    char text[16];
    EXPECT_STREQ(uni_base64_encode(reinterpret_cast<const uint8_t*>(v.plain), text, n), v.text);
    uint8_t out[8];
    ASSERT_EQ(uni_base64_decode(v.text, out, n), n) << v.text;  // exactly the room it needs
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), v.plain);
  }
}

TEST(Base64, EncodeOfNothingIsEmpty) {
  char text[4] = "xyz";
  EXPECT_STREQ(uni_base64_encode(nullptr, text, 0), "");
  EXPECT_STREQ(uni_base64_encode(nullptr, text, -3), "");
}

TEST(Base64, AllByteValuesRoundTrip) {
  uint8_t data[256];
  for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(255 - i);
  char text[4 * 86 + 1];
  uni_base64_encode(data, text, 256);
  EXPECT_EQ(std::strlen(text), 4u * 86);
  uint8_t back[258];
  ASSERT_EQ(uni_base64_decode(text, back, sizeof back), 256);
  EXPECT_EQ(std::memcmp(back, data, 256), 0);
  // Decoding in place, over the text itself, gives the same bytes.
  ASSERT_EQ(uni_base64_decode(text, reinterpret_cast<uint8_t*>(text), sizeof text), 256);
  EXPECT_EQ(std::memcmp(text, data, 256), 0);
}

TEST(Base64, MalformedTextIsRefusedAndNothingWritten) {
  const char* bad[] = {
      "Zg=",       // length not a multiple of four
      "Zm9vY",     // same
      "Zg==Zg==",  // padding before the last group
      "Z===",      // three pad characters
      "====",      // nothing but padding
      "Zm=v",      // pad in the third place only
      "Zm9v!A==",  // character outside the alphabet
      " Zm9",      // white space is not skipped
      "Zm9v\n",    // nor a line break
      "Zm9-",      // URL-safe alphabet is not this one
  };
  for (const char* text : bad) {
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(uni_base64_decode(text, out, sizeof out), UNI_BASE64_BAD_TEXT) << text;
    EXPECT_EQ(out[0], 0xEE) << text;
  }
}

TEST(Base64, DecodeIsBoundedByTheOutputSize) {
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(uni_base64_decode("Zm9vYmFy", out, 5), UNI_BASE64_NO_ROOM);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(uni_base64_decode("Zm9vYmE=", out, 5), 5);  // the padding is not counted as room
  EXPECT_EQ(uni_base64_decode("", out, 0), 0);
}

TEST(Crc, CheckValuesAndEmptyInput) {
  const auto check = bytes("123456789");
  EXPECT_EQ(crc32_checksum(check.data(), 9), 0xCBF43926u);    // CRC-32/ISO-HDLC
  EXPECT_EQ(crc8_checksum(check.data(), 9), 0xA1);            // CRC-8/MAXIM-DOW
  EXPECT_EQ(crc32_checksum(nullptr, 0), 0u);
  EXPECT_EQ(crc8_checksum(nullptr, 0), 0);
  EXPECT_EQ(crc32_update(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Crc, Crc32InPiecesEqualsOneCall) {
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  uint32_t crc = crc32_init();
  crc = crc32_update(crc, data.data(), 1000);
  crc = crc32_update(crc, data.data() + 1000, 2000);
  EXPECT_EQ(crc32_final(crc), crc32_checksum(data.data(), 3000));
  EXPECT_EQ(crc32_final(crc), 0x57081DF1u);  // zlib's crc32 of the same bytes
}

}  // namespace
