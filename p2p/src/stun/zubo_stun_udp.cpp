/*
 * Wraps the libuv calls the STUN-side sockets share. The open and close pair brackets a receiving
 * UDP handle whose data points at its owner; close clears it, so a late receive finds no owner.
 * Resolution follows the same pattern: req->data is the owner until detach clears it. After that,
 * the completion callback frees the request through zubo_p2p_stun_resolve_owner instead of
 * reaching the owner.
 */
#include "p2p/src/stun/zubo_stun_udp.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_stun_udp"

#include <netdb.h>

#include <cstdlib>
#include <cstring>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_pool.h"

int zubo_p2p_stun_udp_open(uv_loop_t* loop, const p2p_sockaddr_t* bind_addr, void* owner, uv_alloc_cb alloc_cb,
                           uv_udp_recv_cb recv_cb, const char* log_source, uv_udp_t** out) {
  auto* udp = static_cast<uv_udp_t*>(zubo_p2p_zalloc(sizeof(uv_udp_t)));
  if (udp == nullptr) return ZUBO_P2P_ENOMEM;
  int rc = uv_udp_init(loop, udp);
  if (rc != 0) {
    zubo_p2p_log_write(ZUBO_P2P_LOG_ERROR, log_source, __LINE__, "uv_udp_init failed, ret = %d\n", rc);
    std::free(udp);
    // Every failure comes back as ZUBO_P2P_ENOMEM; the libuv code only reaches the log.
    return ZUBO_P2P_ENOMEM;
  }
  udp->data = owner;
  rc = uv_udp_bind(udp, zubo_p2p_sockaddr_get_addr(bind_addr), 0);
  if (rc != 0) {
    zubo_p2p_log_write(ZUBO_P2P_LOG_ERROR, log_source, __LINE__, "uv_udp_bind failed, ret = %d, %s\n", rc,
                       uv_strerror(rc));
  } else {
    rc = uv_udp_recv_start(udp, alloc_cb, recv_cb);
    if (rc != 0) {
      zubo_p2p_log_write(ZUBO_P2P_LOG_ERROR, log_source, __LINE__, "uv_udp_recv_start failed, ret = %d\n", rc);
    }
  }
  // After a successful init the loop knows the handle, so it is released through uv_close rather
  // than freed.
  if (rc != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(udp), zubo_p2p_misc_release_uv_handle);
    return ZUBO_P2P_ENOMEM;
  }
  *out = udp;
  return 0;
}

void zubo_p2p_stun_udp_close(uv_udp_t* udp) {
  if (udp == nullptr) return;
  uv_udp_recv_stop(udp);
  udp->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(udp), zubo_p2p_misc_release_uv_handle);
}

int zubo_p2p_stun_udp_send(uv_udp_t* udp, const uint8_t* data, size_t len, const p2p_sockaddr_t* dst) {
  const sockaddr* to = zubo_p2p_sockaddr_get_addr(dst);
  if (udp == nullptr || to == nullptr) return ZUBO_P2P_EINVAL;
  // uv_udp_try_send sends right away or not at all, so data need only live for this call. Its
  // result is not checked, and 0 is returned either way.
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<unsigned>(len));
  uv_udp_try_send(udp, &buf, 1, to);
  return 0;
}

int zubo_p2p_stun_resolve(uv_loop_t* loop, const char* host, int family, void* owner, uv_getaddrinfo_cb cb,
                          uv_getaddrinfo_t** out) {
  auto* req = static_cast<uv_getaddrinfo_t*>(zubo_p2p_zalloc(sizeof(uv_getaddrinfo_t)));
  if (req == nullptr) return UV_ENOMEM;
  req->data = owner;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  // No service is given, so the addresses come back with port 0 and callers set the port.
  const int rc = uv_getaddrinfo(loop, req, cb, host, nullptr, &hints);
  if (rc != 0) {
    std::free(req);
    return rc;
  }
  *out = req;
  return 0;
}

void zubo_p2p_stun_resolve_detach(uv_getaddrinfo_t* req) {
  if (req == nullptr) return;
  // Clearing data before uv_cancel tells the callback, which still runs, to free the request
  // instead of calling the owner.
  req->data = nullptr;
  uv_cancel(reinterpret_cast<uv_req_t*>(req));
}

void* zubo_p2p_stun_resolve_owner(uv_getaddrinfo_t* req, addrinfo* res) {
  void* owner = req->data;
  if (owner == nullptr) zubo_p2p_stun_resolve_free(req, res);
  return owner;
}

bool zubo_p2p_stun_resolved_addr(int status, const addrinfo* res, int family, p2p_sockaddr_t* out) {
  // A non-zero status skips the loop, so a failed lookup yields false without reading res.
  // Otherwise the first entry of the family wins, passing over entries of the other family listed
  // first.
  for (const addrinfo* ai = status == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
    P2P_LOG_DEBUG("query ip, type = %d(%d)\n", ai->ai_family, family);
    if (ai->ai_family == family) {
      zubo_p2p_sockaddr_from_native(out, ai->ai_addr);
      return true;
    }
  }
  return false;
}

void zubo_p2p_stun_resolve_free(uv_getaddrinfo_t* req, addrinfo* res) {
  if (res != nullptr) uv_freeaddrinfo(res);
  std::free(req);
}
