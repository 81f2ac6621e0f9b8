#pragma once
// Talk-back speaker task: one process-wide thread reads the talk-back packets of
// the session that owns the speaker (channel 2), checks them and hands each block
// of audio to the application's talk-back callback.
#include <cstdint>

// Header in front of every talk-back packet (little-endian on the wire).
struct p2p_talk_head_t {
  uint32_t magic;
  uint32_t req_id;
  uint32_t codec;     // P2P audio codec 128..137
  uint32_t sample;    // P2P sample index 0..8
  uint32_t databits;  // 0 8-bit, 1 16-bit
  uint32_t channel;   // 0 mono, 1 stereo
  uint32_t timestamp;  // ms
  uint32_t len;        // payload bytes
};
static_assert(sizeof(p2p_talk_head_t) == 32);

inline constexpr uint32_t P2P_TALK_BUF_SIZE = 16384;
// How far a packet's time stamp may run ahead of the time since the first one.
inline constexpr uint32_t P2P_TALK_AHEAD_MS = 5000;

// Reverse maps of the received P2P codes.
uint32_t __p2p_audio_codec_trans2(uint32_t codec);
uint32_t __p2p_audio_sample_trans2(uint32_t index);
uint32_t __p2p_audio_databits_trans2(uint32_t index);
uint32_t __p2p_audio_channel_trans2(uint32_t channel);

// The timing rule: true when the packet is overdue (dropped). The first packet of
// a talk-back (count 0) stores the arrival and time stamp and sets the count to 1;
// later ones are overdue when their time stamp runs more than 5 s ahead of the
// time since the first (the difference taken unsigned), else they count.
bool __p2p_speak_overdue(int owner, uint32_t nowMs, uint32_t timestamp);

// Starts the task (speaker run state 1, its handle in speaker_thread): 0 or the
// thread-creation error.
int p2p_speaker_start();
