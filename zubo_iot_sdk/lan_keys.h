#pragma once
// Keys of the LAN channel (AES-128-ECB, PKCS#7) and the payload crypto on them.
// The discovery, pre-activation and AP keys are MD5 digests of build-time
// constants kept masked in the binary and unmasked only while hashing; the
// command key is the pre-activation key until activation, then the local key.
#include <cstdint>

enum LanKeyId : int {
  LAN_KEY_DISCOVERY = 0,
  LAN_KEY_PREACT = 1,
  LAN_KEY_AP = 2,
};

inline constexpr uint32_t LAN_KEY_LEN = 16;

void lan_key_build(LanKeyId id, uint8_t key[LAN_KEY_LEN]);
// The key for command payloads by work state: 0, or -1 when activated without a
// 16-character local key.
int lan_cmd_key(uint8_t key[LAN_KEY_LEN]);

// Encrypts len bytes into a new buffer (Free) of *out_len bytes; the AES module's code.
int encrpt_lan_msg(const uint8_t* data, uint32_t len, uint8_t** out, uint32_t* out_len,
                   const uint8_t key[LAN_KEY_LEN]);
// Decrypts a payload into a new NUL-terminated text (Free) cut after its last "}":
// its length, -1 when it has no "}", or the AES module's code.
int __lan_parse_data(const uint8_t* data, uint32_t len, const uint8_t key[LAN_KEY_LEN], char** out);
