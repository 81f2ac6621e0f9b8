/*
 * Classifies the NAT in front of this device by running a timer-driven state machine: resolve both
 * server names, run three mapping tests, then two filtering tests, then report. Each tick of
 * on_tick runs the current state's handler and follows kRows on kDone or kFailed, so several
 * states can pass in one tick; kStay ends the tick. DNS and STUN callbacks only record results in
 * the shared detector and restart the timer, so their outcome is judged by the handlers. Each test
 * phase opens its own socket and STUN session and closes them before the next phase. CHECK_FAILED
 * is the terminal state that reports exactly one result.
 */
#include "p2p/src/nat/zubo_nat_detector.h"

#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "p2p/src/stun/zubo_stun_busy.h"
#include "p2p/src/stun/zubo_stun_session.h"
#include "p2p/src/stun/zubo_stun_udp.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_pool.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_nat_detector"

namespace {

// CHECK_FAILED is the final reporting state for success as well as failure; it has no row in
// kRows, and its handler always stays.
enum State { CHECK_DNS, CHECK_MAPPING, CHECK_FILTERING, CHECK_FAILED };
// Handler return values; kDone and kFailed select a row in kRows, kStay ends the current tick.
enum { kDone = 0, kFailed = 1, kStay = 2 };
// Status of a resolution or a test; the status field is zero-filled at allocation, so a new entry
// starts as kPending.
enum { kPending = 0, kAnswered = 1, kNoAnswer = -1 };
// Index of each test in nat_detector_t::tests; MAP1..MAP3 are the mapping phase and
// FILTER_A/FILTER_B the filtering phase.
enum Test { MAP1, MAP2, MAP3, FILTER_A, FILTER_B, kTests };

constexpr uint32_t kDnsLimitMs = 5000;
constexpr uint32_t kTestLimitMs = 10000;
// Poll period; handlers also time out here, since expiry is only checked when a tick runs.
constexpr uint64_t kTickMs = 200;
// Indexed by State, for the state change log.
constexpr const char* kStateNames[] = {"CHECK_DNS", "CHECK_MAPPING", "CHECK_FILTERING", "CHECK_FAILED"};

}  // namespace

// One server name lookup; req stays non-null while the lookup is outstanding and is detached on
// teardown so a late answer finds no owner.
struct nat_resolution_t {
  p2p_sockaddr_t addr;
  uv_getaddrinfo_t* req;
  int32_t status;  // 0 pending, 1 resolved, -1 failed
  nat_detector_t* det;
};

// One Binding request and its outcome; mapped holds the MAPPED-ADDRESS of the answer once status
// is kAnswered.
struct nat_test_t {
  p2p_sockaddr_t dst;
  int32_t kind;
  int32_t status;
  p2p_sockaddr_t mapped;
  nat_detector_t* det;
  stun_request_t* req;
};

// entered is cleared on each state change so the next handler performs its one-time setup;
// state_start and state_limit time the current state.
struct nat_detector_t {
  nat_detector_cfg_t cfg;
  nat_resolution_t server[2];
  nat_test_t* tests[kTests];
  uv_udp_t* udp;
  stun_session_t* sess;
  uint8_t rx[2000];
  int32_t mapping_type;
  int32_t filtering_type;
  int32_t result;
  uv_timer_t* timer;
  int32_t state;
  int32_t entered;
  uint64_t state_start;
  uint32_t state_limit;
  int reported;
  void* user_data;
  zubo_p2p_busy_t busy;
};

namespace {

using Guard = zubo_p2p_busy_guard<nat_detector_t>;

void on_tick(uv_timer_t* timer);

// A zero delay makes the next tick run on the next loop iteration, so an answer is judged at once
// instead of after up to 200 ms.
void restart_timer(nat_detector_t* det) { uv_timer_start(det->timer, on_tick, 0, kTickMs); }

void free_test(nat_detector_t* det, int i) {
  nat_test_t* t = det->tests[i];
  if (t == nullptr) return;
  if (t->req != nullptr) {
    // The request is withdrawn from the session before being freed, so the session never completes
    // a freed request.
    if (det->sess != nullptr) zubo_p2p_stun_session_cancel_request(det->sess, t->req);
    zubo_p2p_stun_request_free(t->req);
  }
  std::free(t);
  det->tests[i] = nullptr;
}

// Frees the tests, the session and the socket of a phase.
void end_phase(nat_detector_t* det) {
  for (int i = 0; i < kTests; ++i) free_test(det, i);
  if (det->sess != nullptr) zubo_p2p_stun_session_destroy(det->sess);
  det->sess = nullptr;
  zubo_p2p_stun_udp_close(det->udp);
  det->udp = nullptr;
}

// Pending lookups are detached first, so a lookup that completes later gets a null owner in
// on_resolved and never touches the freed detector.
void finish_detector(nat_detector_t* det) {
  for (nat_resolution_t& r : det->server) zubo_p2p_stun_resolve_detach(r.req);
  if (det->timer != nullptr) {
    uv_timer_stop(det->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(det->timer), zubo_p2p_misc_release_uv_handle);
  }
  end_phase(det);
  std::free(det);
}

// ---- Resolution ----

void on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  auto* r = static_cast<nat_resolution_t*>(zubo_p2p_stun_resolve_owner(req, res));
  P2P_LOG_DEBUG("nat detector on dns resolved: status = %d\n", status);
  if (r == nullptr) return;
  nat_detector_t* det = r->det;
  // The guard brackets the callback so a destroy requested during it runs finish_detector only
  // after the callback returns.
  Guard guard(det, finish_detector);
  r->req = nullptr;
  const int family = det->cfg.local_addr.family == ZUBO_P2P_AF_INET6 ? AF_INET6 : AF_INET;
  r->status = kNoAnswer;
  if (zubo_p2p_stun_resolved_addr(status, res, family, &r->addr)) {
    r->status = kAnswered;
    char text[64];
    P2P_LOG_DEBUG("nat detector on dns resolved: server: %s\n", zubo_p2p_sockaddr_print(&r->addr, text, sizeof text, 0));
  }
  zubo_p2p_stun_resolve_free(req, res);
  // A failed lookup does not restart the timer; the next regular tick sees kNoAnswer and fails the
  // DNS state.
  if (status == 0) restart_timer(det);
}

// Starts both lookups on entry, then waits for both answers; either lookup failing, or 5000 ms
// passing, gives result -2, and a lookup that cannot even be started gives -1.
int check_dns(nat_detector_t* det) {
  if (!det->entered) {
    det->entered = 1;
    det->state_start = zubo_p2p_misc_get_time_ms();
    det->state_limit = kDnsLimitMs;
    const int family = det->cfg.local_addr.family == ZUBO_P2P_AF_INET6 ? AF_INET6 : AF_INET;
    const char* hosts[2] = {det->cfg.server1, det->cfg.server2};
    for (int i = 0; i < 2; ++i) {
      det->server[i].det = det;
      if (zubo_p2p_stun_resolve(det->cfg.loop, hosts[i], family, &det->server[i], on_resolved, &det->server[i].req) !=
          0) {
        P2P_LOG_ERROR("nat detector uv_getaddrinfo failed\n");
        det->result = -1;
        return kFailed;
      }
    }
  }
  if (det->server[0].status == kAnswered && det->server[1].status == kAnswered) return kDone;
  if (det->server[0].status == kNoAnswer || det->server[1].status == kNoAnswer ||
      zubo_p2p_misc_time_expired(det->state_start, det->state_limit)) {
    det->result = -2;
    return kFailed;
  }
  return kStay;
}

// ---- Tests ----

int sess_on_send(stun_session_t* sess, void*, const uint8_t* pkt, size_t len, const p2p_sockaddr_t* dst) {
  auto* det = static_cast<nat_detector_t*>(zubo_p2p_stun_session_get_user_data(sess));
  p2p_sockaddr_t to;
  zubo_p2p_sockaddr_copy(&to, dst);
  // A family mismatch other than IPv4 to IPv6 is dropped, returning 0 without sending.
  if (dst->family != det->cfg.local_addr.family) {
    if (det->cfg.local_addr.family != ZUBO_P2P_AF_INET6 || dst->family != ZUBO_P2P_AF_INET) return 0;
    // An IPv4 destination on an IPv6 socket: its IPv4-mapped form.
    std::memset(&to, 0, sizeof to);
    to.family = ZUBO_P2P_AF_INET6;
    to.addr.ipv6.sin6_family = AF_INET6;
    to.addr.ipv6.sin6_port = dst->addr.ipv4.sin_port;
    uint8_t* a = reinterpret_cast<uint8_t*>(&to.addr.ipv6.sin6_addr);
    a[10] = a[11] = 0xFF;
    std::memcpy(a + 12, &dst->addr.ipv4.sin_addr, 4);
  }
  return zubo_p2p_stun_udp_send(det->udp, pkt, len, &to);
}

void sess_on_request_complete(stun_session_t* sess, void*, stun_request_t* req, int status, const stun_msg_t* response,
                              const p2p_sockaddr_t*) {
  auto* det = static_cast<nat_detector_t*>(zubo_p2p_stun_session_get_user_data(sess));
  Guard guard(det, finish_detector);
  auto* test = static_cast<nat_test_t*>(req->owner);
  // An answer without a MAPPED-ADDRESS attribute counts the same as no answer.
  const auto* mapped = status == 0 ? reinterpret_cast<const stun_sockaddr_attr_t*>(zubo_p2p_stun_msg_find_attr(
                                         response, ZUBO_P2P_STUN_ATTR_MAPPED_ADDR, 0))
                                   : nullptr;
  if (mapped != nullptr) {
    test->status = kAnswered;
    zubo_p2p_sockaddr_copy(&test->mapped, &mapped->sockaddr);
  } else {
    test->status = kNoAnswer;
  }
  zubo_p2p_stun_request_free(test->req);
  test->req = nullptr;
  // Runs the state handler at once so the phase can finish without waiting for the next tick.
  restart_timer(det);
}

int get_cred(void* user_data, int, int, const zubo_p2p_str_t*, stun_auth_cred_t* out) {
  const auto* det = static_cast<const nat_detector_t*>(user_data);
  zubo_p2p_stun_short_term_cred(det->cfg.username, det->cfg.password, out);
  return 0;
}

void on_recv(uv_udp_t* udp, ssize_t nread, const uv_buf_t* buf, const sockaddr* from, unsigned) {
  auto* det = static_cast<nat_detector_t*>(udp->data);
  if (det == nullptr || nread <= 0 || from == nullptr) return;
  Guard guard(det, finish_detector);
  P2P_LOG_DEBUG("nat detector on_data_recvfrom nread:%ld, addr:%p\n", static_cast<long>(nread),
                static_cast<const void*>(from));
  const auto* pkt = reinterpret_cast<const uint8_t*>(buf->base);
  const size_t len = static_cast<size_t>(nread);
  // Only well-formed Binding responses are passed on; the indication class bits are masked out of
  // the big-endian message type in the first two bytes before comparing.
  if (zubo_p2p_stun_msg_check(pkt, len, ZUBO_P2P_STUN_IS_DATAGRAM | ZUBO_P2P_STUN_CHECK_PACKET) != 0 ||
      ((pkt[0] << 8 | pkt[1]) & ~ZUBO_P2P_STUN_INDICATION_CLASS) != ZUBO_P2P_STUN_BINDING_RESPONSE) {
    return;
  }
  p2p_sockaddr_t src;
  zubo_p2p_sockaddr_from_native(&src, from);
  zubo_p2p_stun_session_on_rx_pkt(det->sess, nullptr, pkt, len, nullptr, &src);
}

// A new socket and classic-mode session for one phase.
bool open_phase(nat_detector_t* det) {
  if (zubo_p2p_stun_udp_open(det->cfg.loop, &det->cfg.local_addr, det, zubo_p2p_nat_detector_alloc_cb, on_recv,
                             ZUBO_P2P_LOG_SOURCE, &det->udp) != 0) {
    P2P_LOG_ERROR("create udp socket failed\n");
    return false;
  }
  stun_session_cfg_t scfg;
  zubo_p2p_stun_session_config_init(&scfg);
  scfg.loop = det->cfg.loop;
  scfg.fingerprint = 0;
  // If random bytes cannot be obtained the magic stays 0.
  if (zubo_p2p_misc_random_bytes(reinterpret_cast<uint8_t*>(&scfg.magic), sizeof scfg.magic) != 0) scfg.magic = 0;
  // Flipping the low bit keeps the value random while guaranteeing it differs from the cookie.
  if (scfg.magic == ZUBO_P2P_STUN_MAGIC) scfg.magic ^= 1;  // classic mode: never the RFC 5389 cookie
  scfg.on_send_msg = sess_on_send;
  scfg.on_request_complete = sess_on_request_complete;
  if (zubo_p2p_stun_session_create(&scfg, &det->sess) != 0) {
    P2P_LOG_ERROR("create stun session failed\n");
    return false;
  }
  zubo_p2p_stun_session_set_user_data(det->sess, det);
  const stun_session_cred_t cred{det, get_cred, nullptr};
  zubo_p2p_stun_session_set_credential(det->sess, &cred);
  return true;
}

// On failure tests[i] is already set, so the caller's end_phase frees the partly built test.
bool start_test(nat_detector_t* det, int i, const nat_resolution_t& server, int port, uint32_t change) {
  auto* t = static_cast<nat_test_t*>(zubo_p2p_zalloc(sizeof(nat_test_t)));
  if (t == nullptr) return false;
  det->tests[i] = t;
  t->det = det;
  t->kind = i;
  zubo_p2p_sockaddr_copy(&t->dst, &server.addr);
  zubo_p2p_sockaddr_set_port(&t->dst, static_cast<uint16_t>(port));
  t->req = zubo_p2p_stun_request_new(ZUBO_P2P_STUN_BINDING_REQUEST, &t->dst);
  if (t->req == nullptr) return false;
  // The owner link is how sess_on_request_complete finds the test from its request.
  t->req->owner = t;
  if (zubo_p2p_stun_msg_add_uint_attr(&t->req->msg, ZUBO_P2P_STUN_ATTR_CHANGE_REQUEST, change) != 0 ||
      zubo_p2p_stun_session_send_request(det->sess, reinterpret_cast<void*>(1), t->req) != 0) {
    zubo_p2p_stun_request_free(t->req);
    t->req = nullptr;
    return false;
  }
  return true;
}

// Only valid while the phase's tests exist; the check handlers call it only after their setup
// succeeded.
int status_of(const nat_detector_t* det, int i) { return det->tests[i]->status; }

// Marks every still pending test of the list as failed, with its log line.
void time_out(nat_detector_t* det, std::initializer_list<int> tests) {
  for (int i : tests) {
    if (det->tests[i]->status != kPending) continue;
    det->tests[i]->status = kNoAnswer;
    // Only mapping tests log here; a filtering timeout is an expected outcome.
    if (i <= MAP3) P2P_LOG_ERROR("mapping test %d timeout\n", i + 1);
  }
}

bool enter_phase(nat_detector_t* det) {
  det->entered = 1;
  det->state_start = zubo_p2p_misc_get_time_ms();
  det->state_limit = kTestLimitMs;
  return open_phase(det);
}

// MAP1 and MAP3 go to server 1 on port1 and port1+1, MAP2 to server 2 on port2; all three must
// answer, and any test without an answer, including one timed out after 10000 ms, fails with -3.
int check_mapping(nat_detector_t* det) {
  if (!det->entered) {
    const int p1 = det->cfg.port1;
    if (!enter_phase(det) || !start_test(det, MAP1, det->server[0], p1, 0) ||
        !start_test(det, MAP2, det->server[1], det->cfg.port2, 0) || !start_test(det, MAP3, det->server[0], p1 + 1, 0)) {
      P2P_LOG_ERROR("create mapping test failed\n");
      end_phase(det);
      det->result = -1;
      return kFailed;
    }
  }
  if (zubo_p2p_misc_time_expired(det->state_start, det->state_limit)) time_out(det, {MAP1, MAP2, MAP3});
  const int s1 = status_of(det, MAP1), s2 = status_of(det, MAP2), s3 = status_of(det, MAP3);
  if (s1 == kAnswered && s2 == kAnswered && s3 == kAnswered) {
    // The first comparison that holds decides: MAP1 against MAP2 (other server) gives type 1,
    // otherwise MAP1 against MAP3 (same server, next port) gives type 2, otherwise 3.
    if (zubo_p2p_sockaddr_cmp(&det->tests[MAP1]->mapped, &det->tests[MAP2]->mapped)) {
      det->mapping_type = 1;
    } else if (zubo_p2p_sockaddr_cmp(&det->tests[MAP1]->mapped, &det->tests[MAP3]->mapped)) {
      det->mapping_type = 2;
    } else {
      det->mapping_type = 3;
    }
    end_phase(det);
    return kDone;
  }
  if (s1 == kNoAnswer || s2 == kNoAnswer || s3 == kNoAnswer) {
    det->result = -3;
    P2P_LOG_ERROR("mapping test result: %d %d %d\n", s1, s2, s3);
    end_phase(det);
    return kFailed;
  }
  return kStay;
}

// Both requests go to server 1 on port1 with change values 6 (FILTER_A) and 2 (FILTER_B); the
// state waits until each test has answered or timed out.
int check_filtering(nat_detector_t* det) {
  if (!det->entered) {
    if (!enter_phase(det) || !start_test(det, FILTER_A, det->server[0], det->cfg.port1, 6) ||
        !start_test(det, FILTER_B, det->server[0], det->cfg.port1, 2)) {
      // When the socket or session is missing, open_phase has already logged its own error.
      if (det->udp != nullptr && det->sess != nullptr) P2P_LOG_ERROR("create filtering test failed\n");
      end_phase(det);
      det->result = -1;
      return kFailed;
    }
  }
  // After expiry every pending test becomes kNoAnswer, so one of the branches below always yields
  // a type and the phase cannot stay past its limit.
  if (zubo_p2p_misc_time_expired(det->state_start, det->state_limit)) time_out(det, {FILTER_A, FILTER_B});
  const int a = status_of(det, FILTER_A), b = status_of(det, FILTER_B);
  int type = 0;
  if (a == kAnswered && b == kAnswered) {
    type = 1;
  } else if (a == kNoAnswer && b == kAnswered) {
    type = 2;
  } else if (a == kNoAnswer && b == kNoAnswer) {
    type = 3;
  } else if (a == kAnswered && b == kNoAnswer) {
    type = 1;  // replies from another address come in: the answered test decides
  }
  if (type == 0) return kStay;
  det->filtering_type = type;
  end_phase(det);
  return kDone;
}

// Runs its body once; later ticks keep returning kStay without doing anything.
int check_failed(nat_detector_t* det) {
  if (!det->entered) {
    det->entered = 1;
    det->state_start = zubo_p2p_misc_get_time_ms();
    // A nonzero result was set by an earlier failure and is reported unchanged.
    if (det->result == 0) {
      if (det->mapping_type < 1 || det->mapping_type > 3 || det->filtering_type < 1 || det->filtering_type > 3) {
        P2P_LOG_ERROR("nat detector: mapping type = %d, filtering type = %d\n", det->mapping_type,
                      det->filtering_type);
        det->result = -1;
      } else {
        // Packs both types into 1..9, e.g. mapping 2 and filtering 3 give 3*1+3 = 6.
        det->result = 3 * (det->mapping_type - 1) + det->filtering_type;
      }
    }
    // A detector that is being destroyed does not report.
    if (!det->reported && !det->busy.closing) {
      det->reported = 1;
      det->cfg.on_result(det, det->cfg.local_addr.family, det->result);
    }
  }
  return kStay;
}

struct Row {
  int state;
  int result;
  int next;
};

constexpr int (*kHandlers[])(nat_detector_t*) = {check_dns, check_mapping, check_filtering, check_failed};
// Looked up by (state, handler result); with no matching row, on_tick stops for this tick.
constexpr Row kRows[] = {
    {CHECK_DNS, kDone, CHECK_MAPPING},         {CHECK_DNS, kFailed, CHECK_FAILED},
    {CHECK_MAPPING, kDone, CHECK_FILTERING},   {CHECK_MAPPING, kFailed, CHECK_FAILED},
    {CHECK_FILTERING, kDone, CHECK_FAILED},    {CHECK_FILTERING, kFailed, CHECK_FAILED},
};

void on_tick(uv_timer_t* timer) {
  auto* det = static_cast<nat_detector_t*>(timer->data);
  Guard guard(det, finish_detector);
  // Rechecked after each handler, because a handler such as check_failed's on_result call can
  // start a destroy.
  while (!det->busy.closing) {
    const int rc = kHandlers[det->state](det);
    if (rc == kStay) break;
    const Row* row = nullptr;
    for (const Row& r : kRows) {
      if (r.state == det->state && r.result == rc) row = &r;
    }
    if (row == nullptr) break;
    P2P_LOG_DEBUG("nat detector state change: %s -> %s\n", kStateNames[det->state], kStateNames[row->next]);
    det->state = row->next;
    det->entered = 0;
  }
}

}  // namespace

// The fixed 2000-byte area is reused for each datagram; on_recv handles it before returning.
void zubo_p2p_nat_detector_alloc_cb(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* det = static_cast<nat_detector_t*>(handle->data);
  *buf = uv_buf_init(reinterpret_cast<char*>(det->rx), sizeof det->rx);
}

int zubo_p2p_nat_detector_create(const nat_detector_cfg_t* cfg, nat_detector_t** out) {
  // Missing loop or callback is rejected before anything is allocated.
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr || cfg->on_result == nullptr) return ZUBO_P2P_ENOMEM;
  P2P_LOG_INFO("create nat detector, server1:%.*s:%d, server2:%.*s:%d\n", static_cast<int>(sizeof cfg->server1),
               cfg->server1, cfg->port1, static_cast<int>(sizeof cfg->server2), cfg->server2, cfg->port2);
  auto* det = static_cast<nat_detector_t*>(zubo_p2p_zalloc(sizeof(nat_detector_t)));
  if (det == nullptr) return ZUBO_P2P_ENOMEM;
  det->cfg = *cfg;
  // Truncates copied strings to their arrays so later %s use and lookups stay within bounds.
  det->cfg.server1[sizeof det->cfg.server1 - 1] = 0;
  det->cfg.server2[sizeof det->cfg.server2 - 1] = 0;
  det->cfg.username[sizeof det->cfg.username - 1] = 0;
  det->timer = static_cast<uv_timer_t*>(zubo_p2p_zalloc(sizeof(uv_timer_t)));
  if (det->timer == nullptr) {
    std::free(det);
    return ZUBO_P2P_ENOMEM;
  }
  uv_timer_init(cfg->loop, det->timer);
  det->timer->data = det;
  restart_timer(det);
  *out = det;
  return 0;
}

int zubo_p2p_nat_detector_destroy(nat_detector_t* det) {
  if (det == nullptr) return ZUBO_P2P_EINVAL;
  P2P_LOG_INFO("nat detector destroy\n");
  // Destruction goes through the busy counter, so a detector destroyed from within a guarded
  // callback is freed when that callback returns.
  return zubo_p2p_busy_destroy(det, finish_detector);
}

int zubo_p2p_nat_detector_set_user_data(nat_detector_t* det, void* data) {
  if (det == nullptr) return ZUBO_P2P_ENOMEM;
  det->user_data = data;
  return 0;
}

void* zubo_p2p_nat_detector_get_user_data(const nat_detector_t* det) {
  return det != nullptr ? det->user_data : nullptr;
}
