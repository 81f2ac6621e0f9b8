#pragma once
// Doorbell video message: a clip of a few seconds that starts at the newest key
// frame of the media ring buffer (reader user 4: video channel 0, audio channel 9),
// its I frames and audio encrypted with a key made for each message, handed with
// the doorbell picture to the event notifications (DP 185). The same service passes
// the cloud's doorbell-status messages (MQTT 308) on to the application.
// zubo_ipc_video_msg_init and zubo_ipc_doorbell_record_start are declared with the
// camera SDK API.
//
// The clip: a 56-byte head (u32 LE: 1, video codec, frame rate, width, height and
// frame count of channel 0 (zeros for audio only), audio codec, sample bits,
// channel value and sample rate of channel 9; then the 16-byte IV), then one
// 24-byte frame header (u32 type, u32 size, u64 time stamp ms, u64 pts us) and the
// frame's bytes per frame; I frames and audio are AES-128-CBC (PKCS#7) ciphertext
// under the message key and the head's IV, P frames are plain.
#include <cstdint>

#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

enum video_msg_type_e : int {
  VIDEO_MSG_AUDIO_VIDEO = 0,
  VIDEO_MSG_VIDEO_ONLY = 1,
  VIDEO_MSG_AUDIO_ONLY = 2,
};

inline constexpr uint32_t VIDEO_MSG_PICTURE_MAX = 102400;  // a picture must be shorter
inline constexpr uint32_t VIDEO_MSG_HEAD_LEN = 56;
inline constexpr uint32_t VIDEO_MSG_FRAME_HEAD_LEN = 24;
inline constexpr int VIDEO_MSG_MAX_BITRATE = 2048;  // kbit/s of channel 0
inline constexpr int VIDEO_MSG_CLIP_DONE = -112;    // the clip is complete: time up or buffer full

// A message with event type 0 (motion) instead of 5 (leave message).
int zubo_ipc_leave_motion_msg(const char* picture, int size);
// Starts a message of an event type 0..22: 0; -1 not inited, a picture missing
// or of VIDEO_MSG_PICTURE_MAX bytes or more (types 0 and 1), a message running;
// -2 another event type; -3 out of memory.
int __leave_video_msg(const char* picture, int size, int eventType);
// Adds one frame to the clip being collected: 0; VIDEO_MSG_CLIP_DONE (the message
// goes to upload); -1 a P frame before the clip's first I frame (dropped); -3 the
// frame could not be encrypted (dropped). Called by the recording thread.
int __append_media_frame(const MediaFrame* frame);
// Stops the recording thread and frees the buffers; 0.
int zubo_ipc_video_msg_uninit();
