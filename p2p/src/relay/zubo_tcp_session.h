#pragma once
// TCP relay session: one TCP relay socket per usable server URL of the relay
// token, the first to complete the handshake carries the RTC session's KCP
// datagrams. Worker thread only. Results: 0, 1001 creation failure, 1004 null
// session or wrong state.
#include <cstddef>
#include <cstdint>

#include "p2p/src/relay/zubo_relay_link.h"

struct tcp_session_t;  // a relay_link_t behind the TCP relay's own name

int zubo_p2p_tcp_session_create(const relay_cfg_t* cfg, tcp_session_t** out);
void zubo_p2p_tcp_session_destroy(tcp_session_t* session);
int zubo_p2p_tcp_session_send(tcp_session_t* session, const uint8_t* data, size_t len);
int zubo_p2p_tcp_session_set_user_data(tcp_session_t* session, void* owner);
void* zubo_p2p_tcp_session_get_user_data(const tcp_session_t* session);
int zubo_p2p_tcp_session_get_info(const tcp_session_t* session, relay_info_t* out);
int zubo_p2p_tcp_session_pause_read(tcp_session_t* session);
int zubo_p2p_tcp_session_resume_read(tcp_session_t* session);
int zubo_p2p_tcp_session_pending_write_bytes(const tcp_session_t* session);
