#pragma once
// Live frame sender: one thread per occupied slot ("p2p_video") reads live frames
// from the media ring buffer, packs them into RTP packets, puts a frame header in
// front of each and writes them on channel 1 (video) or 2 (audio) of the slot's
// session. The playback sends use the same packing and writing routines.
#include <cstdint>

#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

// Ring-buffer video channel of each live mode (index live mode - 1).
inline constexpr uint32_t live_mode_channel_table[16] = {2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The channel a live mode reads: live modes 0 and above 16 read channel 0.
uint32_t p2p_live_channel(uint32_t liveMode);

// Frame header in front of every packet (little-endian): 28 bytes for P frames,
// 36 for I frames and audio; the last word is the length of the packet after it.
inline constexpr uint32_t P2P_FRAME_HEAD_P = 28;
inline constexpr uint32_t P2P_FRAME_HEAD_EXT = 36;
// The library's send-buffer excess above which the writer waits.
inline constexpr int P2P_SEND_EXCESS_MAX = 131072;
// P2P codes of the frame sender.
inline constexpr uint32_t P2P_VIDEO_H265 = 20;
inline constexpr uint32_t P2P_AUDIO_PCM = 129;
inline constexpr uint32_t P2P_AUDIO_AAC = 131;
// Results beside the Part's: a packer failure (the frame is dropped) and a frame
// torn by the ring buffer's writer while it was copied (dropped as well).
inline constexpr int P2P_SEND_PACK_FAILED = -3;
inline constexpr int P2P_SEND_TORN = -4;

// Fills the frame header of the slot's video (audio 0) or audio stream, all but
// the packet length; *headerLen = 28 or 36. 0; -1 bad index or outputs.
int __p2p_ext_protocol_pack(uint32_t index, int audio, uint8_t* header, uint32_t* headerLen);

// One Annex-B frame as packets on channel 1: 0 all written; -2 bad input; -1 the
// library refused the buffer check; P2P_SEND_PACK_FAILED.
int __p2p_pack_h264_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t index);
int __p2p_pack_h265_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t index);
// ADTS data, one packet per AAC frame on channel 2: 0 or the first failed write's
// result; P2P_SEND_PACK_FAILED for a frame past the data; -2 bad input.
int __p2p_pack_aac_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t index);
// One PCM/G.711 block (at most 1330 bytes) on channel 2: the write's result;
// P2P_SEND_PACK_FAILED; -2 bad input or too long.
int __p2p_pack_g711_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t codec, uint32_t index);
// Writes the slot's video (1) or audio (2) packet buffer, waiting while the
// channel's send buffer holds more than 131072 bytes: 0 written or nothing to do;
// -1 buffer check failed; -2 bad arguments.
int __p2p_send_rtp_data(uint32_t index, int channel);

// Pushes one frame to every streaming slot with live video (audio) on; the last
// send's result; -1 not initialised; -2 no frame.
int zubo_ipc_live_send_video_frame(PlaybackVideoFrame* frame);
int zubo_ipc_live_send_audio_frame(PlaybackAudioFrame* frame);

// The PCM/G.711 payload that fits the packet buffer after a 36-byte frame header
// and the 12-byte RTP header, and the AAC payload after its 16-byte RTP part.
inline constexpr uint32_t P2P_PCM_PAYLOAD_MAX = P2P_PACKET_SIZE - P2P_FRAME_HEAD_EXT - 12;  // 1330
inline constexpr uint32_t P2P_AAC_PAYLOAD_MAX = P2P_PACKET_SIZE - P2P_FRAME_HEAD_EXT - 16;  // 1326
