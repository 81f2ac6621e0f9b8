#pragma once
// Public interface of the P2P library: the init record and the library's life.
#include <cstdint>

// Version word (printed highest byte first) and the banner of this release.
inline constexpr uint32_t ZUBO_P2P_RTC_VERSION = 0xf4030301;
inline constexpr char ZUBO_P2P_RTC_BANNER[] = "zubo_p2p_sdk_v3.3.1";
inline constexpr char ZUBO_P2P_RTC_BUILD_DATE[] = "Nov 20 2020";
inline constexpr char ZUBO_P2P_RTC_BUILD_TIME[] = "16:00:00";

inline constexpr uint32_t ZUBO_P2P_MAX_CHANNELS = 8;
inline constexpr uint32_t ZUBO_P2P_MAX_SESSIONS = 1024;

// Optional AES-128-CBC hooks of the embedding program: all four or none.
struct rtc_aes_cb_t {
  // Creates a context into *slot; success is judged by the slot being set.
  int (*create)(void** slot, const char* mode, const char* direction, const uint8_t* key, int key_bits);
  int (*on_destroy)(void* aes);
  int (*on_encrypt)(void* aes, int length, uint8_t* iv, const uint8_t* in, uint8_t* out);
  int (*on_decrypt)(void* aes, int length, uint8_t* iv, const uint8_t* in, uint8_t* out);
};

// Init record, copied whole by zubo_p2p_rtc_init.
struct rtc_options_t {
  char local_id[80];
  // Outgoing signalling over MQTT to peer "to".
  int (*signaling)(const char* to, const char* text, int length);
  // Outgoing signalling over the module MQTT connection.
  int (*moto_signaling)(const char* moto_id, const char* text, int length);
  // Outgoing signalling to a LAN client.
  int (*lan_signaling)(const char* to, const char* text, int length);
  // One log record (JSON text shorter than 8192 bytes).
  int (*log)(const char* text, int length);
  // Checks a WebRTC offer's "auth" value; negative rejects the session.
  int (*auth)(const char* local_id, int local_id_len, const char* auth, int auth_len);
  struct {
    rtc_aes_cb_t aes;
  } cb;
  uint32_t max_channel_number;
  uint32_t max_session_number;
  int32_t max_send_buffer_size[ZUBO_P2P_MAX_CHANNELS];
  int32_t max_recv_buffer_size[ZUBO_P2P_MAX_CHANNELS];
  uint32_t video_bitrate_kbps;
};

// One media frame of a WebRTC session.
struct rtc_frame_t {
  uint8_t* data;     // frame bytes (send) or the caller's buffer (receive)
  int32_t capacity;  // receive: size of the caller's buffer
  int32_t length;    // send: frame length; receive: bytes delivered
  uint64_t pts;      // send: presentation time in us; receive: RTP timestamp / 8
  uint64_t timestamp;  // send: ms, kept with the frame; receive: RTP timestamp / 8
  int32_t type;        // 0 audio, 1 video, 2 video key frame
};

// Filled by zubo_p2p_rtc_get_session_info (zeroed first).
struct rtc_session_info_t {
  int32_t handle;
  int32_t webrtc;  // 1 WebRTC, 0 KCP
  char audio_codec[64];
  int32_t audio_clock;
  int32_t audio_channels;
  char video_codec[64];
  int32_t video_clock;
  char trace_id[128];
  char session_id[64];
  char sub_dev_id[64];
  int32_t stream_type;
};

// Caller-side connect settings.
struct rtc_connect_opt_t {
  int32_t lan_mode;
  int32_t timeout_ms;
};

// Result codes of the calls.
enum {
  RTC_ERR_NOT_INIT = -1,
  RTC_ERR_TIMEOUT = -3,
  RTC_ERR_INVALID = -5,
  RTC_ERR_NO_SESSION = -11,
  RTC_ERR_CLOSED = -13,
  RTC_ERR_LISTEN_BREAK = -16,
};

uint32_t zubo_p2p_rtc_get_version();
int zubo_p2p_rtc_get_ability();
// 0 on success or when already initialised, -1 on failure (nothing left behind).
int zubo_p2p_rtc_init(const rtc_options_t* opt);
// Stops the library's threads and frees everything; 0.
int zubo_p2p_rtc_deinit();

// Signalling in (any thread).
int zubo_p2p_rtc_set_signaling(void* unused, const char* text, int length);
int zubo_p2p_rtc_set_signaling_v2(void* unused, const char* text, int length, const char* user_str);
int zubo_p2p_rtc_get_signaling_user_string(void* unused, const char* text, int length, char* buf, int size);

// Sessions.
int zubo_p2p_rtc_listen();
int zubo_p2p_rtc_listen_break();
int zubo_p2p_rtc_connect(const char* remote_id, const char* token, int token_len, const char* trace_id,
                         rtc_connect_opt_t opt);
int zubo_p2p_rtc_connect_break();
int zubo_p2p_rtc_close(int handle, int reason);
int zubo_p2p_rtc_get_session_info(int handle, rtc_session_info_t* info);
int zubo_p2p_rtc_check_session(int handle);
int zubo_p2p_rtc_reset_local_id(const char* local_id);
int zubo_p2p_rtc_set_remote_online(const char* remote_id);

// Data on KCP sessions.
int zubo_p2p_rtc_send_data(int handle, int channel, const char* data, int length, int wait_ms);
int zubo_p2p_rtc_recv_data(int handle, int channel, char* buf, int* length, int wait_ms);
int zubo_p2p_rtc_check_buffer(int handle, int channel, int* send_excess, int* recv_excess);
int zubo_p2p_rtc_get_send_queue_len(int handle, int channel);
int zubo_p2p_rtc_send_ctrl_data(int handle, const char* data, int length, int wait_ms);
int zubo_p2p_rtc_recv_ctrl_data(int handle, char* buf, int* length, int wait_ms);

// Media on WebRTC sessions.
int zubo_p2p_rtc_send_frame(int handle, rtc_frame_t* frame);
int zubo_p2p_rtc_recv_frame(int handle, rtc_frame_t* frame);
