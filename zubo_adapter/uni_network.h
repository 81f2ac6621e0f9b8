#pragma once
// Sockets of the OS adapter: IPv4 wrappers taking addresses and ports in host
// byte order, errno translation into socket codes, the host-name cache and a
// TCP connect to a host name.
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>

#include "zubo_adapter/uni_error.h"

// Socket codes of unw_get_errno (an errno outside the table gives -(errno + 100)).
inline constexpr int UNW_EINTR = -2;
inline constexpr int UNW_EAGAIN = -4;
inline constexpr int UNW_EWOULDBLOCK = -12;
// A negative descriptor given to a guarded wrapper comes back as fd + this.
inline constexpr int UNW_FD_ERR_BASE = -3000;
inline constexpr int UNW_DNS_FAILED = -3000;
inline constexpr uint32_t UNW_INVALID_ADDR = 0xFFFFFFFFu;

inline constexpr int UNW_DNS_CACHE_SIZE = 8;
inline constexpr int UNW_DNS_NAME_MAX = 127;

// An outside resolver: 0 with the host-order address on success.
using UnwResolverFn = int (*)(const char* name, uint32_t* addr, void* extra);

// A connection opened by unw_connect_to_domain: -1 when none is open.
struct UnwConn {
  int sockfd;
};

int unw_get_errno();

int unw_socket_create(int udp);
int unw_close(int fd);
int unw_shutdown(int fd, int how);
int unw_connect(int fd, uint32_t addr, uint16_t port);
int unw_connect_raw(int fd, const sockaddr* addr, socklen_t len);
int unw_bind(int fd, uint32_t addr, uint16_t port);
int unw_listen(int fd, int backlog);
int unw_accept(int fd, uint32_t* addr, uint16_t* port);
int unw_send(int fd, const void* data, int len);
int unw_recv(int fd, void* buf, int size);
// unw_recv that never waits, whatever the socket's mode (-1 with EAGAIN when
// nothing is there).
int unw_recv_nowait(int fd, void* buf, int size);
int unw_send_to(int fd, const void* data, int len, uint32_t addr, uint16_t port);
int unw_recv_from(int fd, void* buf, int size, uint32_t* addr, uint16_t* port);
// Receives exactly n bytes within the socket's receive time-out (10 s when it
// has none): n, -1 for a missing or short buffer, -2 on failure, close or time-out.
int unw_recv_nd_size(int fd, void* buf, int buf_size, int n);
// ms 0 waits without limit.
int unw_select(int count, fd_set* rd, fd_set* wr, fd_set* err, uint32_t ms);
int unw_set_block(int fd, int block);
int unw_is_nonblock_again(int fd);
int unw_set_timeout(int fd, int ms, int send);
int unw_set_bufsize(int fd, int size, int send);
int unw_set_reuse(int fd);
int unw_disable_nagle(int fd);
int unw_set_broadcast(int fd);
int unw_set_keepalive(int fd, int on, int idle, int interval, int count);
int unw_set_cloexec(int fd);
int unw_socket_bind(int fd, const char* addr_text);
uint32_t unw_str2addr(const char* text);

// ---- Host-name cache ----
int unw_init_dns_cache();
void unw_register_gethostbyname(UnwResolverFn resolver);
int unw_gethostbyname(const char* name, uint32_t* addr, void* extra);
int unw_clear_dns_cache(const char* name);
int unw_clear_all_dns_cache();
// Opens a TCP connection to host:port into conn->sockfd within send_timeout_ms
// (10 s when not above 0): 0, or -1 with conn->sockfd at -1.
int unw_connect_to_domain(UnwConn* conn, const char* host, uint16_t port, int retries,
                          int send_timeout_ms);
