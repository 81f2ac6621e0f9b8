#pragma once
// G.711 companding between 16-bit linear PCM (host byte order) and 8-bit mu-law
// or A-law. The law argument: non-zero mu-law (PCMU), 0 A-law (PCMA).
// zubo_g711_decode is declared with the SDK API (zubo_ipc_sdk/zubo_ipc_api.h).
#include <cstdint>

// One code per 16-bit sample (len / 2 samples; an odd last byte is ignored);
// *outCount = codes written. 0, or -1 for a missing pointer.
int zubo_g711_encode(int law, const uint8_t* pcm, uint32_t len, uint8_t* out, uint32_t* outCount);
// 16 kHz PCM to 8 kHz codes: samples 0, 2, 4, ... only, no filtering (len / 4 codes).
int zubo_g711_encode_16K(int law, const uint8_t* pcm, uint32_t len, uint8_t* out, uint32_t* outCount);
// Each sample written twice (left, right); *outLen = count * 4 bytes. -1 for a missing pointer.
int zubo_pcm_mono_to_stereo(const int16_t* samples, uint32_t count, int16_t* out, uint32_t* outLen);
