#pragma once
// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks).
#include <cstdint>

// Writes the Base64 text of len bytes and a NUL into out, which holds
// 4 * ceil(len / 3) + 1 bytes; len <= 0 gives the empty text. Returns out.
char* uni_base64_encode(const uint8_t* data, char* out, int len);

inline constexpr int UNI_BASE64_BAD_TEXT = -1;  // bad length, character or padding
inline constexpr int UNI_BASE64_NO_ROOM = -2;   // out_size smaller than the decoded bytes

// Decodes NUL-terminated Base64 text into out (out_size bytes). The whole text is
// checked before anything is written: its length must be a multiple of four and
// "=" may only end the last group ("xx==" or "xxx="). Returns the decoded length.
// out may be the text itself: each group is read before its bytes are written.
int uni_base64_decode(const char* text, uint8_t* out, int out_size);
