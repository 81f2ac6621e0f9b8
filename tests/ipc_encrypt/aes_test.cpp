// The AES-128-CBC pair with PKCS#7 against python3-cryptography: ciphertexts
// equal to the independent ones, the caller's IV untouched, in-place use, and
// decryption refusing what is not whole blocks with a whole padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/ipc_encrypt/aes_peer.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace enc_test {
namespace {

// Sixteen bytes each, the bytes of the text: the AES-128 key and the CBC IV.
const Bytes kKey = bytes_of("k3Y9f0aZq7Lw2Xc5");
const Bytes kIv = bytes_of("0a1b2c3d4e5f6789");

TEST(AesPair, EncryptsAsPythonAndDecryptsBack) {
  // Empty input, under one block, exactly one block, just over one, and a large length that is not
  // whole blocks (307119 = 19194 * 16 + 15).
  for (const size_t len : {0u, 1u, 15u, 16u, 17u, 307119u}) {
    SCOPED_TRACE(len);
    const Bytes plain = pattern(len, static_cast<uint32_t>(len));
    const Bytes iv_before = kIv;
    Bytes iv = kIv;
    // The 16 spare bytes hold the pad block that PKCS#7 always adds.
    Bytes cipher(len + 16, 0xEE);
    uint32_t cipher_len = 0;
    const uint8_t none = 0;  // a valid pointer for no bytes
    ASSERT_EQ(OpensslAES_CBC128_encrypt(len == 0 ? &none : plain.data(), static_cast<uint32_t>(len), cipher.data(), &cipher_len,
                                        kKey.data(), iv.data()),
              0);
    // For example, len 15 gives 16, len 16 gives 32, and len 0 gives 16.
    EXPECT_EQ(cipher_len, (len / 16 + 1) * 16);  // a full pad block after whole blocks
    // The call must leave the caller's IV as it was, so the same iv buffer can start the
    // decryption below.
    EXPECT_EQ(iv, iv_before);
    cipher.resize(cipher_len);
    const PeerResult py = aes_peer("encrypt", kKey, kIv, plain);
    ASSERT_TRUE(py.ok);
    EXPECT_EQ(cipher, py.out);

    Bytes back(cipher_len, 0xEE);
    // The nonzero start shows that decrypt writes the length itself.
    uint32_t back_len = 12345;
    ASSERT_EQ(OpensslAES_CBC128_decrypt(cipher.data(), cipher_len, back.data(), &back_len, kKey.data(), iv.data()), 0);
    EXPECT_EQ(iv, iv_before);
    back.resize(back_len);
    EXPECT_EQ(back, plain);
  }
}

// The output at the input, or overlapping it from behind or from ahead.
TEST(AesPair, WorksInPlaceAndOnOverlappingBuffers) {
  const Bytes plain = pattern(100, 7);
  const PeerResult py = aes_peer("encrypt", kKey, kIv, plain);
  ASSERT_TRUE(py.ok);
  // Shift 0 writes over the input, 5 puts the output after it and -5 before it; the 16 bytes ahead
  // of in and 32 after the plaintext leave room for either shift.
  for (const int shift : {0, 5, -5}) {
    SCOPED_TRACE(shift);
    Bytes buf(plain.size() + 48, 0xEE);
    uint8_t* in = buf.data() + 16;
    uint8_t* out = in + shift;
    std::copy(plain.begin(), plain.end(), in);
    uint32_t len = 0;
    ASSERT_EQ(OpensslAES_CBC128_encrypt(in, 100, out, &len, kKey.data(), kIv.data()), 0);
    // 100 bytes are 6 whole blocks plus 4 bytes, so 12 pad bytes make 112.
    ASSERT_EQ(len, 112u);
    EXPECT_EQ(Bytes(out, out + len), py.out);
    // back is the original input position, so decryption runs the same overlap in the other
    // direction.
    uint8_t* back = out - shift;
    uint32_t plain_len = 0;
    ASSERT_EQ(OpensslAES_CBC128_decrypt(out, len, back, &plain_len, kKey.data(), kIv.data()), 0);
    ASSERT_EQ(plain_len, 100u);
    EXPECT_EQ(Bytes(back, back + 100), plain);
  }
}

// Plaintext blocks encrypted without padding by the peer, so that the last
// block carries the pad bytes under test.
struct PadRow {
  const char* name;
  Bytes last_block;
  bool accepted;
  uint32_t plain_len;  // of 32 bytes in, when accepted
};

TEST(AesPair, DecryptChecksTheWholePadding) {
  // Builds a 16-byte block of 'x' that ends in the given pad bytes.
  auto block = [](std::initializer_list<uint8_t> tail) {
    Bytes b(16 - tail.size(), 'x');
    b.insert(b.end(), tail);
    return b;
  };
  const std::vector<PadRow> rows = {
      {"pad 1", block({1}), true, 31},
      {"pad 3", block({3, 3, 3}), true, 29},
      {"full pad block", Bytes(16, 16), true, 16},
      {"pad 0", block({0}), false, 0},
      {"pad 17", block({17}), false, 0},
      {"pad larger than the data", Bytes(16, 0xFF), false, 0},
      {"mixed pad bytes", block({3, 2, 3}), false, 0},
      {"one wrong byte of 16", [] { Bytes b(16, 16); b[0] = 15; return b; }(), false, 0},
  };
  for (const PadRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.last_block.size(), 16u);
    Bytes plain(32, 'y');
    std::copy(row.last_block.begin(), row.last_block.end(), plain.begin() + 16);
    // With raw set the peer adds no padding, so the decryptor sees the chosen last block as its
    // padding.
    const PeerResult py = aes_peer("encrypt", kKey, kIv, plain, true);
    ASSERT_TRUE(py.ok);
    ASSERT_EQ(py.out.size(), 32u);
    Bytes out(32);
    uint32_t out_len = 999;
    const int rc = OpensslAES_CBC128_decrypt(py.out.data(), 32, out.data(), &out_len, kKey.data(), kIv.data());
    EXPECT_EQ(rc, row.accepted ? 0 : -1);
    // A refusal must set out_len to 0, not leave the 999. An accepted length is 32 minus the pad
    // value; for example, pad 3 gives 29.
    EXPECT_EQ(out_len, row.plain_len);
    if (row.accepted) {
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + out_len, plain.begin()));
    }
  }
}

TEST(AesPair, RefusesBadLengthsAndArguments) {
  const Bytes in = pattern(32, 3);
  Bytes out(64);
  uint32_t out_len = 999;
  // Empty input and lengths that are not a multiple of 16 are refused.
  for (const uint32_t len : {0u, 20u, 15u}) {
    SCOPED_TRACE(len);
    out_len = 999;
    EXPECT_EQ(OpensslAES_CBC128_decrypt(in.data(), len, out.data(), &out_len, kKey.data(), kIv.data()), -1);
    EXPECT_EQ(out_len, 0u);
  }
  const uint8_t* k = kKey.data();
  const uint8_t* v = kIv.data();
  struct NullRow {
    const uint8_t* in;
    uint8_t* out;
    uint32_t* len;
    const uint8_t* key;
    const uint8_t* iv;
  };
  // Each row makes exactly one argument null; both directions must answer -2 for it, apart from
  // the -1 used for bad data.
  const NullRow rows[] = {{nullptr, out.data(), &out_len, k, v}, {in.data(), nullptr, &out_len, k, v},
                          {in.data(), out.data(), nullptr, k, v}, {in.data(), out.data(), &out_len, nullptr, v},
                          {in.data(), out.data(), &out_len, k, nullptr}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const NullRow& r = rows[i];
    EXPECT_EQ(OpensslAES_CBC128_encrypt(r.in, 16, r.out, r.len, r.key, r.iv), -2);
    EXPECT_EQ(OpensslAES_CBC128_decrypt(r.in, 16, r.out, r.len, r.key, r.iv), -2);
  }
}

}  // namespace
}  // namespace enc_test
