#pragma once
// RTC session record and the session module's entry points.
#include <cjson/cJSON.h>
#include <uv.h>

#include <cstdint>
#include <mutex>

#include "p2p/src/relay/zubo_relay_machine.h"
#include "p2p/src/sdp/zubo_sdp.h"

struct rtc_ctx_t;
struct rtc_channel_t;
struct ice_session_t;
struct udp_session_t;
struct tcp_session_t;
struct zubo_p2p_block_allocator_t;
struct rtc_media_t;

enum rtc_session_state_t : int32_t {
  P2P_CONNECT = 0,
  DTLS_SRTP_KEY_NEGO = 1,
  STREAM = 2,
  FAILED = 3,
};

// Close reasons.
enum : int32_t {
  RTC_CLOSE_REASON_DTLS = 2,
  RTC_CLOSE_REASON_CONNECT_BREAK = 3,
  RTC_CLOSE_REASON_LOCAL_CLOSE = 4,
  RTC_CLOSE_REASON_REMOTE = 5,
  RTC_CLOSE_REASON_KEEPALIVE = 6,
  RTC_CLOSE_REASON_AUTH = 7,
  RTC_CLOSE_REASON_FINGERPRINT = 9,
  RTC_CLOSE_REASON_CONNECT_FAILED = 10,
  RTC_CLOSE_REASON_RESET = 11,
  RTC_CLOSE_REASON_LIMIT = 12,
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

inline constexpr int RTC_SESSION_KEY_LEN = 16;
inline constexpr int RTC_CTRL_AREA = 4096;
// At most this many remote candidates and incoming records are kept per session.
inline constexpr int RTC_MAX_REMOTE_CANDIDATES = 64;
inline constexpr int RTC_MAX_INCOMING_RECORDS = 128;

// One session. Everything but the reference count, the channels and the
// configuration belongs to the worker.
struct rtc_session_t {
  int32_t handle;
  int32_t refcount;
  std::mutex ref_mutex;
  rtc_ctx_t* ctx;

  zubo_p2p_sdp_t remote_sdp;
  zubo_p2p_sdp_t local_sdp;

  zubo_p2p_block_allocator_t* allocator;
  rtc_channel_t* channels;  // channel_count + 1, the control channel last

  uv_timer_t* timer;
  int32_t state;  // rtc_session_state_t
  relay_machine_t machine;  // state, entered flag, start and limit of the table-driven run
  rtc_session_cfg_t cfg;

  udp_session_t* udp;
  ice_session_t* ice;
  tcp_session_t* tcp;
  int32_t nat_type_v4;
  int32_t nat_type_v6;
  int32_t ice_status;
  int32_t udp_status;
  int32_t tcp_status;
  int32_t dtls_result;

  int32_t close_flag;  // 0 open, 1 closing asked, 2 unlinked
  int32_t remote_disconnect;
  int32_t connect_break;
  rtc_session_t* next;  // session list
  rtc_session_t* prev;
  int32_t accept_posted;

  cJSON* outgoing;  // signalling records
  cJSON* incoming;
  int32_t remote_candidates;

  uint32_t retransmit_interval_ms;
  uint64_t created_ms;
  uint64_t first_ice_data_ms;
  uint64_t first_udp_data_ms;
  uint64_t first_tcp_data_ms;
  uint64_t answer_ms;
  uint64_t remote_online_ms;
  uint64_t stream_ms;
  uint64_t failed_ms;
  uint64_t last_retransmit_ms;
  uint64_t connected_ms;
  uint64_t path_ms[5];  // first signalling per path code 1..4

  int32_t close_reason;
  int32_t local_close_reason;

  int32_t transport_updates;
  int32_t ice_recv_bytes, udp_recv_bytes, tcp_recv_bytes;
  int32_t ice_sent_bytes, udp_sent_bytes, tcp_sent_bytes;
  uint32_t weight_ice, weight_udp, weight_tcp;

  rtc_media_t* media;  // DTLS, SRTP, RTP sessions, frame lists and statistics of WebRTC sessions

  uint8_t key[RTC_SESSION_KEY_LEN];
  uint8_t ctrl_area[RTC_CTRL_AREA];
  int32_t ctrl_fill;
  int32_t ctrl_skip;  // bytes of a record too long for the area still to drop
};

// Constructor: the session, registered on the context's list with its timer running,
// or null with a close reason (12 at the session limit, else 0) in *reason.
rtc_session_t* ctx_create_session(rtc_ctx_t* ctx, const rtc_session_cfg_t* cfg, int* reason);
// Releases everything a session owns.
void rtc_session_free(rtc_session_t* session);

// Sets the close reason when the session has none yet.
void rtc_session_set_close_reason(rtc_session_t* session, int32_t reason);
// Runs the state machine now and then every 5 ms.
void rtc_session_kick(rtc_session_t* session);
// Timer callback of the state machine.
void rtc_session_state_machine(uv_timer_t* timer);
// Creates the ICE agent and the relays the configuration names; 0, or -1 when one
// cannot take the session as its owner.
int rtc_session_start_transports(rtc_session_t* session);
// Recomputes the transport weights from the statuses.
void rtc_session_transport_update(rtc_session_t* session);
// Worker entry of a received datagram (after the transport's bookkeeping).
void rtc_session_on_packet(rtc_session_t* session, const uint8_t* data, size_t len);
// Names of the states as logged.
const char* rtc_session_state_name(int state);
