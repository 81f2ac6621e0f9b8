/*
 * Turns JSON into encrypted frames for the LAN and MQTT channels, and frames back into JSON.
 * channel_of reads the stored version of the chosen channel, picks the text or binary layout and
 * refuses a local key that is not 16 characters. plaintext_of builds the text to encrypt, encrypt
 * applies AES-128-ECB under that key, and a pack function adds the header. Parsing runs the other
 * way: a binary frame must pass the sequence check and, on MQTT, the CRC before it is decrypted,
 * and a text frame must pass its MD5 signature before Base64 decoding. Buffers from Malloc and the
 * AES module are held in Buffer, so every early return releases them.
 */
#include "zubo_iot_sdk/frame_codec.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/crc32.h"
#include "zubo_base/uni_base64.h"
#include "zubo_base/uni_md5.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/mqc_seq.h"

namespace {

// This value is written at offset 11 of every binary frame.
constexpr uint32_t kSource = 1;  // the device's own source id
constexpr size_t kKeyLen = 16;
constexpr size_t kSignLen = 16;

// Buffer releases its memory through Free, both for Malloc buffers and for the ones the AES calls
// return.
struct MallocDeleter {
  void operator()(void* p) const { Free(p); }
};
using Buffer = std::unique_ptr<uint8_t, MallocDeleter>;

enum class Layout { kText, kBinary };

// The channel's version string, its layout and the local key; -1 when the channel,
// version or key does not allow a frame.
struct Channel {
  const char* name;     // "MQTT" / "LAN"
  const char* version;  // pv or lpv
  const char* prefix;   // "pv=" / "lpv=" of the signature
  Layout layout;
  const uint8_t* key;
};

int channel_of(int cmd, bool send, Channel* ch) {
  if (cmd != FRAME_CMD_LAN && cmd != FRAME_CMD_MQTT) {
    PR_ERR("Invlaid Cmd:%d", cmd);
    return -1;
  }
  const GwCntl* gw = get_gw_cntl();
  const bool mqtt = cmd == FRAME_CMD_MQTT;
  ch->name = mqtt ? "MQTT" : "LAN";
  ch->version = mqtt ? gw->gw_if.pv : gw->gw_if.lpv;
  ch->prefix = mqtt ? "pv=" : "lpv=";
  const std::string_view v = ch->version;
  // MQTT takes 2.1 (text) or 2.2 (binary), and LAN takes 3.1 (text) or 3.2/3.3 (binary); any other
  // version refuses the frame.
  if (mqtt ? v == "2.1" : v == "3.1") {
    ch->layout = Layout::kText;
  } else if (mqtt ? v == "2.2" : (v == "3.2" || v == "3.3")) {
    ch->layout = Layout::kBinary;
  } else {
    PR_ERR("Data %s %s But No Match Parse %s", send ? "To" : "From", ch->name, ch->version);
    return -1;
  }
  // Before activation the key is empty: never frame under an all-zero key.
  if (strnlen(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey) != kKeyLen) {
    PR_ERR("local key not set");
    return -1;
  }
  ch->key = reinterpret_cast<const uint8_t*>(gw->gw_ai.lckey);
  PR_TRACE("Data %s %s AND V=%s", send ? "To" : "From", ch->name, ch->version);
  return 0;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// CRC-32 of a binary frame's bytes from offset 7; the count is taken modulo 65536.
uint32_t frame_crc(const uint8_t* frame, uint32_t len) {
  return crc32_checksum(frame + 7, static_cast<uint16_t>(len - 7));
}

// The plaintext to encrypt. MQTT: the envelope. LAN: json with its last "}"
// replaced by the time (and sequence) members; -1 when it has none.
int plaintext_of(const Channel& ch, int cmd, const char* json, int protocol, uint32_t seq, std::string* out) {
  const bool text = ch.layout == Layout::kText;
  const uint32_t t = uni_time_get_posix();
  // Only text layouts carry the sequence inside the plaintext; binary frames carry it in the
  // header instead.
  const std::string seq_member = text ? ",\"s\":" + std::to_string(seq) : "";
  if (cmd == FRAME_CMD_MQTT) {
    *out = "{\"protocol\":" + std::to_string(protocol) + ",\"t\":" + std::to_string(t) + ",\"data\":" + json +
           seq_member + "}";
    return 0;
  }
  const std::string_view src = json;
  const size_t close = src.rfind('}');
  if (close == std::string_view::npos) {
    PR_ERR("Find last } fails %d", -1);
    return -1;
  }
  // Anything after the last brace is dropped; e.g. {"a":1} becomes {"a":1,"t":100}, and {} becomes
  // {"t":100}.
  out->assign(src.substr(0, close));
  // An empty object takes the members without a separator.
  const size_t prev = out->find_last_not_of(" \t\r\n");
  if (prev == std::string::npos || (*out)[prev] != '{') out->push_back(',');
  *out += "\"t\":" + std::to_string(t) + seq_member + "}";
  return 0;
}

int encrypt(const Channel& ch, const std::string& plain, Buffer* cipher, uint32_t* cipher_len) {
  uint8_t* raw = nullptr;
  const int rc = aes128_ecb_encode(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()),
                                   &raw, cipher_len, ch.key);
  if (rc != AES_OK) {
    PR_ERR("aes128_ecb_encode error:%d", rc);
    return rc;
  }
  cipher->reset(raw);
  return 0;
}

uint8_t* alloc_or_log(uint64_t size) {
  // Malloc takes an int, so sizes of INT32_MAX and above are refused rather than truncated.
  auto* p = size < INT32_MAX ? static_cast<uint8_t*>(Malloc(static_cast<int>(size))) : nullptr;
  if (!p) PR_ERR("Malloc Fails %d", -3);
  return p;
}

int __pack_data_with_cmd_pv22_lpv32(int cmd, const Channel& ch, const std::string& plain, uint32_t seq,
                                     uint8_t** out, uint32_t* out_len) {
  Buffer cipher;
  uint32_t n = 0;
  if (const int rc = encrypt(ch, plain, &cipher, &n); rc != 0) return rc;
  // The sum is formed in 64 bits, so a ciphertext length near UINT32_MAX cannot wrap the
  // allocation size.
  uint8_t* frame = alloc_or_log(uint64_t{FRAME_BIN_HEAD} + n);
  if (!frame) return -3;
  const uint32_t len = FRAME_BIN_HEAD + n;
  // Binary layout: bytes 0-2 hold the version, 3-6 the CRC, 7-10 the sequence and 11-14 the
  // source, all big-endian, followed by the ciphertext from offset 15.
  memcpy(frame, ch.version, 3);
  put_be32(frame + 3, 0);
  put_be32(frame + 7, seq);
  put_be32(frame + 11, kSource);
  memcpy(frame + FRAME_BIN_HEAD, cipher.get(), n);
  // Only MQTT frames carry the CRC, and LAN frames keep zero there. The CRC starts at offset 7, so
  // writing it into bytes 3-6 does not change it.
  if (cmd == FRAME_CMD_MQTT) put_be32(frame + 3, frame_crc(frame, len));
  *out = frame;
  *out_len = len;
  return 0;
}

// Signature of a text frame over its Base64 text.
void text_sign(const Channel& ch, std::string_view b64, char out[17]) {
  // e.g. for MQTT 2.1 the hashed text is data=<Base64>||pv=2.1|| followed by the 16 key bytes.
  frame_md5_mid_hex({"data=", b64, "||", ch.prefix, ch.version, "||",
                     {reinterpret_cast<const char*>(ch.key), kKeyLen}},
                    out);
}

int __pack_data_with_cmd_pv21_lpv31(int, const Channel& ch, const std::string& plain, uint8_t** out,
                                     uint32_t* out_len) {
  Buffer cipher;
  uint32_t n = 0;
  if (const int rc = encrypt(ch, plain, &cipher, &n); rc != 0) return rc;
  // Base64 takes 4 characters per started 3 bytes; e.g. 32 ciphertext bytes give 44 characters, a
  // 63-byte frame in a 64-byte allocation that leaves room for the trailing NUL.
  const uint64_t m = 4 * ((uint64_t{n} + 2) / 3);
  uint8_t* frame = alloc_or_log(FRAME_TEXT_HEAD + m + 1);
  if (!frame) return -3;
  char* b64 = reinterpret_cast<char*>(frame + FRAME_TEXT_HEAD);
  uni_base64_encode(cipher.get(), b64, static_cast<int>(n));
  char sign[kSignLen + 1];
  text_sign(ch, {b64, static_cast<size_t>(m)}, sign);
  // Text layout: bytes 0-2 hold the version and 3-18 the signature without its NUL, followed by
  // the Base64 text from offset 19.
  memcpy(frame, ch.version, 3);
  memcpy(frame + 3, sign, kSignLen);
  *out = frame;
  *out_len = static_cast<uint32_t>(FRAME_TEXT_HEAD + m);
  return 0;
}

int decrypt(const Channel& ch, const uint8_t* in, uint32_t len, Buffer* plain) {
  uint8_t* raw = nullptr;
  uint32_t n = 0;
  const int rc = aes128_ecb_decode(in, len, &raw, &n, ch.key);
  if (rc != AES_OK) {
    PR_ERR("aes128_ecb_decode error:%d", rc);
    return rc;
  }
  plain->reset(raw);
  return 0;
}

// A NUL before the text's last "}" would hand out a shorter text than the
// frame carried; JSON holds no raw NUL, so such a frame is malformed.
bool nul_inside(const uint8_t* text, const uint8_t* close) {
  const auto* nul = static_cast<const uint8_t*>(memchr(text, '\0', static_cast<size_t>(close - text)));
  if (nul) PR_ERR("NUL inside the plaintext at %d", static_cast<int>(nul - text));
  return nul != nullptr;
}

int __parse_data_with_pv22_lpv32(int cmd, const Channel& ch, const uint8_t* frame, uint32_t len, uint8_t** out) {
  const uint32_t seq = get_be32(frame + 7);
  const uint32_t source = get_be32(frame + 11);
  // The sequence is checked on the plain header, before the CRC and before any decryption.
  if (const int rc = mqc_seq_check(source, seq); rc != 0) {
    PR_ERR("pcmcd check fails. %d %d", source, seq);
    return rc;
  }
  if (cmd == FRAME_CMD_MQTT) {
    const uint32_t got = get_be32(frame + 3);
    const uint32_t want = frame_crc(frame, len);
    if (got != want) {
      PR_ERR("crc check fails %x %x", got, want);
      return FRAME_ERR_CRC;
    }
  }
  Buffer plain;
  // parse_data_with_cmd requires len > 14, so the header reads are in bounds and n is at least 0.
  const uint32_t n = len - FRAME_BIN_HEAD;
  if (const int rc = decrypt(ch, frame + FRAME_BIN_HEAD, n, &plain); rc != 0) return rc;
  // A wrong key or damaged cipher text shows as bad padding.
  const int unpadded = aes128_unpad_len(plain.get(), static_cast<int>(n));
  if (unpadded < 0) {
    PR_ERR("padding check fails %u", n);
    return -1;
  }
  const auto* text = plain.get();
  // The search stops at the unpadded end, so padding bytes never count as the closing brace.
  const auto* close = static_cast<const uint8_t*>(memrchr(text, '}', static_cast<size_t>(unpadded)));
  if (!close) {
    PR_ERR("find last } fails %d", -1);
    return -1;
  }
  if (nul_inside(text, close)) return -1;
  // Cutting the text right after the last brace hands out exactly the JSON text.
  plain.get()[close - text + 1] = '\0';
  PR_TRACE("pcmcd check success! from %d %d", source, seq);
  *out = plain.release();
  return 0;
}

bool same_sign(const uint8_t* got, const char* want) {
  uint8_t diff = 0;
  // Every byte is compared whatever the first difference is, with the differences ORed together.
  for (size_t i = 0; i < kSignLen; ++i) diff |= static_cast<uint8_t>(got[i] ^ static_cast<uint8_t>(want[i]));
  return diff == 0;
}

int __parse_data_with_pv21_lpv31(int, const Channel& ch, const uint8_t* frame, uint32_t len, uint8_t** out) {
  if (len < FRAME_TEXT_HEAD) {
    PR_ERR("text frame too short %u", len);
    return -1;
  }
  // The Base64 text ends at the frame's end, or at a NUL sent with it.
  const auto* b64 = reinterpret_cast<const char*>(frame + FRAME_TEXT_HEAD);
  // Bounding strnlen by the bytes after the header keeps the signed text inside the frame even
  // when no NUL was sent.
  const std::string text(b64, strnlen(b64, len - FRAME_TEXT_HEAD));
  char sign[kSignLen + 1];
  text_sign(ch, text, sign);
  if (!same_sign(frame + 3, sign)) {
    PR_ERR("md5 check not match");
    return -1;
  }
  // len bytes always hold the decoded output, because Base64 text of at most len - 19 characters
  // decodes to fewer bytes than that.
  Buffer cipher(static_cast<uint8_t*>(Malloc(static_cast<int>(len))));
  if (!cipher) {
    PR_ERR("Malloc %d Fails", len);
    return -3;
  }
  memset(cipher.get(), 0, len);
  const int n = uni_base64_decode(text.c_str(), cipher.get(), static_cast<int>(len));
  if (n < 0) {
    PR_ERR("base64 decode fails %d", n);
    return -1;
  }
  Buffer plain;
  if (const int rc = decrypt(ch, cipher.get(), static_cast<uint32_t>(n), &plain); rc != 0) return rc;
  const auto* close = static_cast<const uint8_t*>(memrchr(plain.get(), '}', static_cast<size_t>(n)));
  if (close && nul_inside(plain.get(), close)) return -1;
  *out = plain.release();
  return 0;
}

}  // namespace

void frame_md5_mid_hex(std::initializer_list<std::string_view> parts, char out[17]) {
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  for (const std::string_view part : parts) uni_md5_update(&ctx, part.data(), static_cast<uint32_t>(part.size()));
  uint8_t digest[16];
  uni_md5_final(&ctx, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes 4 to 11 of the digest are written as two hex digits each; e.g. byte 4 = 0xA3 gives "a3"
  // in out[0..1].
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[4 + i] >> 4];
    out[2 * i + 1] = kHex[digest[4 + i] & 0x0F];
  }
  out[16] = '\0';
}

int pack_data_with_cmd(int cmd, const char* json, int protocol, uint32_t seq, uint8_t** out, uint32_t* out_len) {
  if (!json || !out || !out_len) {
    PR_ERR("Invalid Param");
    return -2;
  }
  Channel ch{};
  if (const int rc = channel_of(cmd, true, &ch); rc != 0) return rc;
  std::string plain;
  if (const int rc = plaintext_of(ch, cmd, json, protocol, seq, &plain); rc != 0) return rc;
  if (ch.layout == Layout::kText) return __pack_data_with_cmd_pv21_lpv31(cmd, ch, plain, out, out_len);
  return __pack_data_with_cmd_pv22_lpv32(cmd, ch, plain, seq, out, out_len);
}

int parse_data_with_cmd(int cmd, const uint8_t* frame, uint32_t len, uint8_t** out) {
  // 15 bytes is the smallest binary header; text frames get their own 19-byte check later.
  if (!frame || len <= 14 || !out) {
    PR_ERR("data is NULL OR Len Invalid %d", len);
    return -2;
  }
  Channel ch{};
  if (const int rc = channel_of(cmd, false, &ch); rc != 0) return rc;
  if (ch.layout == Layout::kText) return __parse_data_with_pv21_lpv31(cmd, ch, frame, len, out);
  return __parse_data_with_pv22_lpv32(cmd, ch, frame, len, out);
}
