#pragma once
// STUN client transaction: sends one encoded request, retransmits it on a libuv
// timer and completes once, with the response or with a time-out.
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "p2p/src/stun/zubo_stun_message.h"

struct stun_client_tsx_t;

struct stun_tsx_cb_t {
  // status 0 success, the ERROR-CODE of an error response, or 10004 on time-out.
  void (*on_complete)(stun_client_tsx_t* tsx, int status, const stun_msg_t* response, const p2p_sockaddr_t* src);
  int (*on_send)(stun_client_tsx_t* tsx, const uint8_t* pkt, size_t len);
};

enum {
  ZUBO_P2P_STUN_TSX_RELIABLE = 0,
  ZUBO_P2P_STUN_TSX_RETRANSMIT = 1,
};

// rto: first interval in ms. 1004 without on_send, 1001 out of memory.
int zubo_p2p_stun_client_tsx_create(uint16_t rto, uv_loop_t* loop, const stun_tsx_cb_t* cb, stun_client_tsx_t** out);
// Keeps the packet (owned by the caller for the transaction's life) and sends it.
int zubo_p2p_stun_client_tsx_start(stun_client_tsx_t* tsx, int mode, const uint8_t* pkt, size_t len);
int zubo_p2p_stun_client_tsx_retransmit(stun_client_tsx_t* tsx);
// 10003 for a message that is not a response.
int zubo_p2p_stun_client_tsx_on_rx_msg(stun_client_tsx_t* tsx, const stun_msg_t* response, const p2p_sockaddr_t* src);
int zubo_p2p_stun_client_tsx_destroy(stun_client_tsx_t* tsx);
void zubo_p2p_stun_client_tsx_set_user_data(stun_client_tsx_t* tsx, void* data);
void* zubo_p2p_stun_client_tsx_get_user_data(const stun_client_tsx_t* tsx);
