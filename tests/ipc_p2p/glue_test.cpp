// The P2P library glue in-process: the WebRTC offer check, the hardware-AES hooks
// over a software table registered by the test, and the log upload limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/log_capture.h"
#include "zubo_base/aes_inf.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_glue.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"

namespace {

using zubo_test::Json;

// One row of the auth table: a label for SCOPED_TRACE, the digest text handed in, and the return
// code expected (0 passes, -1 is refused).
struct AuthRow {
  const char* name;
  std::string expected;
  int rc;
};

// RFC 4231 test case 2 (key "Jefe"), its HMAC-SHA256 in Base64.
constexpr char kCase2[] = "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=";

// Each row passes its text with its own size, so the 43-character cut and the 45-character
// extension are both checked against the 44-character digest.
TEST(WebrtcAuthCheck, AcceptsOnlyTheWholeBase64Digest) {
  std::string changed = kCase2;
  // Setting index 10 to 'B' if it held 'A', and to 'A' otherwise, gives a string that differs in
  // exactly one place, whatever that character was.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  const std::vector<AuthRow> rows = {
      {"digest", kCase2, 0},
      {"one character changed", changed, -1},
      {"43 characters", std::string(kCase2, 43), -1},
      {"one character more", std::string(kCase2) + "=", -1},
      {"empty", "", -1},
  };
  for (const AuthRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(__webrtc_auth_check("Jefe", "what do ya want for nothing?", row.expected.c_str(),
                                  static_cast<int>(row.expected.size())),
              row.rc);
  }
  // The given length rules: the digest with a shorter length does not pass.
  EXPECT_EQ(__webrtc_auth_check("Jefe", "what do ya want for nothing?", kCase2, 40), -1);
  // The right digest at the right length still fails under the key "Jeff", so the key takes part
  // in the check and not just the digest text.
  EXPECT_EQ(__webrtc_auth_check("Jeff", "what do ya want for nothing?", kCase2, 44), -1);
}

// ---- A software "hardware" AES table --------------------------------------------

struct SoftCtx {
  // Taken from AesHwParams at create time; the crypt callback encodes when it is 0 and decodes for
  // any other value.
  uint32_t direction;
  // Zeroed at creation and filled with 16 bytes by the set-key callback.
  uint8_t key[16];
};

// Create and destroy calls seen by the table, reset in SetUp; the tests compare them so every
// context made is also released, even when creation fails.
int g_created = 0;
int g_destroyed = 0;
// When set, the set-key callback returns -5 without storing the key.
bool g_fail_set_key = false;

// Positional AesHwCbs entries: create, destroy, set key, two slots left null, then crypt.
const AesHwCbs kSoftTable = {
    [](void** handle, const AesHwParams* params, int) {
      auto* c = new SoftCtx{params->direction, {}};
      *handle = c;
      ++g_created;
      return 0;
    },
    [](void* handle) {
      delete static_cast<SoftCtx*>(handle);
      ++g_destroyed;
    },
    [](void* handle, const uint8_t* key, int) {
      if (g_fail_set_key) return -5;
      memcpy(static_cast<SoftCtx*>(handle)->key, key, 16);
      return 0;
    },
    nullptr,
    nullptr,
    [](void* handle, uint8_t* iv, int, const uint8_t* in, uint32_t len, uint8_t* out) {
      const auto* c = static_cast<SoftCtx*>(handle);
      // The CBC work is done in software with the context's key and the caller's IV and buffers.
      return c->direction == 0 ? aes128_cbc_encode_raw(in, len, c->key, iv, out)
                               : aes128_cbc_decode_raw(in, len, c->key, iv, out);
    },
};

// Registers the software table before each test and registers an empty table afterwards, so no
// later test sees these hooks.
class HwAesHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    g_created = g_destroyed = 0;
    g_fail_set_key = false;
    ASSERT_EQ(aes_method_register(nullptr, &kSoftTable), 0);
  }
  void TearDown() override {
    const AesHwCbs none{};
    aes_method_register(nullptr, &none);
  }
};

struct DirectionRow {
  const char* text;
  bool encrypts;
};

TEST_F(HwAesHooks, CryptThroughTheTableByTheDirectionText) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Only the first two IV bytes are set and the rest are zero; the IV is copied into iv again
  // before each call, so every pass starts from the same IV whatever a call does to the buffer.
  const uint8_t iv0[16] = {0xa0, 0xa1};
  std::vector<uint8_t> plain(64);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> expected(64);
  uint8_t iv[16];
  memcpy(iv, iv0, 16);
  ASSERT_EQ(aes128_cbc_encode_raw(plain.data(), 64, key, iv, expected.data()), 0);

  // "enc" counts as encrypt, but "encrypted" decrypts, so text that merely begins with "enc" is
  // not read as encrypt.
  for (const DirectionRow& row : std::vector<DirectionRow>{{"encrypt", true}, {"enc", true}, {"decrypt", false},
                                                           {"encrypted", false}}) {
    SCOPED_TRACE(row.text);
    void* ctx = nullptr;
    ASSERT_EQ(zubo_p2p_hw_aes_create(&ctx, "cbc", row.text, key, 128), 0);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> out(64);
    memcpy(iv, iv0, 16);
    if (row.encrypts) {
      ASSERT_EQ(zubo_p2p_hw_aes_encrypt(ctx, 64, iv, plain.data(), out.data()), 0);
      EXPECT_EQ(out, expected);
    } else {
      ASSERT_EQ(zubo_p2p_hw_aes_decrypt(ctx, 64, iv, expected.data(), out.data()), 0);
      EXPECT_EQ(out, plain);
    }
    EXPECT_EQ(zubo_p2p_hw_aes_destroy(ctx), 0);
  }
  // One create and one destroy per row, so 4 of each.
  EXPECT_EQ(g_created, 4);
  EXPECT_EQ(g_destroyed, 4);
}

TEST_F(HwAesHooks, AFailingSetKeyHandsOutNoContext) {
  const uint8_t key[16] = {};
  g_fail_set_key = true;
  void* ctx = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(zubo_p2p_hw_aes_create(&ctx, "cbc", "encrypt", key, 128), -1);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(g_created, 1);
  EXPECT_EQ(g_destroyed, 1);
  const AesHwCbs none{};
  // With the empty table registered, create fails at once, and a null context is refused by
  // encrypt.
  aes_method_register(nullptr, &none);
  EXPECT_EQ(zubo_p2p_hw_aes_create(&ctx, "cbc", "encrypt", key, 128), -1);
  uint8_t iv[16] = {};
  uint8_t block[16] = {};
  EXPECT_EQ(zubo_p2p_hw_aes_encrypt(nullptr, 16, iv, block, block), -1);
}

// ---- Log records -----------------------------------------------------------------

class LogUpload : public iot_test::CloudTest {};

// The glue hands records below 5120 bytes to the camera log upload, which wraps
// them in its JSON envelope (its own 5120-byte limit then applies); longer
// records stop at the glue.
TEST_F(LogUpload, RecordsBelow5120BytesGoToTheUpload) {
  start();
  ASSERT_EQ(zubo_test::capture_device_log(1024), 0);
  ASSERT_EQ(httpc_ipc_log_buf_init(), 0);
  // Builds a JSON object of exactly n bytes: 6 bytes of opening, n-8 'x', and 2 closing bytes; for
  // example record(300) is 6+292+2 = 300.
  const auto record = [](size_t n) { return "{\"a\":\"" + std::string(n - 8, 'x') + "\"}"; };
  const std::string short_one = record(300);
  const std::string fits = record(5119);
  const std::string too_long = record(5120);
  ASSERT_EQ(fits.size(), 5119u);
  ASSERT_EQ(too_long.size(), 5120u);
  auto& log = zubo_test::captured_log();
  EXPECT_EQ(zubo_p2p_rtc_log_cb(short_one.data(), static_cast<int>(short_one.size())), 0);
  // At 5119 bytes the record passes the glue but is refused by the upload once wrapped, so the
  // upload's message appears and the glue's does not.
  EXPECT_NE(zubo_p2p_rtc_log_cb(fits.data(), static_cast<int>(fits.size())), 0);
  EXPECT_EQ(log.count("len is too larger"), 0u);
  EXPECT_EQ(log.count("log record of"), 1u);  // reached the upload, refused in its envelope
  // At 5120 bytes the glue refuses it itself: its message count rises and the upload's stays at 1.
  EXPECT_EQ(zubo_p2p_rtc_log_cb(too_long.data(), static_cast<int>(too_long.size())), -1);
  EXPECT_EQ(log.count("len is too larger"), 1u);
  EXPECT_EQ(log.count("log record of"), 1u);
  EXPECT_EQ(zubo_p2p_rtc_log_cb(nullptr, 4), -1);
  const Json dev = cloud_->command(R"({"cmd":"get_device","dev_id":")" + std::string(iot_test::kDevId) + "\"}");
  const cJSON* reports = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(dev.get(), "device"), "uploads"),
      "log_report");
  // Only the 300-byte record reaches the cloud, stored unchanged as data of type zubo_p2p_log.
  ASSERT_EQ(cJSON_GetArraySize(reports), 1);
  const cJSON* only = cJSON_GetArrayItem(reports, 0);
  EXPECT_EQ(iot_test::text_member(only, "type"), "zubo_p2p_log");
  EXPECT_EQ(iot_test::text_member(only, "data"), short_one);
  uni_log_release();
}

}  // namespace
