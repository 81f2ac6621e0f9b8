#pragma once
// Configuration records of the TCP and UDP relays and the relay token parser.
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Result codes of the relay modules.
constexpr int RELAY_ERR_CREATE = 1001;
constexpr int RELAY_ERR_ARG = 1004;

struct relay_sock_t;

// Given to a relay session create call and copied into the session.
struct relay_cfg_t {
  uv_loop_t* loop;
  void (*state_cb)(void* session, int state);                           // 1 connected, -1 failed
  void (*data_cb)(void* session, const uint8_t* data, size_t len);      // one received datagram
  int32_t callee;  // 1 when the RTC session answered an offer
  char local_id[128];
  char remote_id[128];
  char rtc_session_id[128];
  char token[2048];  // JSON text of the relay token
};

// Given to a relay socket and copied into it.
struct relay_sock_cfg_t {
  uv_loop_t* loop;
  void (*data_cb)(relay_sock_t* sock, const uint8_t* data, size_t len);
  void (*status_cb)(relay_sock_t* sock, int status);
  int32_t client_type;  // 0 callee, 1 caller
  char local_id[128];
  char remote_id[128];
  char session_id[64];
  int32_t ipv6;  // 0 when the host is an IPv4 literal
  char username[64];
  char credential[64];
  char host[128];
  int32_t port;
};

// One usable server URL of a token.
struct relay_tp_t {
  int32_t ipv6;  // 1 for a "tcp6:" / "udp6:" URL
  std::string session_id;
  std::string username;
  std::string credential;
  std::string host;
  int32_t port;
  relay_sock_t* sock;  // null when its creation failed
  void* owner;
};

// URL prefixes a relay understands; tls may be null.
struct relay_url_kinds_t {
  const char* v4;    // "tcp4:" / "udp4:"
  const char* v6;    // "tcp6:" / "udp6:"
  const char* word;  // "tcp" / "udp", for log lines
  bool log_skips;    // TCP logs the URLs it skips ("tls4:", "tls6:", no IPv6)
};

// Parses the token into entries (owned by the caller, in URL order); URLs of the
// IPv6 kind are used only when has_ipv6. 0, or RELAY_ERR_CREATE for a token
// that is not an object with a "urls" array, or whose "domain", "sessionId",
// "username" or "credential" is missing, empty or longer than its record.
int relay_token_parse(const char* token, const relay_url_kinds_t* kinds, int has_ipv6, void* owner,
                      std::vector<relay_tp_t*>* entries);

// Fills a socket configuration for one entry.
void relay_sock_cfg_fill(relay_sock_cfg_t* out, const relay_cfg_t* cfg, const relay_tp_t* tp);

// Copies src into a record of cap bytes, cut to fit, zero-terminated.
void relay_copy_text(char* dst, size_t cap, const std::string& src);
