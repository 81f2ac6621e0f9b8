#pragma once
// RTC session record and the session module's entry points used by the context.
#include <cstdint>
#include <mutex>

struct rtc_ctx_t;

enum rtc_session_state_t : int32_t {
  P2P_CONNECT = 0,
  DTLS_SRTP_KEY_NEGO = 1,
  STREAM = 2,
  FAILED = 3,
};

// Close reasons set by the context's commands.
enum : int32_t {
  RTC_CLOSE_REASON_CONNECT_BREAK = 3,
  RTC_CLOSE_REASON_LOCAL_CLOSE = 4,
  RTC_CLOSE_REASON_RESET = 11,
};

// Creation record of a session.
struct rtc_session_cfg_t {
  rtc_ctx_t* ctx;
  uint32_t connect_limit_ms;
  uint32_t lan_mode;
  uint32_t webrtc;
  int32_t callee;
  char remote_id[64];
  char session_id[64];
  char sub_dev_id[64];
  char moto_id[64];
  char trace_id[256];
  char auth[128];
  char local_ice_ufrag[32];
  char local_ice_pwd[32];
  char aes_key[64];
  uint32_t channel_count;
  int32_t stream_type;
  char ice_servers[2048];
  char udp_relay_token[2048];
  char tcp_relay_token[2048];
};

// One session. The context reads and writes the fields below; the session module
// owns the rest of its state.
struct rtc_session_t {
  int32_t handle;
  int32_t refcount;
  std::mutex ref_mutex;
  rtc_ctx_t* ctx;
  int32_t state;  // rtc_session_state_t
  rtc_session_cfg_t cfg;
  int32_t close_flag;  // 0 open, 1 closing asked, 2 unlinked
  int32_t connect_break;
  rtc_session_t* next;  // session list
  rtc_session_t* prev;
  int32_t accept_posted;
  uint32_t retransmit_interval_ms;
  uint64_t remote_online_ms;
  uint64_t last_retransmit_ms;
  int32_t close_reason;
  int32_t local_close_reason;
};

// Constructor: the session (registered on the context's list) or null with a close
// reason in *reason.
rtc_session_t* ctx_create_session(rtc_ctx_t* ctx, const rtc_session_cfg_t* cfg, int* reason);
// Releases everything a session owns.
void rtc_session_free(rtc_session_t* session);
