/*
 * Runs one STUN request: start keeps the caller's encoded packet and sends it through on_send. A
 * one-shot libuv timer paces each resend. The first final response, passed in through
 * zubo_p2p_stun_client_tsx_on_rx_msg, or the timer running out ends it with a single on_complete
 * call. The completed flag is what holds that call to one. The packet is never copied, so it must
 * outlive the transaction until destroy.
 */
#include "p2p/src/stun/zubo_stun_transaction.h"

#include <algorithm>
#include <cstdlib>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_pool.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_stun_transaction"

struct stun_client_tsx_t {
  uv_loop_t* loop;
  stun_tsx_cb_t cb;
  void* user_data;
  int completed;
  int mode;
  uint16_t initial;
  uint16_t count;     // transmissions so far
  uint32_t interval;  // ms until the next expiry
  uv_timer_t* timer;
  const uint8_t* pkt;
  size_t len;
};

namespace {

constexpr uint16_t kMaxTransmissions = 12;
constexpr uint32_t kMaxInterval = 5000;
constexpr uint32_t kLastInterval = 1600;

void on_timer_timeout(uv_timer_t* timer);

// Schedules the next expiry, then sends (the owner may end the transaction from
// inside on_send, so nothing is touched after it).
void transmit_msg(stun_client_tsx_t* tsx) {
  // Retransmit mode waits the RTO, then doubles up to 5000 ms, and waits 1600 ms after the last
  // send. With rto 100 that is 100, 200, 400, 800, 1600, 3200, then 5000 after sends seven to
  // eleven, and 1600 after the twelfth: 32.9 s in all.
  if (tsx->mode == ZUBO_P2P_STUN_TSX_RETRANSMIT) {
    if (tsx->count == 0) {
      tsx->interval = tsx->initial;
    } else if (tsx->count <= 10) {
      tsx->interval = std::min<uint32_t>(tsx->interval * 2, kMaxInterval);
    } else {
      tsx->interval = kLastInterval;
    }
  } else {
    // Reliable mode sends once and just waits 16 times the RTO, at most 5000 ms; rto 100 gives
    // 1600 ms.
    tsx->interval = std::min<uint32_t>(16u * tsx->initial, kMaxInterval);
  }
  ++tsx->count;
  P2P_LOG_DEBUG("zubo_p2p_tsx_transmit_msg start to send msg! retransmit count = %d\n", tsx->count);
  uv_timer_start(tsx->timer, on_timer_timeout, tsx->interval, 0);
  tsx->cb.on_send(tsx, tsx->pkt, tsx->len);
}

void on_timer_timeout(uv_timer_t* timer) {
  auto* tsx = static_cast<stun_client_tsx_t*>(timer->data);
  P2P_LOG_DEBUG("on_timer_timeout!\n");
  // Resends while fewer than twelve have gone out. After that, or after the single reliable send,
  // the expiry ends the transaction with ZUBO_P2P_ESTUNTIMEDOUT, unless a response completed it
  // first.
  if (tsx->mode == ZUBO_P2P_STUN_TSX_RETRANSMIT && tsx->count < kMaxTransmissions) {
    transmit_msg(tsx);
    return;
  }
  if (tsx->completed) return;
  tsx->completed = 1;
  if (tsx->cb.on_complete != nullptr) tsx->cb.on_complete(tsx, ZUBO_P2P_ESTUNTIMEDOUT, nullptr, nullptr);
}

}  // namespace

int zubo_p2p_stun_client_tsx_create(uint16_t rto, uv_loop_t* loop, const stun_tsx_cb_t* cb, stun_client_tsx_t** out) {
  if (cb == nullptr || cb->on_send == nullptr || loop == nullptr || out == nullptr) return ZUBO_P2P_EINVAL;
  auto* tsx = static_cast<stun_client_tsx_t*>(zubo_p2p_zalloc(sizeof(stun_client_tsx_t)));
  auto* timer = static_cast<uv_timer_t*>(zubo_p2p_zalloc(sizeof(uv_timer_t)));
  if (tsx == nullptr || timer == nullptr) {
    std::free(tsx);
    std::free(timer);
    return ZUBO_P2P_ENOMEM;
  }
  tsx->loop = loop;
  tsx->cb = *cb;
  tsx->initial = rto;
  tsx->timer = timer;
  uv_timer_init(loop, timer);
  timer->data = tsx;
  *out = tsx;
  return 0;
}

int zubo_p2p_stun_client_tsx_start(stun_client_tsx_t* tsx, int mode, const uint8_t* pkt, size_t len) {
  if (tsx == nullptr || pkt == nullptr) return ZUBO_P2P_EINVAL;
  // A second start is refused because pkt is already set.
  if (tsx->pkt != nullptr) return ZUBO_P2P_EINVALIDOP;
  tsx->pkt = pkt;
  tsx->len = len;
  tsx->mode = mode;
  transmit_msg(tsx);
  return 0;
}

int zubo_p2p_stun_client_tsx_retransmit(stun_client_tsx_t* tsx) {
  if (tsx == nullptr || tsx->pkt == nullptr) return ZUBO_P2P_EINVAL;
  // Forces an extra send ahead of the timer; it restarts the timer with the next interval and
  // counts toward the twelve.
  if (tsx->completed) return ZUBO_P2P_EINVALIDOP;
  transmit_msg(tsx);
  return 0;
}

int zubo_p2p_stun_client_tsx_on_rx_msg(stun_client_tsx_t* tsx, const stun_msg_t* response, const p2p_sockaddr_t* src) {
  if (tsx == nullptr || response == nullptr) return ZUBO_P2P_EINVAL;
  if (!zubo_p2p_stun_is_response(response->type)) return ZUBO_P2P_EINSTUNMSGTYPE;
  int status = 0;
  if (zubo_p2p_stun_is_error_response(response->type)) {
    const auto* err = reinterpret_cast<const stun_errcode_attr_t*>(
        zubo_p2p_stun_msg_find_attr(response, ZUBO_P2P_STUN_ATTR_ERROR_CODE, 0));
    // An error response without ERROR-CODE still ends the request, as a bad message.
    status = err != nullptr ? err->err_code : ZUBO_P2P_EINSTUNMSG;
    // An error code up to 200 is not final: nothing changes and the timer keeps running. Any other
    // code, e.g. 401, is handed to on_complete as the status.
    if (err != nullptr && status <= 200) return 0;  // provisional: keep retransmitting
  }
  if (tsx->completed) return 0;
  tsx->completed = 1;
  // Stopped before the callback, so no time-out can follow the result.
  uv_timer_stop(tsx->timer);
  if (tsx->cb.on_complete != nullptr) tsx->cb.on_complete(tsx, status, response, src);
  return 0;
}

int zubo_p2p_stun_client_tsx_destroy(stun_client_tsx_t* tsx) {
  if (tsx == nullptr) return ZUBO_P2P_EINVAL;
  uv_timer_stop(tsx->timer);
  // libuv keeps the timer memory until its close callback. tsx goes at once, since a stopped,
  // closing timer fires no more.
  uv_close(reinterpret_cast<uv_handle_t*>(tsx->timer), zubo_p2p_misc_release_uv_handle);
  std::free(tsx);
  return 0;
}

void zubo_p2p_stun_client_tsx_set_user_data(stun_client_tsx_t* tsx, void* data) { tsx->user_data = data; }

void* zubo_p2p_stun_client_tsx_get_user_data(const stun_client_tsx_t* tsx) { return tsx->user_data; }
