#pragma once
// libuv glue shared by the STUN binding socket, the TURN socket and the NAT
// detector: open a bound receiving UDP handle, send one datagram, resolve a
// server name asynchronously, and free a resolution that may have been detached.
#include <uv.h>

#include <cstddef>

#include "p2p/src/stun/zubo_stun_message.h"

// Allocates, binds and starts a UDP handle whose data is `owner`; logs each failed
// step under the caller's source name and returns 1001 (nothing left open).
int zubo_p2p_stun_udp_open(uv_loop_t* loop, const p2p_sockaddr_t* bind_addr, void* owner, uv_alloc_cb alloc_cb,
                           uv_udp_recv_cb recv_cb, const char* log_source, uv_udp_t** out);
// Stops receiving and closes the handle (freed in its close callback).
void zubo_p2p_stun_udp_close(uv_udp_t* udp);
// One datagram with uv_udp_try_send; the result is the library's to ignore.
int zubo_p2p_stun_udp_send(uv_udp_t* udp, const uint8_t* data, size_t len, const p2p_sockaddr_t* dst);

// Starts resolving host for datagram addresses of the family (AF_INET / AF_INET6);
// req->data is the owner. 0, or the libuv error.
int zubo_p2p_stun_resolve(uv_loop_t* loop, const char* host, int family, void* owner, uv_getaddrinfo_cb cb,
                          uv_getaddrinfo_t** out);
// Cancels a pending resolution and detaches it from its owner: its callback then
// only frees it (zubo_p2p_stun_resolve_done returns none).
void zubo_p2p_stun_resolve_detach(uv_getaddrinfo_t* req);
// In a resolution callback: the owner, or none when detached; frees req and res
// when detached.
void* zubo_p2p_stun_resolve_owner(uv_getaddrinfo_t* req, struct addrinfo* res);
// In a resolution callback: the first address of the family in a successful
// lookup, into out; false when there is none.
bool zubo_p2p_stun_resolved_addr(int status, const struct addrinfo* res, int family, p2p_sockaddr_t* out);
// Frees a finished resolution.
void zubo_p2p_stun_resolve_free(uv_getaddrinfo_t* req, struct addrinfo* res);
