#pragma once
// WebRTC camera sessions: up to four browser-style RTC sessions of the P2P
// library, each served by one thread that sends the ring buffer's H.264 video and
// the microphone's audio (as G.711 mu-law) and hands the peer's talk-back audio
// to the application; control messages ("resolution", "speaker", "mic", "video")
// arrive on the module MQTT channel as module "webrtc" and are answered there. The
// check of a WebRTC offer's "auth" value lives here too.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zubo_adapter/uni_thread.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

struct cJSON;

inline constexpr int IPC_WEBRTC_SESSION_MAX = 4;
inline constexpr int IPC_WEBRTC_RING_USER = 10;  // ring-buffer user of slot 0; slot n reads as 10 + n
inline constexpr int IPC_WEBRTC_AUDIO_BUF = 1600;
inline constexpr int IPC_WEBRTC_TALK_BUF = 1024;
inline constexpr int IPC_WEBRTC_CLOSE_REASON = 200;
inline constexpr int IPC_WEBRTC_MQTT_PROTOCOL = 312;
inline constexpr int IPC_WEBRTC_ANSWER_MAX = 1023;  // characters of a control answer

// Optional hooks of the embedding program (each called with the user data, 0, 0).
struct ipc_webrtc_hooks_t {
  void* user;
  int (*start_query)(void* user, int, int);  // non-zero refuses streaming
  int (*stopped)(void* user, int, int);
};

// One session slot. Flags the MQTT thread writes and the session thread reads
// are atomics; the rest is set when the slot is claimed, under the slot mutex.
struct ipc_webrtc_session_t {
  std::atomic<uint8_t> in_use;
  std::atomic<uint8_t> running;  // the thread loops while 1
  uint8_t index;                 // 0-3
  std::atomic<uint8_t> video_started;
  uint8_t audio_started;
  std::atomic<uint8_t> video_channel;  // 1 sub stream, else main stream
  std::atomic<uint8_t> mic;
  std::atomic<uint8_t> speaker;  // 1: the session reads talk-back
  std::atomic<uint8_t> video;
  char session_id[64];
  pthread_t thread;
  int32_t handle;  // RTC session
  int32_t key_frame_sent;
  std::vector<uint8_t> frame;  // the video frame being sent, copied out of the ring buffer
};

// One control message, as parsed.
struct ipc_webrtc_ctrl_t {
  char tid[33];
  char sub_dev_id[26];
  char session_id[64];
  char cmd[64];
  int8_t value;
};

// The module record (process-wide).
struct ipc_webrtc_t {
  std::atomic<uint8_t> private_mode;
  P2pTalkAudioCb talk_cb;
  P2pEventCb event_cb;
  ipc_webrtc_hooks_t hooks;
  IpcMediaInfo media;
  ipc_webrtc_session_t sessions[IPC_WEBRTC_SESSION_MAX];
  std::atomic<int32_t> speaker_on;     // written under speaker_mutex
  std::atomic<int32_t> speaker_index;  // written under speaker_mutex
  MutexHandle speaker_mutex;
  std::mutex slot_mutex;  // claims, releases and session-id lookups
};

extern ipc_webrtc_t g_ipc_webrtc;

int zubo_ipc_webrtc_audio_init(P2pTalkAudioCb talk_cb, P2pEventCb event_cb, const IpcMediaInfo* media);
// Takes the first free slot for an accepted RTC session and starts its thread. 0; -1
// in private mode, with every slot busy or when the thread cannot start.
int zubo_ipc_webrtc_create_session(int handle, const char* session_id);
void* zubo_ipc_webrtc_session_proc(void* session);
// The module channel's receiver of "webrtc" messages.
int zubo_ipc_webrtc_parse(cJSON* msg);
int webRtc_set_callback(const ipc_webrtc_ctrl_t* ctrl);
int webRtc_set_audio(const ipc_webrtc_ctrl_t* ctrl, ipc_webrtc_t* module);
// Slot index of an in-use session with that id; -1 for none.
int __webRtc_sessionId_2_channel(const char* session_id);
// Sends the next audio frame: 0 nothing to do, -1 no frame, -2 send failure (the
// session ends), else the library's result.
int zubo_ipc_webrtc_pack_audio(ipc_webrtc_session_t* session);
// Sends the next video frame; results as for audio.
int zubo_ipc_webrtc_pack_video(ipc_webrtc_session_t* session);
// Converts one microphone frame into out (IPC_WEBRTC_AUDIO_BUF bytes, zeroed by the
// caller) by codec and sample rate; the number of bytes to send, -1 to drop it.
int zubo_ipc_webrtc_convert_audio(int codec, int sample_rate, const uint8_t* in, uint32_t len, uint8_t* out);
int zubo_ipc_webrtc_alive_cnt(int* out);
int zubo_ipc_webrtc_set_private_mode(int flag);
int zubo_ipc_webrtc_stop();
int zubo_ipc_webrtc_init(const ipc_webrtc_hooks_t* hooks);
// 1 while a WebRTC session holds the unit's speaker.
int zubo_ipc_webrtc_speaker_busy();
// Offer authentication: expected must be the Base64 of HMAC-SHA256(key, message)
// (44 characters), compared in constant time over its whole length: 0 or -1.
int __webrtc_auth_check(const char* key, const char* message, const char* expected, int expected_len);
