#pragma once
// Frames between the streamer and the cloud media gateway: a 28-byte header of
// big-endian words (1, frame type, bytes that follow, 16-character IV), then the
// frame's own fields, the AES-128-CBC ciphertext and an HMAC-SHA256 signature
// over the frame's fields and the last ciphertext block.
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t STREAM_HEADER_LEN = 28;
inline constexpr uint32_t STREAM_IV_LEN = 16;
inline constexpr uint32_t STREAM_SIG_LEN = 32;
inline constexpr uint32_t STREAM_BLOCK_LEN = 16;
// Signed parts: header and fields up to the ciphertext.
inline constexpr uint32_t STREAM_CMD_PART = 64;
inline constexpr uint32_t STREAM_AUDIO_PART = 68;
inline constexpr uint32_t STREAM_VIDEO_PART = 72;
// Command frames: id and session id only, and the least with a payload (one
// ciphertext block); the least audio frame.
inline constexpr uint32_t STREAM_CMD_BARE = 36;
inline constexpr uint32_t STREAM_CMD_MIN_PAYLOAD = STREAM_CMD_PART - STREAM_HEADER_LEN + STREAM_BLOCK_LEN + STREAM_SIG_LEN;
inline constexpr uint32_t STREAM_AUDIO_MIN = STREAM_AUDIO_PART - STREAM_HEADER_LEN + STREAM_BLOCK_LEN + STREAM_SIG_LEN;
inline constexpr uint32_t STREAM_RECV_BUF_LEN = 4200;
inline constexpr uint32_t STREAM_MAX_BODY = STREAM_RECV_BUF_LEN - STREAM_HEADER_LEN;
// Header, fields, padding and signature around a media frame's data.
inline constexpr uint32_t STREAM_FRAME_OVERHEAD = 120;
inline constexpr uint32_t STREAM_ID_LEN = 32;  // session ids, user names, passwords
inline constexpr uint32_t STREAM_SIGN_HEX_LEN = 64;

enum StreamFrameType : uint32_t {
  STREAM_FRAME_P = 0,
  STREAM_FRAME_I = 1,
  STREAM_FRAME_AUDIO = 3,
  STREAM_FRAME_CMD = 4,
};

enum StreamCmdId : uint32_t {
  STREAM_CMD_AUTH_REQUEST = 0,
  STREAM_CMD_AUTH_CHALLENGE = 1,
  STREAM_CMD_AUTH_ANSWER = 2,
  STREAM_CMD_AUTH_RESULT = 3,
  STREAM_CMD_END = 4,
  STREAM_CMD_STREAM_TYPE = 5,
  STREAM_CMD_SPEAKER = 6,
};

inline constexpr int STREAM_ERR_LENGTH = -918;
inline constexpr int STREAM_ERR_TYPE = -4;

struct StreamFrameHeader {
  uint32_t version;
  uint32_t type;
  uint32_t length;  // bytes after the header
  uint8_t iv[STREAM_IV_LEN];
};

void StreamPutBe32(uint8_t* out, uint32_t v);
void StreamPutBe64(uint8_t* out, uint64_t v);
uint32_t StreamGetBe32(const uint8_t* in);
uint64_t StreamGetBe64(const uint8_t* in);

void StreamEncodeHeader(uint8_t* out, uint32_t type, uint32_t length, const uint8_t* iv);
StreamFrameHeader StreamDecodeHeader(const uint8_t* in);
// Whether the body a received header announces may be read: 0; STREAM_ERR_TYPE
// for a type other than 0, 1, 3 and 4; STREAM_ERR_LENGTH for a length the
// receive buffer cannot hold or below the type's least.
int StreamCheckHeader(const StreamFrameHeader& header);

// HMAC-SHA256 keyed with key over the frame's first part bytes and the 16 bytes
// of the last ciphertext block.
void StreamFrameSign(const char* key, const uint8_t* frame, uint32_t part, const uint8_t* lastBlock,
                     uint8_t out[STREAM_SIG_LEN]);
// 1 when sig is that HMAC (compared in constant time), else 0.
int CheckRecvSignature(const char* key, const uint8_t* frame, uint32_t part, const uint8_t* lastBlock,
                       const uint8_t* sig);
// HMAC-SHA256 keyed with the session password over the text, as 64 lower-case
// hex characters and a terminator.
void CalculateSignature(const char* password, const char* text, size_t len, char hex[STREAM_SIGN_HEX_LEN + 1]);
// Equal texts of exactly 64 characters, compared in constant time.
bool StreamSignatureEqual(const char* expected, const std::string& got);
// Splits "name=value,name=value" (at most 256 characters) at its first comma and
// each part at its first "=": true with both values.
bool StreamParseAuthInfo(const char* text, std::string* first, std::string* second);
