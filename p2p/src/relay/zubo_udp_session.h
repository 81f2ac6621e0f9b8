#pragma once
// UDP relay session: one UDP relay socket per usable server URL of the relay
// token, the first to complete the handshake carries the RTC session's KCP
// datagrams. Worker thread only. Results: 0, 1001 creation failure, 1004 null
// session or wrong state.
#include <cstddef>
#include <cstdint>

#include "p2p/src/relay/zubo_relay_link.h"

struct udp_session_t;  // a relay_link_t behind the UDP relay's own name

int zubo_p2p_udp_session_create(const relay_cfg_t* cfg, udp_session_t** out);
void zubo_p2p_udp_session_destroy(udp_session_t* session);
int zubo_p2p_udp_session_send(udp_session_t* session, const uint8_t* data, size_t len);
int zubo_p2p_udp_session_set_user_data(udp_session_t* session, void* owner);
void* zubo_p2p_udp_session_get_user_data(const udp_session_t* session);
int zubo_p2p_udp_session_get_info(const udp_session_t* session, relay_info_t* out);
int zubo_p2p_udp_session_pause_read(udp_session_t* session);
int zubo_p2p_udp_session_resume_read(udp_session_t* session);
