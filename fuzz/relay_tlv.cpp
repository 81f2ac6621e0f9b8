// Relay units from a server: TLV decode, signature verification, the handshake
// check (decryption, JSON, proofs) and data-unit payloads over arbitrary bytes.
// The key is the stand-in's golden credential, so the seeds reach the JSON.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "p2p/src/relay/zubo_relay_session.h"
#include "p2p/src/relay/zubo_tlv.h"
#include "p2p/src/zubo_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static relay_session_t* rec = [] {
    zubo_p2p_log_set_level(ZUBO_P2P_LOG_FATAL);
    static relay_session_t r{};
    relay_session_setup_keys(&r, "golden-credential-0123456789");
    relay_session_begin(&r, "sess-0001", "user-01", 0, "dev-local", "app-remote");
    std::memcpy(r.own_random, "0123456789ABCDEFGHIJabcdefghij01", RELAY_RANDOM_LEN + 1);
    return &r;
  }();
  root_tlv_t unit{};
  unit.hmac = &rec->hmac;
  unit.md_info = rec->md_info;
  unit.key = rec->tlv_key;
  unit.key_len = rec->tlv_key_len;
  zubo_p2p_tlv_decode(&unit, data, size);
  zubo_p2p_tlv_decode_verify(&unit, data, size);
  size_t n = 0;
  if (const uint8_t* v = relay_session_decode_data(rec, data, size, &n)) {
    volatile uint8_t sink = n ? v[n - 1] : 0;
    (void)sink;
  }
  // Each input checked as the first response and complete of a fresh attempt.
  rec->response_seen = rec->complete_seen = 0;
  relay_session_on_handshake(rec, data, size);
  relay_session_clear_server(rec);
  return 0;
}
