#pragma once
// TCP relay socket: connection (IPv4 literal or NAT64 resolution), copied
// writes, stream reassembly of relay units.
#include <cstdint>

#include "p2p/src/relay/zubo_relay_socket.h"

constexpr uint32_t TCP_RELAY_STREAM_CAP = 4096;
constexpr uint32_t TCP_RELAY_READ_AREA = 1024;

// A socket that starts connecting at once; null after logging on failure.
relay_sock_t* zubo_p2p_tcp_sock_create(const relay_sock_cfg_t* cfg);
// Bytes queued on the stream and not yet written.
uint32_t zubo_p2p_tcp_sock_pending_bytes(const relay_sock_t* sock);
// Feeds received bytes through reassembly as a read would (used by the read
// callback and by the reassembly fuzz target).
void zubo_p2p_tcp_sock_feed(relay_sock_t* sock, const uint8_t* data, size_t len);
