// Keys of the LAN channel and the payload crypto on them.
#include "zubo_iot_sdk/lan_keys.h"

#include <cstddef>
#include <cstring>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/uni_md5.h"
#include "zubo_iot_sdk/gw_cntl.h"

// ZUBO_LAN_DISCOVERY_CONST, ZUBO_LAN_PREACT_CONST and ZUBO_LAN_AP_CONST are build settings.

namespace {

// Every constant must be exactly this many characters; mask checks this at compile time.
constexpr size_t kConstLen = 16;

// The byte depends only on the position, so applying the XOR twice restores the original byte,
// which lan_key_build relies on.
constexpr uint8_t mask_byte(size_t i) { return static_cast<uint8_t>(0xA7u ^ (i * 29u + 13u)); }

struct Masked {
  uint8_t bytes[kConstLen];
};

// Only the masked bytes reach the binary.
template <size_t N>
consteval Masked mask(const char (&text)[N]) {
  // N counts the terminating NUL, so a 16-character literal gives N == 17.
  static_assert(N - 1 == kConstLen, "a LAN key constant is 16 characters");
  Masked m{};
  for (size_t i = 0; i < kConstLen; ++i) m.bytes[i] = static_cast<uint8_t>(text[i]) ^ mask_byte(i);
  return m;
}

// Indexed by LanKeyId, so the order must stay discovery, pre-activation, AP, matching the enum
// values 0, 1 and 2.
constexpr Masked kConsts[] = {
    mask(ZUBO_LAN_DISCOVERY_CONST),
    mask(ZUBO_LAN_PREACT_CONST),
    mask(ZUBO_LAN_AP_CONST),
};

}  // namespace

void lan_key_build(LanKeyId id, uint8_t key[LAN_KEY_LEN]) {
  uint8_t text[kConstLen];
  // id is used as an index without a range check.
  for (size_t i = 0; i < kConstLen; ++i) text[i] = kConsts[id].bytes[i] ^ mask_byte(i);
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, text, kConstLen);
  // The key is the 16-byte MD5 digest of the unmasked text.
  uni_md5_final(&ctx, key);
  explicit_bzero(text, sizeof text);
  explicit_bzero(&ctx, sizeof ctx);
}

int lan_cmd_key(uint8_t key[LAN_KEY_LEN]) {
  if (get_gw_wsm_stat() != GW_ACTIVATED) {
    lan_key_build(LAN_KEY_PREACT, key);
    return 0;
  }
  const GwAi& ai = get_gw_cntl()->gw_ai;
  // strnlen stays inside the array even without a NUL; any length other than 16 is refused.
  if (strnlen(ai.lckey, sizeof ai.lckey) != LAN_KEY_LEN) {
    PR_ERR("local key not set");
    return -1;
  }
  // The 16 characters are used directly as the key bytes.
  memcpy(key, ai.lckey, LAN_KEY_LEN);
  return 0;
}

int encrpt_lan_msg(const uint8_t* data, uint32_t len, uint8_t** out, uint32_t* out_len,
                   const uint8_t key[LAN_KEY_LEN]) {
  const int rc = aes128_ecb_encode(data, len, out, out_len, key);
  if (rc != AES_OK) PR_ERR("aes128_ecb_encode error:%d", rc);
  return rc;
}

int __lan_parse_data(const uint8_t* data, uint32_t len, const uint8_t key[LAN_KEY_LEN], char** out) {
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  const int rc = aes128_ecb_decode(data, len, &plain, &plain_len, key);
  if (rc != AES_OK) {
    PR_ERR("aes128_ecb_decode error:%d", rc);
    return rc;
  }
  // Example: for {"a":1} followed by two other bytes, plain_len is 9. The last "}" is at index 6,
  // so end becomes 7, plain[7] is set to NUL and 7 is returned.
  uint32_t end = plain_len;
  while (end > 0 && plain[end - 1] != '}') --end;
  if (end == 0) {
    PR_ERR("find last } fails %u", plain_len);
    Free(plain);
    return -1;
  }
  plain[end] = '\0';
  *out = reinterpret_cast<char*>(plain);
  return static_cast<int>(end);
}
