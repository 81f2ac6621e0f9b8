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

// 0 on success or when already initialised, -1 on failure (nothing left behind).
int zubo_p2p_rtc_init(const rtc_options_t* opt);
// Stops the library's threads and frees everything; 0.
int zubo_p2p_rtc_deinit();
