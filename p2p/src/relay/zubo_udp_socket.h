#pragma once
// UDP relay socket: handshake resent every tick, bare KCP datagrams, replies
// taken only from the server's address.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "p2p/src/relay/zubo_relay_socket.h"

constexpr size_t UDP_RELAY_RECV_AREA = 4096;

// A socket that starts at once; null after logging on failure.
relay_sock_t* zubo_p2p_udp_sock_create(const relay_sock_cfg_t* cfg);
// One received datagram as the receive callback takes it (also used by the
// receive fuzz target); truncated marks a datagram cut to the receive area.
void zubo_p2p_udp_sock_receive(relay_sock_t* sock, const uint8_t* data, ssize_t nread, const sockaddr* from,
                               bool truncated);
