// Datagrams into a STUN session that has a request pending and a response cached:
// each input as it came, and again carrying the pending or the cached transaction id.
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/src/stun/zubo_stun_session.h"

namespace {

// Answers every credential lookup with the same long-term username, realm, nonce and 16-byte key,
// so the session always has a key for integrity checks.
int get_cred(void*, int, int, const zubo_p2p_str_t*, stun_auth_cred_t* out) {
  out->type = ZUBO_P2P_STUN_AUTH_LONG_TERM;
  std::strcpy(out->username, "user");
  std::strcpy(out->realm, "realm");
  std::strcpy(out->nonce, "nonce");
  std::memcpy(out->key, "0123456789abcdef", 16);
  out->key_len = 16;
  return 0;
}

// Hands one datagram to the session as if it came from src, with the other arguments null.
void feed(stun_session_t* sess, const std::vector<uint8_t>& pkt, const p2p_sockaddr_t* src) {
  zubo_p2p_stun_session_on_rx_pkt(sess, nullptr, pkt.data(), pkt.size(), nullptr, src);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loop is static and initialized on the first call only; if that fails, every later input is
  // skipped.
  static uv_loop_t loop;
  static bool ready = (uv_loop_init(&loop) == 0);
  if (!ready) return 0;
  stun_session_cfg_t cfg;
  zubo_p2p_stun_session_config_init(&cfg);
  cfg.loop = &loop;
  cfg.fingerprint = 1;
  // Each callback accepts everything and sends nothing, so only the session's own parsing and
  // matching run.
  cfg.on_send_msg = [](stun_session_t*, void*, const uint8_t*, size_t, const p2p_sockaddr_t*) { return 0; };
  cfg.on_rx_request = [](stun_session_t*, void*, const stun_msg_t*, const p2p_sockaddr_t*) { return 0; };
  cfg.on_rx_indication = [](stun_session_t*, void*, const stun_msg_t*, const p2p_sockaddr_t*) { return 0; };
  cfg.on_request_complete = [](stun_session_t*, void*, stun_request_t*, int, const stun_msg_t*,
                               const p2p_sockaddr_t*) {};
  stun_session_t* sess = nullptr;
  if (zubo_p2p_stun_session_create(&cfg, &sess) != 0) return 0;
  const stun_session_cred_t cred{nullptr, get_cred,
                                 [](void*, const char*, int, const char*, int) {}};
  zubo_p2p_stun_session_set_credential(sess, &cred);

  p2p_sockaddr_t src{};
  zubo_p2p_sockaddr_parse(&src, "192.0.2.1", 3478);
  // Sending an Allocate leaves a pending transaction whose id is later copied into the input. req
  // is freed only after the session is destroyed.
  stun_request_t* req = zubo_p2p_stun_request_new(ZUBO_P2P_STUN_ALLOCATE_REQUEST, &src);
  zubo_p2p_stun_session_send_request(sess, nullptr, req);

  // A cached response to a request with a known id.
  uint8_t cached_id[12] = {'c', 'a', 'c', 'h', 'e', 'd', 0, 0, 0, 0, 0, 1};
  stun_msg_t* asked = nullptr;
  // Answering a Binding request with a known id gives the session a cached response for that id.
  if (zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_BINDING_REQUEST, ZUBO_P2P_STUN_MAGIC, cached_id, &asked) == 0) {
    zubo_p2p_stun_session_respond(sess, nullptr, asked, 0, nullptr, nullptr, &src);
    zubo_p2p_stun_msg_free(asked);
  }

  std::vector<uint8_t> pkt(data, data + size);
  feed(sess, pkt, &src);
  // A STUN header is 20 bytes, with the 12-byte transaction id at offset 8. An input of at least
  // 20 bytes is fed three times: unchanged, with the pending id, and with the cached id.
  if (pkt.size() >= 20) {
    std::memcpy(pkt.data() + 8, req->msg.tsx_id, 12);
    feed(sess, pkt, &src);
    std::memcpy(pkt.data() + 8, cached_id, 12);
    feed(sess, pkt, &src);
  }
  zubo_p2p_stun_session_destroy(sess);
  zubo_p2p_stun_request_free(req);
  // One non-blocking pass of the loop runs whatever callbacks destroying the session left queued.
  uv_run(&loop, UV_RUN_NOWAIT);
  return 0;
}
