#pragma once
// Frame codec of the cloud (MQTT) and LAN channels: a JSON text becomes an
// AES-128-ECB frame under the device's local key and back. The layout follows the
// device's own protocol version of the channel: "2.1"/"3.1" text frames (Base64 with
// an MD5 signature), "2.2"/"3.2"/"3.3" binary frames (sequence, source and, on MQTT,
// a CRC-32). The codec holds no state.
#include <cstdint>
#include <initializer_list>
#include <string_view>

inline constexpr int FRAME_CMD_LAN = 0;
inline constexpr int FRAME_CMD_MQTT = 1;

inline constexpr int FRAME_ERR_CRC = -939;

inline constexpr uint32_t FRAME_BIN_HEAD = 15;   // version, CRC, sequence, source
inline constexpr uint32_t FRAME_TEXT_HEAD = 19;  // version, signature

// Packs json (NUL-terminated) for channel cmd. MQTT: the envelope with protocol,
// the current time and json as "data" (2.1 adds "s": seq). LAN: json itself with
// "t" (3.1: and "s") appended as its last members. On success *out is a new buffer
// (Free) of *out_len bytes; a text frame has one NUL after them.
// 0; -2 null argument; -1 bad channel, version, key or a LAN text without "}";
// -3 no memory; or the AES module's code.
int pack_data_with_cmd(int cmd, const char* json, int protocol, uint32_t seq, uint8_t** out, uint32_t* out_len);

// Parses a received frame of channel cmd into a new NUL-terminated plaintext
// (Free). 0; -2 null or length <= 14; -1 bad channel, version, key, signature,
// padding, a plaintext without "}" or with a NUL before its last "}";
// FRAME_ERR_CRC; -3 no memory; the sequence check's code; or the AES module's
// code. Nothing is handed out on failure.
int parse_data_with_cmd(int cmd, const uint8_t* frame, uint32_t len, uint8_t** out);

// 16 lower-case hex digits of bytes 4 to 11 of the MD5 of the parts one after the
// other, and a NUL: the text-frame signature and the MQTT password.
void frame_md5_mid_hex(std::initializer_list<std::string_view> parts, char out[17]);
