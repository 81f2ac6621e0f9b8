/*
 * Tests the AES module: ECB and CBC raw calls on known vectors in place, CBC chaining through the
 * iv buffer, PKCS#7 padding and unpadding, and allocating calls that pad before encrypting.
 * Argument checks must fail before anything is written. Two hardware paths are covered. Bulk hooks
 * registered with aes_method_register replace the AES-128 software calls. An accelerator callback
 * table is used through AesHwCtx. Registration is global, so the hook test unregisters at its end
 * and the accelerator fixture registers an empty table in TearDown.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/base_crypto/hex.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_base/aes_inf.h"

namespace {

using RawFn = int (*)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* iv, uint8_t* out);

// ECB entry points in the CBC argument order, so one table covers both modes.
int ecb_enc(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t*, uint8_t* out) {
  // The iv argument is ignored, and output and key are passed in ECB order.
  return aes128_ecb_encode_raw(in, len, out, key);
}
int ecb_dec(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t*, uint8_t* out) {
  return aes128_ecb_decode_raw(in, len, out, key);
}

constexpr char kSpKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr char kSpKey192[] = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
constexpr char kSpIv[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kSpPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// One known-answer case as hex strings, with the pair of calls that encrypt and decrypt it.
struct Vector {
  const char* name;
  RawFn encode;
  RawFn decode;
  const char* key;
  const char* iv;  // "" for ECB
  const char* plain;
  const char* cipher;
};

const Vector kVectors[] = {
    {"FIPS-197 C.1", ecb_enc, ecb_dec, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"SP 800-38A F.1.1 ECB-AES128", ecb_enc, ecb_dec, kSpKey128, "", kSpPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"SP 800-38A F.2.1 CBC-AES128", aes128_cbc_encode_raw, aes128_cbc_decode_raw, kSpKey128, kSpIv, kSpPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"SP 800-38A F.2.3 CBC-AES192", aes192_cbc_encode_raw, aes192_cbc_decode_raw, kSpKey192, kSpIv, kSpPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
};

TEST(Aes, KnownVectorsBothWaysInPlace) {
  for (const auto& v : kVectors) {
    const auto key = from_hex(v.key), plain = from_hex(v.plain), cipher = from_hex(v.cipher);
    const auto len = static_cast<uint32_t>(plain.size());
    auto iv = from_hex(v.iv);
    auto buf = plain;
    // The same buffer is both input and output, so in-place operation is tested.
    ASSERT_EQ(v.encode(buf.data(), len, key.data(), iv.data(), buf.data()), 0) << v.name;
    EXPECT_EQ(to_hex(buf.data(), len), v.cipher) << v.name;
    if (!iv.empty()) {
      // After CBC encryption the iv buffer holds the last cipher block, which chaining relies on.
      EXPECT_EQ(iv, std::vector<uint8_t>(cipher.end() - 16, cipher.end())) << v.name;
    }
    // The iv is reloaded because encryption overwrote it.
    iv = from_hex(v.iv);
    ASSERT_EQ(v.decode(buf.data(), len, key.data(), iv.data(), buf.data()), 0) << v.name;
    EXPECT_EQ(buf, plain) << v.name;
  }
}

TEST(Aes, CbcCallsChainThroughTheIvBuffer) {
  const auto key = from_hex(kSpKey128), plain = from_hex(kSpPlain);
  auto iv = from_hex(kSpIv);
  std::vector<uint8_t> out(64);
  ASSERT_EQ(aes128_cbc_encode_raw(plain.data(), 32, key.data(), iv.data(), out.data()), 0);
  // Reusing the iv buffer continues the chain, so two 32-byte calls match one 64-byte call.
  ASSERT_EQ(aes128_cbc_encode_raw(plain.data() + 32, 32, key.data(), iv.data(), out.data() + 32), 0);
  EXPECT_EQ(to_hex(out.data(), 64), kVectors[2].cipher);
}

TEST(Aes, Pkcs7PadAppendsOneToSixteenBytes) {
  struct Case {
    int len;
    int pad;
  };
  // Padding is always 1..16 bytes, and a multiple of 16 gets a full block; for example, 5 bytes
  // take 11 bytes of value 11, making 16.
  for (const Case c : {Case{0, 16}, Case{5, 11}, Case{15, 1}, Case{16, 16}, Case{17, 15}}) {
    // 16 spare bytes of 0xEE show any write beyond the padding.
    std::vector<uint8_t> buf(c.len + 16, 0xEE);
    EXPECT_EQ(aes128_pkcs7_pad(buf.data(), c.len), c.len + c.pad) << c.len;
    for (int i = 0; i < c.pad; ++i) EXPECT_EQ(buf[c.len + i], c.pad) << c.len;
    for (int i = c.len + c.pad; i < c.len + 16; ++i) EXPECT_EQ(buf[i], 0xEE) << c.len;
  }
}

TEST(Aes, UnpadAcceptsOnlyValidPadding) {
  struct Case {
    const char* hex;
    int result;
  };
  const Case cases[] = {
      {"41424344454647484950515253540202", 14},
      {"41424344454647484950515253545501", 15},
      {"10101010101010101010101010101010", 0},
      {"41424344454647484950515253545500", -1},  // pad value 0
      {"41424344454647484950515253545511", -1},  // pad value 17
      {"41424344454647484950515253540302", -1},  // pad bytes differ
      {"41424344454647484950515253540303", -1},  // pad 3 but only two bytes of 3
      {"0404", -1},                              // longer than the data
      {"0202", 0},
  };
  for (const auto& c : cases) {
    const auto buf = from_hex(c.hex);
    // The result is the length without padding, or -1 when the padding is invalid.
    EXPECT_EQ(aes128_unpad_len(buf.data(), static_cast<int>(buf.size())), c.result) << c.hex;
  }
  EXPECT_EQ(aes128_unpad_len(nullptr, 16), -1);
  const uint8_t one = 1;
  // A zero length is refused.
  EXPECT_EQ(aes128_unpad_len(&one, 0), -1);
}

using AllocFn = int (*)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* iv, uint8_t** out,
                       uint32_t* out_len);
struct CbcAlloc {
  AllocFn encode;
  AllocFn decode;
  const char* key;
};
const CbcAlloc kCbcAlloc[] = {{aes128_cbc_encode, aes128_cbc_decode, kSpKey128},
                              {aes192_cbc_encode, aes192_cbc_decode, kSpKey192}};

TEST(Aes, AllocatingOperationsPadEncryptAndKeepThePadding) {
  const auto key = from_hex(kSpKey128);
  for (uint32_t len : {1u, 15u, 16u, 17u, 100u}) {
    std::vector<uint8_t> plain(len);
    for (uint32_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>('a' + i % 26);
    // The next multiple of 16 strictly above len: 1 → 16, 16 → 32, 17 → 32, 100 → 112.
    const uint32_t padded = len - len % 16 + 16;

    uint8_t* enc = nullptr;
    uint32_t enc_len = 0;
    ASSERT_EQ(aes128_ecb_encode(plain.data(), len, &enc, &enc_len, key.data()), 0);
    EXPECT_EQ(enc_len, padded);
    uint8_t* dec = nullptr;
    uint32_t dec_len = 0;
    ASSERT_EQ(aes128_ecb_decode(enc, enc_len, &dec, &dec_len, key.data()), 0);
    EXPECT_EQ(dec_len, padded);
    // Decoding keeps the padding and leaves a zero byte after the data.
    EXPECT_EQ(dec[dec_len], 0);
    EXPECT_EQ(aes128_unpad_len(dec, static_cast<int>(dec_len)), static_cast<int>(len));
    EXPECT_EQ(std::memcmp(dec, plain.data(), len), 0);
    EXPECT_EQ(aes128_free(enc), 0);
    EXPECT_EQ(aes128_free(dec), 0);

    for (const CbcAlloc& m : kCbcAlloc) {
      const auto k = from_hex(m.key);
      auto iv = from_hex(kSpIv);
      ASSERT_EQ(m.encode(plain.data(), len, k.data(), iv.data(), &enc, &enc_len), 0);
      EXPECT_EQ(enc_len, padded);
      iv = from_hex(kSpIv);
      ASSERT_EQ(m.decode(enc, enc_len, k.data(), iv.data(), &dec, &dec_len), 0);
      EXPECT_EQ(dec[dec_len], 0);
      EXPECT_EQ(aes128_unpad_len(dec, static_cast<int>(dec_len)), static_cast<int>(len));
      EXPECT_EQ(std::memcmp(dec, plain.data(), len), 0);
      // The CBC buffers are released with the pool's Free, the ECB buffers with aes128_free.
      Free(enc);
      Free(dec);
    }
  }
}

TEST(Aes, AllocatingEncodeMatchesTheVectorsPlusOnePadBlock) {
  const auto key = from_hex(kSpKey128), plain = from_hex(kSpPlain);
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  ASSERT_EQ(aes128_ecb_encode(plain.data(), 64, &out, &out_len, key.data()), 0);
  // 64 bytes is already aligned, so a full pad block brings the total to 80.
  ASSERT_EQ(out_len, 80u);
  EXPECT_EQ(to_hex(out, 64), kVectors[1].cipher);
  uint8_t pad_block[16];
  std::memset(pad_block, 16, sizeof pad_block);
  // ECB encrypts each block on its own, so a block of sixteen 16s encrypted alone must equal the
  // last output block.
  ASSERT_EQ(aes128_ecb_encode_raw(pad_block, 16, pad_block, key.data()), 0);
  EXPECT_EQ(std::memcmp(out + 64, pad_block, 16), 0);
  aes128_free(out);
}

TEST(Aes, WrongKeyGivesAnErrorNotALength) {
  const auto key = from_hex(kSpKey128);
  auto other = key;
  other[0] ^= 1;
  const auto plain = bytes("{\"dps\":{\"1\":true}}");
  uint8_t *enc = nullptr, *dec = nullptr;
  uint32_t enc_len = 0, dec_len = 0;
  ASSERT_EQ(aes128_ecb_encode(plain.data(), static_cast<uint32_t>(plain.size()), &enc, &enc_len, key.data()), 0);
  ASSERT_EQ(aes128_ecb_decode(enc, enc_len, &dec, &dec_len, other.data()), 0);
  // Decoding with the wrong key succeeds, but the padding no longer checks out, so unpad gives -1
  // instead of a length.
  EXPECT_EQ(aes128_unpad_len(dec, static_cast<int>(dec_len)), -1);
  aes128_free(enc);
  aes128_free(dec);
}

TEST(Aes, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  const auto key = from_hex(kSpKey128);
  uint8_t in[32] = {}, out[32];
  uint8_t iv[16] = {};
  // alloc starts as a non-null value so the test can see failing calls reset it to nullptr.
  uint8_t* sentinel = out;
  uint8_t* alloc = sentinel;
  uint32_t alloc_len = 7;
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(aes128_ecb_encode(in, 0, &alloc, &alloc_len, key.data()), AES_BAD_ARG);
  EXPECT_EQ(alloc, nullptr);
  alloc = sentinel;
  // 20 bytes is not a whole number of blocks for decoding.
  EXPECT_EQ(aes128_ecb_decode(in, 20, &alloc, &alloc_len, key.data()), AES_BAD_ARG);
  EXPECT_EQ(alloc, nullptr);
  EXPECT_EQ(aes128_cbc_decode(in, 0, key.data(), iv, &alloc, &alloc_len), AES_BAD_ARG);
  EXPECT_EQ(aes128_ecb_decode_raw(in, 20, out, key.data()), AES_BAD_ARG);
  EXPECT_EQ(aes128_ecb_encode_raw(in, 0, out, key.data()), AES_BAD_ARG);
  EXPECT_EQ(aes128_ecb_encode_raw(in, 16, out, nullptr), AES_BAD_ARG);
  EXPECT_EQ(aes128_ecb_encode_raw(nullptr, 16, out, key.data()), AES_BAD_ARG);
  EXPECT_EQ(aes128_cbc_encode_raw(in, 16, key.data(), nullptr, out), AES_BAD_ARG);
  // A 24-byte input is not a whole number of blocks.
  EXPECT_EQ(aes192_cbc_encode_raw(in, 24, key.data(), iv, out), AES_BAD_ARG);
  EXPECT_EQ(aes128_cbc_encode(in, 16, key.data(), iv, nullptr, &alloc_len), AES_BAD_ARG);
  EXPECT_EQ(aes128_free(nullptr), AES_BAD_ARG);
  // No refused call wrote to out.
  EXPECT_EQ(out[0], 0xEE);
}

// Bulk hooks that record their calls and fail with a code of their own.
struct HookLog {
  int calls = 0;
  uint32_t len = 0;
};
HookLog g_hooks;

// Records the call and the length it was given, then fails with -77; the CBC hook fails with -78.
int failing_ecb(const uint8_t*, uint32_t len, const uint8_t*, uint8_t*) {
  ++g_hooks.calls;
  g_hooks.len = len;
  return -77;
}
int failing_cbc(const uint8_t*, uint32_t len, const uint8_t*, uint8_t*, uint8_t*) {
  ++g_hooks.calls;
  g_hooks.len = len;
  return -78;
}

TEST(AesHooks, RegisteredBulkHooksReplaceTheSoftwareAndTheirErrorsComeBack) {
  // failing_ecb fills the two ECB slots and failing_cbc the two CBC slots; no accelerator table is
  // given.
  const AesHwOps ops{failing_ecb, failing_ecb, failing_cbc, failing_cbc};
  ASSERT_EQ(aes_method_register(&ops, nullptr), 0);
  const auto key = from_hex(kSpKey128), key192 = from_hex(kSpKey192);
  uint8_t buf[32] = {}, iv[16] = {};
  EXPECT_EQ(aes128_ecb_encode_raw(buf, 32, buf, key.data()), -77);
  EXPECT_EQ(aes128_ecb_decode_raw(buf, 32, buf, key.data()), -77);
  EXPECT_EQ(aes128_cbc_encode_raw(buf, 32, key.data(), iv, buf), -78);
  EXPECT_EQ(aes128_cbc_decode_raw(buf, 32, key.data(), iv, buf), -78);
  uint8_t* out = buf;
  uint32_t out_len = 0;
  EXPECT_EQ(aes128_ecb_encode(buf, 20, &out, &out_len, key.data()), -77);
  // The 20 input bytes are padded to 32 before the hook is called.
  EXPECT_EQ(g_hooks.len, 32u);  // the padded length reaches the hook
  EXPECT_EQ(out, nullptr);
  // Four raw calls plus one allocating call reached the hooks.
  EXPECT_EQ(g_hooks.calls, 5);
  EXPECT_EQ(aes192_cbc_encode_raw(buf, 32, key192.data(), iv, buf), 0);  // AES-192 has no hook
  EXPECT_EQ(g_hooks.calls, 5);

  aes_method_unregister();
  uint8_t block[16] = {};
  // After unregistering, the software path runs again and the hooks are not called.
  EXPECT_EQ(aes128_ecb_encode_raw(block, 16, block, key.data()), 0);
  EXPECT_EQ(g_hooks.calls, 5);
}

TEST(AesHwContext, NothingRegisteredMeansNoHardware) {
  AesHwCbs cbs;
  // Filling with 0xFF shows the null entries come from aes_get_hw_cbs.
  std::memset(&cbs, 0xFF, sizeof cbs);
  aes_get_hw_cbs(&cbs);
  EXPECT_EQ(cbs.create, nullptr);
  EXPECT_EQ(cbs.crypt, nullptr);

  const uint8_t key[16] = {};
  AesHwCtx ctx;
  std::memset(&ctx, 0xFF, sizeof ctx);
  EXPECT_EQ(aes_hw_ctx_create(&ctx, key), -1);
  // A failed create leaves ready at 0.
  EXPECT_EQ(ctx.ready, 0);
  EXPECT_EQ(aes_hw_ctx_set_key(&ctx, key), -1);
  uint8_t iv[16] = {}, in[16] = {}, out[32];
  uint32_t out_len = sizeof out;
  EXPECT_EQ(aes_hw_cbc_encode(&ctx, iv, 128, in, 16, out, &out_len), -1);
  // Destroying a context that was never created still returns 0.
  EXPECT_EQ(aes_hw_ctx_destroy(&ctx), 0);
}

// An accelerator model that runs the software AES-128-CBC and counts its calls.
struct FakeAccelerator {
  int set_key_result = 0;
  int destroyed = 0;
  uint8_t key[16];
  AesHwParams params;
  int bits = 0;
};
FakeAccelerator g_acc;

int acc_create(void** handle, const AesHwParams* params, int) {
  // Keeps the parameters so the test can check what the context asked for.
  g_acc.params = *params;
  *handle = &g_acc;
  return 0;
}
void acc_destroy(void* handle) { ++static_cast<FakeAccelerator*>(handle)->destroyed; }
int acc_set_key(void* handle, const uint8_t* key, int) {
  auto* acc = static_cast<FakeAccelerator*>(handle);
  std::memcpy(acc->key, key, 16);
  return acc->set_key_result;
}
int acc_crypt(void* handle, uint8_t* iv, int bits, const uint8_t* in, uint32_t len, uint8_t* out) {
  auto* acc = static_cast<FakeAccelerator*>(handle);
  acc->bits = bits;
  // Runs the software AES-128-CBC with the key stored by acc_set_key, so its output must match the
  // software path; the bits argument is recorded.
  return aes128_cbc_encode_raw(in, len, acc->key, iv, out);
}

const AesHwCbs kAccelerator{acc_create, acc_destroy, acc_set_key, nullptr, nullptr, acc_crypt};

// A fresh accelerator model registered for the test, taken away afterwards.
struct AesHwAccelerator : ::testing::Test {
  void SetUp() override {
    g_acc = FakeAccelerator{};
    // Only the accelerator table is registered, with no bulk hooks.
    aes_method_register(nullptr, &kAccelerator);
  }
  void TearDown() override {
    const AesHwCbs none{};
    // Registering an empty table removes the accelerator for later tests.
    aes_method_register(nullptr, &none);
  }
};

TEST_F(AesHwAccelerator, FailedSetKeyDestroysTheHandle) {
  g_acc.set_key_result = -4;
  const auto key = from_hex(kSpKey128);
  AesHwCtx ctx;
  // The set_key error comes back from create, and the handle is destroyed once.
  EXPECT_EQ(aes_hw_ctx_create(&ctx, key.data()), -4);
  EXPECT_EQ(ctx.ready, 0);
  EXPECT_EQ(g_acc.destroyed, 1);
}

TEST_F(AesHwAccelerator, EncodePadsIntoTheCallersBufferLikeTheSoftwarePath) {
  const auto key = from_hex(kSpKey128), plain = from_hex(kSpPlain);
  AesHwCtx ctx;
  ASSERT_EQ(aes_hw_ctx_create(&ctx, key.data()), 0);
  EXPECT_EQ(ctx.ready, 1);
  EXPECT_EQ(g_acc.params.direction, 0u);
  EXPECT_EQ(g_acc.params.mode, 1u);

  // The context keeps the callbacks it was created with.
  const AesHwCbs none{};
  // Emptying the registration after create shows that the context keeps its own callbacks.
  aes_method_register(nullptr, &none);

  std::vector<uint8_t> out(80);
  auto iv = from_hex(kSpIv);
  uint32_t out_len = 64;  // no room for the pad block
  // 64 plaintext bytes need 80 with the pad block, so room for 64 is refused with -1.
  EXPECT_EQ(aes_hw_cbc_encode(&ctx, iv.data(), 256, plain.data(), 64, out.data(), &out_len), -1);
  out_len = 80;
  ASSERT_EQ(aes_hw_cbc_encode(&ctx, iv.data(), 256, plain.data(), 64, out.data(), &out_len), 0);
  EXPECT_EQ(out_len, 80u);
  // 256 bits were requested, but the accelerator is called with 128.
  EXPECT_EQ(g_acc.bits, 128);

  uint8_t* soft = nullptr;
  uint32_t soft_len = 0;
  auto soft_iv = from_hex(kSpIv);
  ASSERT_EQ(aes128_cbc_encode(plain.data(), 64, key.data(), soft_iv.data(), &soft, &soft_len), 0);
  EXPECT_EQ(std::vector<uint8_t>(soft, soft + soft_len), out);
  aes128_free(soft);
  EXPECT_EQ(aes_hw_ctx_destroy(&ctx), 0);
  // Destroying the context destroyed the handle exactly once.
  EXPECT_EQ(g_acc.destroyed, 1);
}

}  // namespace
