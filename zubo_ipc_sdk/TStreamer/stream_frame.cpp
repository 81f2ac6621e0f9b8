/*
 * Builds and checks the frames exchanged with the media gateway. It provides big-endian word
 * helpers and header encoding and decoding, plus a per-type length check that decides whether a
 * received body may be read. It also computes the HMAC-SHA256 frame signature and checks it in
 * constant time, produces the hex text signature used in the auth exchange, and parses the
 * two-pair auth text. A received frame passes StreamCheckHeader first, then CheckRecvSignature
 * over its signed part and last ciphertext block.
 */
#include "zubo_ipc_sdk/TStreamer/stream_frame.h"

#include <mbedtls/md.h>
#include <openssl/crypto.h>

#include <cstring>
#include <string_view>

namespace {

constexpr size_t kAuthInfoMax = 256;

// Keeps everything after the first '=' and ignores the name before it; an empty value still
// succeeds, and a part without '=' fails.
bool split_pair(std::string_view part, std::string* value) {
  const size_t eq = part.find('=');
  if (eq == std::string_view::npos) return false;
  value->assign(part.substr(eq + 1));
  return true;
}

}  // namespace

void StreamPutBe32(uint8_t* out, uint32_t v) {
  // Most significant byte first: 0x01020304 is written as 01 02 03 04.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void StreamPutBe64(uint8_t* out, uint64_t v) {
  StreamPutBe32(out, static_cast<uint32_t>(v >> 32));
  StreamPutBe32(out + 4, static_cast<uint32_t>(v));
}

uint32_t StreamGetBe32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 | static_cast<uint32_t>(in[2]) << 8 |
         in[3];
}

uint64_t StreamGetBe64(const uint8_t* in) {
  return static_cast<uint64_t>(StreamGetBe32(in)) << 32 | StreamGetBe32(in + 4);
}

void StreamEncodeHeader(uint8_t* out, uint32_t type, uint32_t length, const uint8_t* iv) {
  // The version word is always written as 1; StreamDecodeHeader reads it back without checking it.
  StreamPutBe32(out, 1);
  StreamPutBe32(out + 4, type);
  StreamPutBe32(out + 8, length);
  memcpy(out + 12, iv, STREAM_IV_LEN);
}

StreamFrameHeader StreamDecodeHeader(const uint8_t* in) {
  StreamFrameHeader h{};
  h.version = StreamGetBe32(in);
  h.type = StreamGetBe32(in + 4);
  h.length = StreamGetBe32(in + 8);
  memcpy(h.iv, in + 12, STREAM_IV_LEN);
  return h;
}

int StreamCheckHeader(const StreamFrameHeader& header) {
  switch (header.type) {
    case STREAM_FRAME_P:
    case STREAM_FRAME_I:
      break;
    case STREAM_FRAME_AUDIO:
      // The least audio length is 68 − 28 + 16 + 32 = 88 bytes: fields, one ciphertext block and
      // the signature.
      if (header.length < STREAM_AUDIO_MIN) return STREAM_ERR_LENGTH;
      break;
    case STREAM_FRAME_CMD:
      // A command body must be exactly the bare 36 bytes or at least 64 − 28 + 16 + 32 = 84;
      // lengths 37 to 83 are rejected.
      if (header.length != STREAM_CMD_BARE && header.length < STREAM_CMD_MIN_PAYLOAD) return STREAM_ERR_LENGTH;
      break;
    default:
      return STREAM_ERR_TYPE;
  }
  // Every accepted type is then capped at 4200 − 28 = 4172 bytes, so the body fits the receive
  // buffer after the header.
  return header.length > STREAM_MAX_BODY ? STREAM_ERR_LENGTH : 0;
}

void StreamFrameSign(const char* key, const uint8_t* frame, uint32_t part, const uint8_t* lastBlock,
                     uint8_t out[STREAM_SIG_LEN]) {
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  // The key length comes from strlen, so the key must be NUL-terminated text.
  mbedtls_md_hmac_starts(&ctx, reinterpret_cast<const uint8_t*>(key), strlen(key));
  mbedtls_md_hmac_update(&ctx, frame, part);
  mbedtls_md_hmac_update(&ctx, lastBlock, STREAM_BLOCK_LEN);
  mbedtls_md_hmac_finish(&ctx, out);
  mbedtls_md_free(&ctx);
}

int CheckRecvSignature(const char* key, const uint8_t* frame, uint32_t part, const uint8_t* lastBlock,
                       const uint8_t* sig) {
  uint8_t mac[STREAM_SIG_LEN];
  StreamFrameSign(key, frame, part, lastBlock, mac);
  // CRYPTO_memcmp takes the same time wherever the bytes differ; the computed MAC is wiped before
  // returning either result.
  const int ok = CRYPTO_memcmp(mac, sig, STREAM_SIG_LEN) == 0 ? 1 : 0;
  OPENSSL_cleanse(mac, sizeof mac);
  return ok;
}

void CalculateSignature(const char* password, const char* text, size_t len, char hex[STREAM_SIGN_HEX_LEN + 1]) {
  uint8_t mac[STREAM_SIG_LEN];
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const uint8_t*>(password),
                  strlen(password), reinterpret_cast<const uint8_t*>(text), len, mac);
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < STREAM_SIG_LEN; ++i) {
    // The high nibble comes first, two characters per byte, so 32 MAC bytes give the 64 hex
    // characters.
    hex[2 * i] = kHex[mac[i] >> 4];
    hex[2 * i + 1] = kHex[mac[i] & 15];
  }
  hex[STREAM_SIGN_HEX_LEN] = '\0';
  OPENSSL_cleanse(mac, sizeof mac);
}

bool StreamSignatureEqual(const char* expected, const std::string& got) {
  // Both lengths are checked before the compare, so CRYPTO_memcmp never reads past either text.
  return got.size() == STREAM_SIGN_HEX_LEN && strlen(expected) == STREAM_SIGN_HEX_LEN &&
         CRYPTO_memcmp(expected, got.data(), STREAM_SIGN_HEX_LEN) == 0;
}

bool StreamParseAuthInfo(const char* text, std::string* first, std::string* second) {
  const std::string_view all(text);
  // Texts over 256 characters are rejected before any splitting.
  if (all.size() > kAuthInfoMax) return false;
  const size_t comma = all.find(',');
  if (comma == std::string_view::npos) return false;
  // first is written before second is parsed, so a false result may still leave first changed.
  return split_pair(all.substr(0, comma), first) && split_pair(all.substr(comma + 1), second);
}
