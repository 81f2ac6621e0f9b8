// The typed serializer: every field type written and read back, at and past its limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_iot_sdk/ws_db_serial.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the n lowest bytes of v in little-endian order, taking negatives through their two's
// complement. For example, le(-128, 1) gives {0x80} and le(65535, 2) gives {0xFF, 0xFF}.
Bytes le(int64_t v, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return b;
}

// Returns n zero bytes with s copied to the front. For example, text_field("abcd", 5) gives 'a'
// 'b' 'c' 'd' 0. If s fills all n bytes, no terminator is left; s must not be longer than n.
Bytes text_field(const std::string& s, size_t n) {
  Bytes b(n, 0);
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// Serializes the table and expects return code 0. Checking strlen(out) == len proves the text ends
// in a NUL exactly at len and holds no earlier NUL. The buffer is released with the pool's Free
// before the copy is returned.
std::string serialize(const DbFieldDesc* tbl, int n) {
  char* out = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(__zb_serialize(tbl, n, &out, &len), 0);
  std::string text(out, len);
  EXPECT_EQ(std::strlen(out), len);
  Free(out);
  return text;
}

// One member "v" of a type: the stored text, the result of reading it, and the
// field's bytes afterwards (unchanged 0xAA filler when the read fails).
struct ReadCase {
  // Only the type, size and name "v" make up the descriptor; field and size_after are compared
  // only when rc is 0.
  DbFieldType type;
  uint32_t size;
  const char* json;
  // Return codes seen below: 0 on success; -1 for out-of-range or fractional numbers, text or
  // bytes that do not fit, and bad base64; -803 for a JSON value of the wrong kind; -802 for input
  // that is not a well-formed object.
  int rc;
  Bytes field;
  uint32_t size_after;  // descriptor size after the read
};

// The three bytes that the base64 text "AQID" stands for in the cases below.
const Bytes k3{1, 2, 3};

// A text field of size 5 takes at most 4 characters, leaving room for the terminator. Bytes
// shorter than the field set the descriptor size to the decoded length and leave the rest as
// filler. A null for bytes sets the size to 0 and writes nothing, while a null for text clears the
// field.
TEST(Serializer, ReadsEachTypeAtAndPastItsLimits) {
  const ReadCase cases[] = {
        ReadCase{DB_INT8, 1, R"({"v":-128})", 0, le(-128, 1), 1}, ReadCase{DB_INT8, 1, R"({"v":127})", 0, le(127, 1), 1},
        ReadCase{DB_INT8, 1, R"({"v":128})", -1, {}, 0}, ReadCase{DB_INT8, 1, R"({"v":-129})", -1, {}, 0},
        ReadCase{DB_UINT8, 1, R"({"v":255})", 0, le(255, 1), 1}, ReadCase{DB_UINT8, 1, R"({"v":256})", -1, {}, 0},
        ReadCase{DB_UINT8, 1, R"({"v":-1})", -1, {}, 0}, ReadCase{DB_UINT8, 1, R"({"v":1.5})", -1, {}, 0},
        ReadCase{DB_INT16, 2, R"({"v":-32768})", 0, le(-32768, 2), 2},
        ReadCase{DB_INT16, 2, R"({"v":32767})", 0, le(32767, 2), 2}, ReadCase{DB_INT16, 2, R"({"v":32768})", -1, {}, 0},
        ReadCase{DB_INT16, 2, R"({"v":-32769})", -1, {}, 0}, ReadCase{DB_UINT16, 2, R"({"v":65535})", 0, le(65535, 2), 2},
        ReadCase{DB_UINT16, 2, R"({"v":65536})", -1, {}, 0}, ReadCase{DB_UINT16, 2, R"({"v":-1})", -1, {}, 0},
        ReadCase{DB_INT32, 4, R"({"v":2147483647})", 0, le(2147483647, 4), 4},
        ReadCase{DB_INT32, 4, R"({"v":-2147483648})", 0, le(-2147483648LL, 4), 4},
        ReadCase{DB_INT32, 4, R"({"v":2147483648})", -1, {}, 0},
        ReadCase{DB_INT32, 4, R"({"v":-2147483649})", -1, {}, 0},
        ReadCase{DB_INT32, 4, R"({"v":1e3})", 0, le(1000, 4), 4}, ReadCase{DB_INT32, 4, R"({"v":0.5})", -1, {}, 0},
        ReadCase{DB_INT32, 4, R"({"v":"7"})", -803, {}, 0}, ReadCase{DB_UINT8, 1, R"({"v":true})", -803, {}, 0},
        ReadCase{DB_BOOL, 4, R"({"v":true})", 0, le(1, 4), 4}, ReadCase{DB_BOOL, 4, R"({"v":false})", 0, le(0, 4), 4},
        ReadCase{DB_BOOL, 4, R"({"v":1})", -803, {}, 0}, ReadCase{DB_BOOL, 4, R"({"v":null})", -803, {}, 0},
        ReadCase{DB_STR, 5, R"({"v":"abcd"})", 0, text_field("abcd", 5), 5},
        ReadCase{DB_STR, 5, R"({"v":"abcde"})", -1, {}, 0}, ReadCase{DB_STR, 5, R"({"v":null})", 0, Bytes(5, 0), 5},
        ReadCase{DB_STR, 5, R"({"v":5})", -803, {}, 0},
        ReadCase{DB_STR, 8, R"({"v":"a\"b\\c\nd"})", 0, text_field("a\"b\\c\nd", 8), 8},
        ReadCase{DB_STR, 5, R"({"v":"a\"\"\"\""})", -1, {}, 0},  // 5 characters once unescaped
        ReadCase{DB_BYTES, 3, R"({"v":"AQID"})", 0, k3, 3},
        ReadCase{DB_BYTES, 4, R"({"v":"AQID"})", 0, Bytes{1, 2, 3, 0xAA}, 3},
        ReadCase{DB_BYTES, 3, R"({"v":"AQIDBA=="})", -1, {}, 0}, ReadCase{DB_BYTES, 3, R"({"v":"!!!!"})", -1, {}, 0},
        ReadCase{DB_BYTES, 3, R"({"v":null})", 0, Bytes(3, 0xAA), 0}, ReadCase{DB_BYTES, 3, R"({"v":7})", -803, {}, 0},
        // Absent members are cleared; names match without case, the first match counts.
        ReadCase{DB_INT32, 4, R"({"w":1})", 0, Bytes(4, 0), 4}, ReadCase{DB_STR, 4, R"({})", 0, Bytes(4, 0), 4},
        ReadCase{DB_UINT8, 1, R"({"V":9})", 0, le(9, 1), 1}, ReadCase{DB_UINT8, 1, R"({"v":1,"v":2})", 0, le(1, 1), 1},
        ReadCase{DB_UINT8, 1, "not json", -802, {}, 0}, ReadCase{DB_UINT8, 1, "[1]", -802, {}, 0},
        ReadCase{DB_UINT8, 1, R"({"v":1)", -802, {}, 0}};
  // The 0xAA filler makes any byte the read did not write visible in the comparison.
  for (const ReadCase& c : cases) {
    Bytes field(c.size, 0xAA);
    DbFieldDesc d{"v", c.type, field.data(), c.size};
    EXPECT_EQ(__zb_deserialize(c.json, &d, 1), c.rc) << c.json;
    // A failing case checks only the return code; the field and size are not compared.
    if (c.rc == 0) {
      EXPECT_EQ(field, c.field) << c.json;
      EXPECT_EQ(d.size, c.size_after) << c.json;
    }
  }
}

// Writing: the exact text of one member of each kind.
struct WriteCase {
  DbFieldType type;
  Bytes field;
  const char* text;
};

TEST(Serializer, WritesEachTypeInItsStoredForm) {
  const WriteCase cases[] = {WriteCase{DB_INT8, le(-128, 1), R"({"v":-128 })"}, WriteCase{DB_UINT8, le(255, 1), R"({"v":255 })"},
                      WriteCase{DB_INT16, le(-32768, 2), R"({"v":-32768 })"},
                      WriteCase{DB_UINT16, le(65535, 2), R"({"v":65535 })"},
                      WriteCase{DB_INT32, le(-2147483648LL, 4), R"({"v":-2147483648 })"},
                      WriteCase{DB_BOOL, le(1, 4), R"({"v":true })"}, WriteCase{DB_BOOL, le(0, 4), R"({"v":false })"},
                      WriteCase{DB_STR, text_field("ab", 4), R"({"v":"ab" })"},
                      WriteCase{DB_STR, text_field("", 4), R"({"v":null })"},
                      WriteCase{DB_STR, text_field("a\"b\\c\nd\x01", 10), R"({"v":"a\"b\\c\nd\u0001" })"},
                      WriteCase{DB_STR, text_field("caf\xC3\xA9", 8), "{\"v\":\"caf\xC3\xA9\" }"},
                      WriteCase{DB_BYTES, k3, R"({"v":"AQID" })"}, WriteCase{DB_BYTES, {}, R"({"v":null })"}};
  for (WriteCase c : cases) {
    // The size is the vector's length, so the empty bytes case passes size 0.
    DbFieldDesc d{"v", c.type, c.field.data(), static_cast<uint32_t>(c.field.size())};
    EXPECT_EQ(serialize(&d, 1), c.text);
  }
}

// Members appear in table order, separated by commas. An empty table gives "{}" with no blank,
// unlike the one-member texts.
TEST(Serializer, TableOrderCommasAndTheBlankBeforeTheBrace) {
  uint8_t a = 1;
  int32_t b = -5;
  char c[4] = "x";
  const DbFieldDesc tbl[] = {{"a", DB_UINT8, &a, 1}, {"b", DB_INT32, &b, 4}, {"c", DB_STR, c, 4}};
  EXPECT_EQ(serialize(tbl, 3), R"({"a":1,"b":-5,"c":"x" })");
  EXPECT_EQ(serialize(nullptr, 0), "{}");
}

// Type 9 is none of the types used above. Both directions return -1, and serialize leaves out as
// nullptr.
TEST(Serializer, UnsupportedTypeIsRefusedBothWays) {
  uint8_t v = 0;
  DbFieldDesc d{"v", static_cast<DbFieldType>(9), &v, 1};
  char* out = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(__zb_serialize(&d, 1, &out, &len), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(__zb_deserialize(R"({"v":1})", &d, 1), -1);
}

// Byte 0 is left out because it would end the text early.
TEST(Serializer, EveryTextSurvivesTheRoundTrip) {
  // Every byte value a text can hold, each alone between two letters.
  for (int ch = 1; ch < 256; ++ch) {
    char in[4] = {'a', static_cast<char>(ch), 'z', 0};
    DbFieldDesc w{"t", DB_STR, in, 4};
    const std::string text = serialize(&w, 1);
    char back[4] = {};
    DbFieldDesc r{"t", DB_STR, back, 4};
    // ASSERT stops at the first byte whose written text cannot be read back, printing that text.
    ASSERT_EQ(__zb_deserialize(text.c_str(), &r, 1), 0) << ch << " " << text;
    EXPECT_STREQ(back, in) << ch;
  }
}

}  // namespace
