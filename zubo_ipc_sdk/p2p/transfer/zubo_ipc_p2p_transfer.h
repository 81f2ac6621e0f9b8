#pragma once
// P2P transfer service: the camera side of phone sessions. One listen thread
// accepts the library's sessions, checks each phone's login record and gives the
// session a slot with its command thread and frame sender; a watchdog ends
// sessions whose sent media stands still.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "p2p/src/zubo_rtc.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_ipc_sdk/p2p/common/zubo_ipc_p2p_auth.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

struct LogSeq;

inline constexpr uint32_t P2P_MAX_SLOTS = 5;  // ring-buffer users 5..9
inline constexpr uint32_t P2P_RING_USER_BASE = 5;
inline constexpr uint32_t P2P_MAGIC = 0x12345678;
inline constexpr uint32_t P2P_LOGIN_SIZE = 104;
inline constexpr int P2P_MEDIA_TABLE_SIZE = 52;
inline constexpr uint32_t P2P_PACKET_SIZE = 1378;
inline constexpr uint32_t P2P_REQ_HEAD_SIZE = 20;
// The handle of a service thread that is not running.
inline const pthread_t P2P_NO_THREAD = static_cast<pthread_t>(-1);

// Slot states and flags.
enum : uint32_t { P2P_SLOT_FREE = 0, P2P_SLOT_CONNECTED = 1, P2P_SLOT_STREAMING = 2 };
enum : uint32_t {
  P2P_FLAG_LIVE_VIDEO = 1u << 0,
  P2P_FLAG_LIVE_AUDIO = 1u << 1,
  P2P_FLAG_PLAYBACK = 1u << 2,
  P2P_FLAG_PB_AUDIO = 1u << 3,
  P2P_FLAG_PB_PAUSED = 1u << 4,
};

// Close reasons handed to the library.
enum : int {
  P2P_CLOSE_SECRET = 2,
  P2P_CLOSE_THREAD = 3,
  P2P_CLOSE_NO_SLOT = 4,
  P2P_CLOSE_LOGIN = 5,
  P2P_CLOSE_SESSION_END = 6,
  P2P_CLOSE_WEBRTC = 7,
  P2P_CLOSE_WATCHDOG = 8,
  P2P_CLOSE_USER = 9,
  P2P_CLOSE_QUIT = 10,
  P2P_CLOSE_SECRET_SET = 11,
};

// One slot per possible phone session. State, flags, counters and thread states
// are shared by the slot's threads, the listen thread and the watchdog; buffers
// change only under the lock.
struct ipc_p2p_session_t {
  MutexHandle lock = nullptr;
  std::atomic<int32_t> handle{-1};
  std::atomic<int32_t> cmd_run{0};  // 1 runs, 2 stop
  std::atomic<int32_t> cmd_running{0};
  std::atomic<uint32_t> state{P2P_SLOT_FREE};
  std::atomic<uint32_t> flags{0};
  uint8_t* frame_buf = nullptr;
  uint32_t frame_len = 0;
  uint8_t* video_pkt = nullptr;
  uint32_t video_pkt_len = 0;
  std::atomic<uint32_t> video_req_id{0};
  uint8_t* audio_pkt = nullptr;
  uint32_t audio_pkt_len = 0;
  std::atomic<uint32_t> audio_req_id{0};
  uint8_t* spare_audio = nullptr;
  std::atomic<int32_t> sending{0};
  uint32_t index = 0;
  uint8_t pb_request[P2P_REQ_HEAD_SIZE] = {};
  int32_t key_frame = 0;
  uint64_t video_pts = 0;
  uint64_t video_ts = 0;
  std::atomic<uint32_t> iframe_cnt{0};
  uint64_t audio_pts = 0;
  uint64_t audio_ts = 0;
  std::atomic<uint32_t> audio_cnt{0};
  std::atomic<uint32_t> live_mode{0};
  std::atomic<int32_t> sender_run{0};
  std::atomic<int32_t> sender_running{0};
  std::atomic<int32_t> open{0};
  uint32_t dl_req_id = 0;
  std::atomic<uint32_t> dl_state{0};
  uint8_t* dl_buf = nullptr;
  uint32_t dl_buf_size = 0;
  uint8_t dl_request[P2P_REQ_HEAD_SIZE] = {};
  // The reason the command thread closes the session with when it ends.
  std::atomic<int32_t> close_reason{P2P_CLOSE_SESSION_END};
  // Serialises whole answers on channel 0.
  std::mutex send_mutex;
};

// The service record (one per process).
struct ipc_p2p_transfer_t {
  char p2p_id[30];
  char cred1[30];
  char cred2[128];
  zubo_ipc_p2p_auth_t auth;
  uint32_t max_sessions;
  std::atomic<int32_t> inited;
  pthread_t listen_thread;
  std::atomic<int32_t> listen_run;
  uint32_t talk_codec;
  uint32_t talk_sample;
  uint32_t talk_databits;
  uint32_t talk_channel;
  std::atomic<int32_t> online_sessions;
  int32_t both_streams;
  int32_t def_live_mode;
  // Per video channel 0..7: codec, fps, GOP, bit rate, width, height; then
  // audio codec, sample index, databits index and channel of audio channel 9.
  uint32_t media[P2P_MEDIA_TABLE_SIZE];
  pthread_t watchdog_thread;
  std::atomic<int32_t> watchdog_run;
  pthread_t speaker_thread;
  std::atomic<int32_t> speaker_run;
  std::atomic<int32_t> speaker_owner;
  std::atomic<int32_t> speaker_owner_open;
  std::atomic<uint32_t> speaker_req_id;
  std::atomic<int32_t> speaker_started;
  std::atomic<uint32_t> talk_pkt_cnt;
  uint32_t talk_first_ms;
  uint32_t talk_first_ts;
  std::atomic<int32_t> secret_mode;
  LogSeq* log_seq;
};

// Media table positions.
inline constexpr int P2P_MT_VCODEC = 0, P2P_MT_FPS = 8, P2P_MT_GOP = 16, P2P_MT_BITRATE = 24, P2P_MT_WIDTH = 32,
                     P2P_MT_HEIGHT = 40, P2P_MT_ACODEC = 48, P2P_MT_ASAMPLE = 49, P2P_MT_ADATABITS = 50,
                     P2P_MT_ACHANNEL = 51;

ipc_p2p_transfer_t* p2p_transfer();
ipc_p2p_session_t* p2p_slots();
P2pEventCb p2p_event_cb();
P2pTalkAudioCb p2p_talk_cb();

// Codec and format maps to the P2P codes.
uint32_t __p2p_video_codec_trans(int32_t codec);
uint32_t __p2p_audio_codec_trans(int32_t codec);
uint32_t __p2p_audio_sample_trans(int32_t rate);
uint32_t __p2p_audio_databits_trans(int32_t bits);
uint32_t __p2p_audio_channel_trans(int32_t channel);

// A copy of the device's login record; the password and local key are read again
// when empty: false while either is still empty.
bool p2p_current_auth(zubo_ipc_p2p_auth_t* out);

// Checks a login record (P2P_LOGIN_SIZE bytes) against the device's login record:
// magic, terminated fields, user name and the lower-case digest of password "||"
// local key (never with empty device credentials).
bool p2p_login_record_ok(const char* rec, const zubo_ipc_p2p_auth_t& auth, int handle);

// The live mode a fresh slot starts in.
uint32_t p2p_default_live_mode();

// Entries of the "p2p_mod" log sequence (ending ones close and reset it).
void p2p_seq_none(uint8_t id, bool ending);
void p2p_seq_num(uint8_t id, int32_t value, bool ending);
void p2p_seq_text(uint8_t id, const char* text, bool ending);
void p2p_err_log_seq_cb(LogSeq* seq, uint32_t end_time, uint32_t repeat_count);

// Library start: 0; -1 no device record; -2 library init failed; -3 no listen thread.
int __p2p_v3_login_init();

// Occupied slots plus the WebRTC and cloud streamer sessions; -1 before init.
int zubo_ipc_get_alive_session_cnt();

// Not called in this system.
int zubo_ipc_tranfser_close();
int zubo_ipc_tranfser_secret_mode(int mode);
int zubo_ipc_tranfser_quit();
int zubo_ipc_get_client_conn_info(uint32_t* count, uint32_t** list);

// Watchdog timing: checks without sent media before a session is ended, and the
// pause between checks (defaults 120 and 10 s; tests shorten them).
void __p2p_watchdog_set_timing(uint32_t still_checks, uint32_t period_ms);

// Starts a joinable service thread (1 MB stack, named `name`) that runs fn(nullptr):
// 0 with *out its handle, or UNI_THRD_CREATE_FAILED (-3 without memory).
int p2p_service_thread_start(const char* name, void (*fn)(void*), pthread_t* out);
// Waits for a service thread to end; "pthread [%d] exit error" for P2P_NO_THREAD.
void __p2p_thread_exit(pthread_t thread);

// ---- Neighbour services started or counted by the transfer service ----------
// Starts a detached thread of one session (1 MB stack, named `name`) that runs
// fn(arg) and ends when fn returns: 0 or UNI_THRD_CREATE_FAILED (-3 without memory).
int p2p_slot_thread_start(const char* name, void (*fn)(void*), void* arg);
// Frame sender of a slot (run state 1, running flag set while it runs): 0 or the
// thread-creation error.
int p2p_sender_start(ipc_p2p_session_t* slot);
// The talk-back speaker task: 0 or the thread-creation error.
int p2p_speaker_start();
// Talk-back and event callbacks for the WebRTC sessions.
void p2p_webrtc_audio_init(P2pTalkAudioCb talk_cb, P2pEventCb event_cb, const IpcMediaInfo* media);
// Takes a WebRTC session of the library: 0, or negative when it was not created.
int p2p_webrtc_create_session(int handle, const rtc_session_info_t* info);
int p2p_webrtc_alive_cnt();
// Cloud streamer (zubo_ipc_sdk/TStreamer): its start-up before the transfer
// service, its sessions, and the secret mode (non-zero pauses it, 0 resumes).
void p2p_streamer_setup(P2pEventCb event_cb, P2pTalkAudioCb talk_cb, const IpcMediaInfo* media);
int p2p_streamer_alive_cnt();
void p2p_streamer_secret_mode(int mode);
