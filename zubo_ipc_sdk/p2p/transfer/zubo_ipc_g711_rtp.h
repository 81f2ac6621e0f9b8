#pragma once
// RTP packets of PCM and G.711 audio blocks, and their unpacker.
#include <cstdint>

inline constexpr int ZUBO_RTP_PCM_MAX_PAYLOAD = 1414;

// P2P audio codec numbers that select the payload type.
inline constexpr int ZUBO_P2P_AUDIO_G711U = 133;
inline constexpr int ZUBO_P2P_AUDIO_G711A = 134;

// Writes header and block into packet; *packetLen = length + 12, or 0 (nothing
// copied) for a block above 1414 bytes. Payload type 0 for codec 133, 8 for 134,
// 99 for any other; 0, or -2 for bad arguments.
int zubo_ipc_pack_pcm_rtp(const uint8_t* data, int len, int codec, int* packetLen, uint8_t* packet, uint32_t timestamp,
                          int index);
// The bytes after the 12-byte header into out; *outLen: capacity in, length out. 0 or -2.
int zubo_ipc_unpack_pcm_rtp(const uint8_t* packet, int len, uint8_t* out, int* outLen);
