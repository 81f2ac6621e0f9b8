#pragma once
// One relay socket's state machine (CONNECT, REQUEST, ACK, STREAM, FAILED),
// shared by the TCP and UDP relays; the transport fills in connecting, writing
// and reading through its table of functions.
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "p2p/src/relay/zubo_relay_machine.h"
#include "p2p/src/relay/zubo_relay_session.h"
#include "p2p/src/relay/zubo_relay_token.h"

enum { RELAY_SOCK_CONNECT, RELAY_SOCK_REQUEST, RELAY_SOCK_ACK, RELAY_SOCK_STREAM, RELAY_SOCK_FAILED };

struct relay_sock_info_t {
  char server[128];  // host:port
  uint64_t connect_time;
  uint64_t response_time;
  uint64_t complete_time;
};

struct relay_transport_t {
  const char* word;  // "tcp" / "udp"
  bool resend;       // handshake messages again on every run of REQUEST and ACK
  // On entering CONNECT, after the keys: starts connecting; RELAY_STAY, or RELAY_FAIL.
  int (*connect)(relay_sock_t* sock);
  // Sends one unit as it is; bytes accepted or a negative error.
  int (*write)(relay_sock_t* sock, const uint8_t* data, size_t len);
  // Sends one KCP datagram in the transport's framing.
  int (*send_data)(relay_sock_t* sock, const uint8_t* data, size_t len);
  void (*stop_read)(relay_sock_t* sock);
  int (*start_read)(relay_sock_t* sock);
  // Closes the transport handle and cancels its requests (each calls back).
  void (*close)(relay_sock_t* sock);
  // Frees the whole record once nothing calls back any more.
  void (*free)(relay_sock_t* sock);
  // A zeroed record of the transport's own type; null when out of memory.
  relay_sock_t* (*alloc)();
};

struct relay_sock_t {
  relay_machine_t m;
  int32_t fd;
  int32_t connect_status;  // 0 pending, 1 done, -1 failed
  int32_t response_status;
  int32_t complete_status;
  int32_t keepalive_status;
  uv_timer_t state_timer;
  uv_timer_t heartbeat_timer;
  uv_timer_t silence_timer;
  uint8_t reading;
  relay_session_t hs;
  relay_sock_cfg_t cfg;
  void* user_data;
  relay_sock_info_t info;
  const relay_transport_t* transport;
  int32_t pending;  // handles open and requests that will still call back
  uint8_t destroyed;
};

// Makes the transport's record, sets up the common part (timers, configuration) and
// starts the machine; null on a missing configuration or failure.
relay_sock_t* relay_sock_create(const relay_sock_cfg_t* cfg, const relay_transport_t* transport);
// Closes everything; the record is freed once every handle and request called back.
void relay_sock_destroy(relay_sock_t* sock);
// One handle or request of the socket called back for the last time.
void relay_sock_unref(relay_sock_t* sock);
// Runs the machine again now and then every tick.
void relay_sock_restart(relay_sock_t* sock);

// Transport events.
void relay_sock_on_connect(relay_sock_t* sock, bool ok);
void relay_sock_on_io_error(relay_sock_t* sock);
// A whole received unit of root type: handshake, heartbeat or data payload.
void relay_sock_on_handshake(relay_sock_t* sock, const uint8_t* unit, size_t len);
void relay_sock_on_heartbeat(relay_sock_t* sock);
void relay_sock_on_data(relay_sock_t* sock, const uint8_t* data, size_t len);

int relay_sock_send(relay_sock_t* sock, const uint8_t* data, size_t len);

// Transport helpers.
// The any-address of the configured family (0.0.0.0 or ::), for binding the handle.
const sockaddr* relay_sock_any_addr(const relay_sock_t* sock, sockaddr_storage* out);
// IPv6 relays look the host up for its NAT64 address; req calls cb once. 0 or a libuv error.
int relay_sock_resolve(relay_sock_t* sock, uv_getaddrinfo_t* req, int socktype, uv_getaddrinfo_cb cb);
// The lookup's first IPv6 address with the configured port; false when it found none.
bool relay_sock_resolved_addr(const relay_sock_t* sock, int status, const addrinfo* res, sockaddr_in6* out);
