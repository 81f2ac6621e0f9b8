/*
 * Gives the TCP relay its own public API by forwarding each call to the shared relay_link_
 * functions with a TCP operations table. A tcp_session_t is never defined; pointers to it are
 * relay_link_t pointers cast back and forth. kOps supplies the tcp4/tcp6 URL prefixes with skipped
 * URLs logged, the TCP socket constructor and the counter used for session ids.
 */
#include "p2p/src/relay/zubo_tcp_session.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_tcp_session"

#include "p2p/src/relay/zubo_tcp_socket.h"
#include "p2p/src/zubo_log.h"

namespace {

// Reached only through the pointer in kOps, so every TCP session shares one counter.
uint32_t g_sessions = 0;  // ids of TCP relay sessions, from 1

const relay_link_ops_t kOps = {{"tcp4:", "tcp6:", "tcp", true}, "TCP", zubo_p2p_tcp_sock_create, &g_sessions};

relay_link_t* link(tcp_session_t* s) { return reinterpret_cast<relay_link_t*>(s); }
const relay_link_t* link(const tcp_session_t* s) { return reinterpret_cast<const relay_link_t*>(s); }

}  // namespace

int zubo_p2p_tcp_session_create(const relay_cfg_t* cfg, tcp_session_t** out) {
  relay_link_t* l = nullptr;
  const int ret = relay_link_create(cfg, &kOps, &l);
  // out is written only on success and is left as it was when creation fails.
  if (ret == 0) *out = reinterpret_cast<tcp_session_t*>(l);
  return ret;
}

void zubo_p2p_tcp_session_destroy(tcp_session_t* session) { relay_link_destroy(link(session)); }

int zubo_p2p_tcp_session_send(tcp_session_t* session, const uint8_t* data, size_t len) {
  return relay_link_send(link(session), data, len);
}

int zubo_p2p_tcp_session_set_user_data(tcp_session_t* session, void* owner) {
  if (session == nullptr) return RELAY_ERR_ARG;
  link(session)->user_data = owner;
  return 0;
}

void* zubo_p2p_tcp_session_get_user_data(const tcp_session_t* session) {
  return session != nullptr ? link(session)->user_data : nullptr;
}

int zubo_p2p_tcp_session_get_info(const tcp_session_t* session, relay_info_t* out) {
  return relay_link_get_info(link(session), out);
}

int zubo_p2p_tcp_session_pause_read(tcp_session_t* session) { return relay_link_pause(link(session)); }

int zubo_p2p_tcp_session_resume_read(tcp_session_t* session) { return relay_link_resume(link(session)); }

int zubo_p2p_tcp_session_pending_write_bytes(const tcp_session_t* session) {
  const relay_sock_t* s = relay_link_selected(link(session));
  // Returns -1 while no socket has been selected; otherwise returns the bytes the selected TCP
  // socket still has queued for writing.
  return s != nullptr ? static_cast<int>(zubo_p2p_tcp_sock_pending_bytes(s)) : -1;
}
