/*
 * An MQTT client session whose own thread runs a connection state machine: resolve a host, open a
 * socket with optional TLS, send CONNECT, wait for CONNACK, subscribe, wait for SUBACK, then read
 * packets while online. Packets are read from a fixed receive buffer and dispatched by state.
 * Other threads publish through the codec's send hook, which send_mutex serialises. Any thread can
 * ask for a close by shutting the socket down; the session thread then does the real close and
 * picks the next state. Four timers guard response, partial packets, QoS-1 acknowledgements and
 * keep-alive pings. Freeing waits until the thread has finished.
 */
#include "zubo_middleware/mqtt/mqtt_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"

// Shared by every session and read at each use. The fields are named where they are used below:
// response time-out, retry pause, QoS-1 check period and default time-out, and the back-off terms.
MqttTiming g_mqtt_timing = {42000, 500, 15000, 1000, 5000, 1000, 300000, 1000};

namespace {

// TCP keep-alive arguments passed to unw_set_keepalive when the socket is opened.
constexpr int kTcpKeepIdle = 102;
constexpr int kTcpKeepInterval = 5;
constexpr int kTcpKeepCount = 1;
constexpr int kTlsTimeoutS = 10;
// Compared with unw_get_errno after a failed ping: only this code lets the ping be sent again.
constexpr int kSockNoMem = -28;
// A connect result equal to this sends the session back to host resolution at once.
constexpr int kSockTimeout = -24;
// The total number of ping sends per keep-alive tick, the first one included.
constexpr int kPingSends = 3;
// A session using TLS gets the larger thread stack, kStackTls.
constexpr uint16_t kStackPlain = 2560;
constexpr uint16_t kStackTls = 3584;
constexpr int kThreadPriority = 3;
// A SUBACK return code of this value means the broker refused that subscription.
constexpr uint8_t kSubackFailure = 0x80;
constexpr uint32_t kSleepStepMs = 20;
// A QoS-1 publication with a callback waits this long for a free slot.
constexpr uint32_t kSlotWaitMs = 500;
// The pause between looks at the slot table while reserve_slot waits.
constexpr uint32_t kSlotPollMs = 5;

// Sessions whose keep-alive message may still run on the message thread: the
// handler works on a session only while it is listed, holding the lock, and a
// session leaves the list before it is freed. Never destroyed: the message
// thread outlives static destruction.
struct AliveSessions {
  std::mutex lock;
  std::vector<const MqttClient*> list;
};
// The list is made with new and never deleted, so the keep-alive handler can still lock it during
// static destruction.
AliveSessions& alive_sessions() {
  static auto* s = new AliveSessions;
  return *s;
}

int get_state(MqttClient* cli) { return cli->state.load(); }

void set_state(MqttClient* cli, int state) { cli->state.store(state); }

// True once release_mqtt_hand's DeleteThrdHandle has taken the thread out of the running state.
// Before a thread exists it is false. Every long loop on the session thread polls this.
bool deletion_requested(MqttClient* cli) {
  return cli->thread != nullptr && GetThrdSta(cli->thread) != THRD_STA_RUNNING;
}

// Sleeps in short steps so that a release does not wait out a long pause.
void session_sleep(MqttClient* cli, uint32_t ms) {
  // Each step is at most kSleepStepMs, and the last step is shortened to what is left. For
  // example, ms = 50 sleeps 20, 20 and then 10, and deletion is checked before each step.
  for (uint32_t slept = 0; slept < ms && !deletion_requested(cli); slept += kSleepStepMs) {
    uni_system_sleep(ms - slept < kSleepStepMs ? ms - slept : kSleepStepMs);
  }
}

// Copies the terminating zero as well. Returns null when allocation fails, and every caller checks
// for that.
char* copy_text(const char* text) {
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(Malloc(static_cast<int>(n)));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// ---- Socket I/O ----

int __mq_send_raw(void* ctx, const uint8_t* data, int len) {
  // Serves as the plain send path and as the TLS layer's write hook. It loops until all len bytes
  // are written. If a write fails after some bytes went out, it returns that partial count; if
  // nothing went out, it returns -1.
  auto* cli = static_cast<MqttClient*>(ctx);
  if (!cli->conn_open.load()) {
    PR_ERR("err");
    return -1;
  }
  int sent = 0;
  while (sent < len) {
    const int n = unw_send(cli->sockfd, data + sent, len - sent);
    if (n <= 0) return sent > 0 ? sent : -1;
    sent += n;
  }
  return sent;
}

// Retries after a 10 ms pause on interrupt or would-block, so a blocking read survives signals.
// Returns -2 when no connection is open and -1 on any other error. A return of 0, the peer
// closing, is passed through unchanged.
int __mq_recv_raw(MqttClient* cli, uint8_t* buf, int len) {
  if (!cli->conn_open.load()) return -2;
  for (;;) {
    const int n = unw_recv(cli->sockfd, buf, len);
    if (n >= 0) return n;
    const int code = unw_get_errno();
    PR_ERR("unw_recv err:%d errno:%d", n, code);
    if (code != UNW_EINTR && code != UNW_EAGAIN && code != UNW_EWOULDBLOCK) return -1;
    uni_system_sleep(10);
  }
}

// The TLS layer's read hook turns every error into 0 bytes.
int tls_recv_cb(void* ctx, uint8_t* buf, int len) {
  const int n = __mq_recv_raw(static_cast<MqttClient*>(ctx), buf, len);
  return n < 0 ? 0 : n;
}

// The codec's only send path, used by publishers, the keep-alive handler and the session thread.
// send_mutex keeps their packets from interleaving. send_enabled is cleared under the same mutex
// at every close, so no writer can use a socket that is being torn down.
int __mq_send(void* ctx, const uint8_t* data, int len) {
  auto* cli = static_cast<MqttClient*>(ctx);
  MutexGuard lock(cli->send_mutex);
  if (cli->send_enabled != 1) {
    PR_ERR("mqtt is close. should not be here....");
    return -1;
  }
  if (cli->tls_on) return zubo_tls_write(cli->tls, data, static_cast<uint32_t>(len));
  return __mq_send_raw(cli, data, len);
}

// Returns -1 for any failure, and 0 when the peer closes. The plain path may also return -2;
// read_more treats every value of 0 or less as a failure.
int __mq_recv(MqttClient* cli, uint8_t* buf, int len) {
  if (!cli->tls_on) return __mq_recv_raw(cli, buf, len);
  if (!cli->conn_open.load() || cli->tls == nullptr) return -1;
  const int n = zubo_tls_read(cli->tls, buf, static_cast<uint32_t>(len));
  if (n < 0) {
    PR_ERR("__mq_recv read fail %d", n);
    return -1;
  }
  return n;
}

// ---- Timers ----

void start_resp_timer(MqttClient* cli) {
  sys_start_timer(cli->resp_timer, g_mqtt_timing.resp_timeout_ms, TIMER_ONCE);
}

void stop_resp_timer(MqttClient* cli) { sys_stop_timer(cli->resp_timer); }

// Session thread: bytes of a packet are held but not all of it. The rest must
// come within the response time-out of now however it trickles in; any received
// byte stops the response timer, so this deadline has a timer of its own.
void watch_packet(MqttClient* cli) {
  // packet_watched starts the timer once per packet rather than once per read. Bytes that trickle
  // in therefore cannot push the deadline back.
  if (cli->packet_watched) return;
  cli->packet_watched = true;
  sys_start_timer(cli->packet_timer, g_mqtt_timing.resp_timeout_ms, TIMER_ONCE);
}

// Session thread: the packet under way has been read whole, or the connection closes.
void packet_done(MqttClient* cli) {
  if (!cli->packet_watched) return;
  cli->packet_watched = false;
  sys_stop_timer(cli->packet_timer);
}

int start_alive_timer(MqttClient* cli) {
  // One-shot: it fires once per keep-alive interval and is re-armed at each PINGRESP. For example,
  // alive = 60 arms it for 60000 ms.
  return cmmod_start_tm_msg(cli->alive_tm, uint32_t{cli->codec.alive} * 1000u, TIMER_ONCE);
}

// ---- Close ----

// Any thread: stops sending and shuts the socket down; the session thread's
// receive then fails and it closes the connection itself.
void __mq_close_request(MqttClient* cli) {
  // Does not wait for the session thread. Locking send_mutex first stops writers, and state_mutex
  // then keeps sockfd from changing while it is shut down. The two mutexes are taken one after the
  // other, never nested.
  PR_DEBUG("close mqtt");
  {
    MutexGuard lock(cli->send_mutex);
    cli->send_enabled = 0;
  }
  MutexGuard lock(cli->state_mutex);
  cli->online = 0;
  if (cli->conn_open.load()) {
    PR_DEBUG("shutdown fd is enabled");
    unw_shutdown(cli->sockfd, SHUT_RDWR);
    // run_state sees this flag on its next pass and takes the failure exit, even if the blocked
    // read returned data rather than an error.
    cli->close_req.store(true);
  }
}

// Session thread: closes the connection and picks the next state.
void __mq_close(MqttClient* cli) {
  // Runs only on the session thread, because it resets recv_len and parse_pos, which only that
  // thread uses.
  PR_DEBUG("close mqtt");
  {
    MutexGuard lock(cli->send_mutex);
    cli->send_enabled = 0;
  }
  stop_resp_timer(cli);
  packet_done(cli);
  {
    MutexGuard lock(cli->state_mutex);
    cli->online = 0;
    cli->recv_len = 0;
    cli->parse_pos = 0;
    cli->close_req.store(false);
    // With no connection open, as after a failed socket or TLS step, the next state is host
    // resolution unless a quit is pending.
    if (!cli->conn_open.load()) {
      if (get_state(cli) != MQTT_QUIT_REQ) set_state(cli, MQTT_RESOLVE_HOST);
      return;
    }
    PR_DEBUG("shutdown fd is enabled");
    unw_shutdown(cli->sockfd, SHUT_RDWR);
    unw_close(cli->sockfd);
    cli->sockfd = -1;
    if (cli->tls != nullptr) {
      zubo_tls_disconnect(cli->tls);
      cli->tls = nullptr;
    }
    cli->conn_open.store(false);
  }
  // The keep-alive message is stopped outside state_mutex. Its handler only waits on the
  // alive-session lock.
  cmmod_stop_tm_msg(cli->alive_tm);
  const int state = get_state(cli);
  // The disconnected callback runs only for a session that had reached MQTT_ONLINE.
  if (state == MQTT_ONLINE && cli->disconnected_cb != nullptr) cli->disconnected_cb();
  // Any state other than a pending quit becomes MQTT_CONNECT, so the next pass reconnects to the
  // same resolved address.
  if (state != MQTT_QUIT_REQ) set_state(cli, MQTT_CONNECT);
}

// ---- QoS-1 slots ----

// Empties slot i when it is busy: true with what it held.
bool take_slot(MqttClient* cli, int i, MqttQos1Slot* out) {
  // The caller holds qos1_mutex. Each busy slot i has bit i set in busy_mask. The slot is cleared
  // to value-initialised fields after its content is copied to out.
  if ((cli->busy_mask & (1u << i)) == 0) return false;
  *out = cli->slots[i];
  cli->busy_mask &= static_cast<uint8_t>(~(1u << i));
  cli->slots[i] = MqttQos1Slot{};
  return true;
}

void reset_slots(MqttClient* cli) {
  // Callbacks are collected under qos1_mutex and run after it is released. A callback can
  // therefore publish again, which takes the same mutex in reserve_slot.
  MqttQos1Slot dropped[MQTT_QOS1_SLOTS];
  int count = 0;
  {
    MutexGuard lock(cli->qos1_mutex);
    for (int i = 0; i < MQTT_QOS1_SLOTS; ++i) {
      if (take_slot(cli, i, &dropped[count])) {
        PR_DEBUG("reset use table:%d", i);
        ++count;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    if (dropped[i].cb != nullptr) dropped[i].cb(MQTT_PUBACK_TIMEOUT, dropped[i].arg);
  }
}

void on_puback(MqttClient* cli, uint16_t msg_id) {
  MqttQos1Slot slot{};
  bool found = false;
  {
    MutexGuard lock(cli->qos1_mutex);
    // Only the first busy slot whose msg_id matches is taken. Any PUBACK that matches also resets
    // the run of consecutive time-outs that __pub_ack_timeout_proc counts.
    for (int i = 0; i < MQTT_QOS1_SLOTS && !found; ++i) {
      if ((cli->busy_mask & (1u << i)) != 0 && cli->slots[i].msg_id == msg_id) {
        found = take_slot(cli, i, &slot);
        cli->qos1_timeouts = 0;
      }
    }
  }
  if (found && slot.cb != nullptr) slot.cb(0, slot.arg);
}

// Milliseconds from since to now on the system clock, whose 32-bit count wraps.
uint32_t elapsed_ms(uint64_t since, uint64_t now) { return static_cast<uint32_t>(now - since); }

// Fills a free slot with entry, waiting up to kSlotWaitMs for one to free: its
// index, or -1.
int reserve_slot(MqttClient* cli, MqttQos1Slot entry) {
  const uint64_t start = uni_system_get_ms();
  for (;;) {
    // The clock is read before the look, so that the last look follows the wait's end.
    const bool last = elapsed_ms(start, uni_system_get_ms()) >= kSlotWaitMs;
    {
      MutexGuard lock(cli->qos1_mutex);
      for (int i = 0; i < MQTT_QOS1_SLOTS; ++i) {
        if ((cli->busy_mask & (1u << i)) == 0) {
          // send_ms is stamped when the slot is taken, just before the publication is sent, so its
          // time-out runs from that moment.
          entry.send_ms = uni_system_get_ms();
          cli->slots[i] = entry;
          cli->busy_mask |= static_cast<uint8_t>(1u << i);
          return i;
        }
      }
    }
    // last was computed before the look just made. A free slot found at the very end of the wait
    // is therefore still taken.
    if (last) return -1;
    uni_system_sleep(kSlotPollMs);
  }
}

// Runs on each tick of the cyclic QoS-1 timer and expires at most one slot, the first whose
// timeout_ms has passed since send_ms. The third expiry in a row without a matching PUBACK in
// between requests a close of the connection.
void __pub_ack_timeout_proc(SysTimerId, void* arg) {
  auto* cli = static_cast<MqttClient*>(arg);
  MqttQos1Slot slot{};
  bool close = false;
  {
    MutexGuard lock(cli->qos1_mutex);
    const uint64_t now = uni_system_get_ms();
    int i = 0;
    while (i < MQTT_QOS1_SLOTS && ((cli->busy_mask & (1u << i)) == 0 ||
                                   elapsed_ms(cli->slots[i].send_ms, now) < cli->slots[i].timeout_ms)) {
      ++i;
    }
    // No slot is overdue. The guard releases qos1_mutex on this return.
    if (i == MQTT_QOS1_SLOTS) return;
    PR_ERR("qos1 package timeout. cnt:%d", cli->qos1_timeouts);
    take_slot(cli, i, &slot);
    if (++cli->qos1_timeouts >= 3) {
      cli->qos1_timeouts = 0;
      close = true;
    }
  }
  if (slot.cb != nullptr) slot.cb(MQTT_PUBACK_TIMEOUT, slot.arg);
  if (close) __mq_close_request(cli);
}

// Fires when a reply guarded by the response timer does not arrive: a CONNACK, a PINGRESP, or any
// byte while online after a ping.
void __resp_tm_cb(SysTimerId, void* arg) {
  PR_ERR("respond timeout -->>");
  __mq_close_request(static_cast<MqttClient*>(arg));
  PR_ERR("respond timeout <<--");
}

void packet_timeout_cb(SysTimerId, void* arg) {
  PR_ERR("mqtt packet not whole within %u ms", g_mqtt_timing.resp_timeout_ms);
  __mq_close_request(static_cast<MqttClient*>(arg));
}

// Runs on the message thread, not the session thread. The alive-session lock is held across the
// whole ping, so free_session's erase waits until a ping in progress has finished with cli.
void __alive_tm_msg_cb(TimerMsg* tm) {
  auto* cli = static_cast<MqttClient*>(tm->data);
  AliveSessions& alive = alive_sessions();
  std::lock_guard lock(alive.lock);
  if (std::find(alive.list.begin(), alive.list.end(), cli) == alive.list.end()) return;  // freed meanwhile
  PR_DEBUG("mqtt_ping -->>");
  start_resp_timer(cli);
  // mqtt_ping returns 1 on success. Only the kSockNoMem errno leads to another send, and there are
  // at most kPingSends sends in total.
  for (int sends = 1; mqtt_ping(&cli->codec) != 1; ++sends) {
    const int code = unw_get_errno();
    PR_ERR("mqtt_ping error,errno:%d", code);
    if (code != kSockNoMem || sends >= kPingSends) break;
  }
  PR_DEBUG("mqtt_ping <<--");
}

// ---- Connection steps ----

void step_resolve(MqttClient* cli) {
  // Tries hosts in order from host_idx. On success host_idx stays on the resolved host, which
  // tls_handshake later uses as the server name. When every host fails, host_idx returns to 0 and
  // the state stays MQTT_RESOLVE_HOST for the next pass.
  while (cli->host_idx < cli->host_count && !deletion_requested(cli)) {
    const char* host = cli->hosts[cli->host_idx];
    uint32_t addr = 0;
    const int ret = unw_gethostbyname(host, &addr, nullptr);
    if (ret == 0) {
      PR_DEBUG("select mqtt host:%s", host);
      cli->serv_ip = addr;
      set_state(cli, MQTT_CONNECT);
      PR_DEBUG("mqtt get serve ip success");
      return;
    }
    PR_ERR("resolve mqtt host Fail:%s erro:%d", host, ret);
    session_sleep(cli, g_mqtt_timing.retry_pause_ms);
    ++cli->host_idx;
  }
  cli->host_idx = 0;
}

// A connected socket with its options set, or a negative code.
int open_socket(MqttClient* cli) {
  // The options are set in a fixed order, and the first one that fails ends the attempt. Any
  // failure after creation closes fd, so a negative result never leaves a descriptor open.
  const int fd = unw_socket_create(0);
  if (fd < 0) {
    PR_ERR("unw_socket_create failed, errno:%d", unw_get_errno());
    return MQTT_SOCK_CREATE_ERR;
  }
  int ret = 0;
  if (unw_set_reuse(fd) != 0) {
    PR_ERR("unw_set_reuse failed, errno:%d", unw_get_errno());
    ret = MQTT_SOCK_OPT_ERR;
  } else if (unw_disable_nagle(fd) != 0) {
    PR_ERR("unw_disable_nagle failed, errno:%d", unw_get_errno());
    ret = MQTT_SOCK_OPT_ERR;
  } else if (unw_set_keepalive(fd, 1, kTcpKeepIdle, kTcpKeepInterval, kTcpKeepCount) != 0) {
    PR_ERR("fail to setsockopt keepalive, errno:%d", unw_get_errno());
    ret = MQTT_SOCK_OPT_ERR;
  } else {
    PR_DEBUG("serverIP %d port:%d", static_cast<int>(cli->serv_ip), cli->port);
    if (unw_connect(fd, cli->serv_ip, cli->port) != 0) ret = MQTT_SOCK_CONN_ERR;
  }
  if (ret != 0) {
    unw_close(fd);
    return ret;
  }
  return fd;
}

// On failure the socket is torn down under state_mutex. This keeps __mq_close_request from
// shutting down a descriptor that is being closed, and conn_open ends up false.
int tls_handshake(MqttClient* cli) {
  const char* host = cli->hosts[cli->host_idx];
  PR_DEBUG("mqtt over TLS is enabled. Host:%s Port:%d", host, cli->port);
  const int ret = zubo_tls_connect(&cli->tls, host, cli->port, 1, cli, &__mq_send_raw,
                                   &tls_recv_cb, cli->sockfd, kTlsTimeoutS);
  if (ret == 0) return 0;
  PR_ERR("zubo_tls_connect error:%d", ret);
  MutexGuard lock(cli->state_mutex);
  unw_close(cli->sockfd);
  cli->sockfd = -1;
  if (cli->tls != nullptr) zubo_tls_disconnect(cli->tls);
  cli->tls = nullptr;
  cli->conn_open.store(false);
  return ret;
}

// 0 when connected, else a failure exit follows.
int step_connect(MqttClient* cli) {
  // Publications still waiting for acknowledgement from the previous connection are reported as
  // MQTT_PUBACK_TIMEOUT before a new connection starts.
  reset_slots(cli);
  {
    MutexGuard lock(cli->state_mutex);
    cli->online = 0;
  }
  int ret = open_socket(cli);
  if (ret >= 0) {
    {
      MutexGuard lock(cli->state_mutex);
      cli->sockfd = ret;
      cli->close_req.store(false);
      // sockfd and conn_open are set together under state_mutex, so a close request always sees a
      // valid descriptor whenever conn_open is true.
      cli->conn_open.store(true);
    }
    ret = cli->tls_on ? tls_handshake(cli) : 0;
  }
  if (ret == 0) {
    {
      MutexGuard lock(cli->send_mutex);
      cli->send_enabled = 1;
    }
    cli->retry_cnt = 0;
    PR_DEBUG("mqtt socket create success. begin to connect");
    set_state(cli, MQTT_SEND_CONNECT);
    return 0;
  }
  PR_ERR("mqtt socket connect fail. retry_cnt:%d op_ret:%d errno:%d", cli->retry_cnt, ret,
         unw_get_errno());
  // Pauses before the failure exit so a refused connect does not spin, and the pause ends early on
  // deletion.
  session_sleep(cli, g_mqtt_timing.retry_pause_ms);
  if (++cli->retry_cnt > 3 || ret == kSockTimeout) {
    cli->retry_cnt = 0;
    set_state(cli, MQTT_RESOLVE_HOST);
  }
  return -1;
}

void step_send_connect(MqttClient* cli) {
  // The timer is started before CONNECT goes out, so a missing CONNACK ends in a close request.
  start_resp_timer(cli);
  if (cli->before_connect_cb != nullptr) cli->before_connect_cb();
  mqtt_send_connect(&cli->codec);
  set_state(cli, MQTT_WAIT_CONNACK);
}

// Both topics go in one SUBSCRIBE when an extra topic is stored. With a count of 1, the null
// second entry is not read.
int subscribe_topics(MqttClient* cli) {
  const char* topics[2] = {cli->topic, cli->extra_topic};
  return mqtt_multi_topics_subscribe(&cli->codec, cli->extra_topic != nullptr ? 2 : 1, topics,
                                     nullptr);
}

int step_send_subscribe(MqttClient* cli) {
  start_resp_timer(cli);
  PR_NOTICE("mqtt socket connect success. begin to subscribe \n");
  const int ret = subscribe_topics(cli);
  // The response timer covers only this send. The wait for SUBACK that follows runs without it.
  stop_resp_timer(cli);
  if (ret != 1) {
    PR_ERR("ret:%d.", ret);
    return -1;
  }
  set_state(cli, MQTT_WAIT_SUBACK);
  return 0;
}

// ---- Receive ----

// A received packet: in the receive buffer, or in its own buffer when longer.
struct Packet {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  uint8_t* own = nullptr;
  ~Packet() { Free(own); }
};

int read_more(MqttClient* cli, uint8_t* at, int room) {
  const int n = __mq_recv(cli, at, room);
  if (n <= 0) {
    PR_ERR("__mq_recv err op_ret:%d recv_len:%d", n, cli->recv_len);
    return -1;
  }
  cli->last_recv = uni_time_get_posix();
  // While online, any received byte counts as an answer and stops the response timer started by a
  // ping.
  if (get_state(cli) == MQTT_ONLINE && IsThisSysTimerRun(cli->resp_timer)) stop_resp_timer(cli);
  return n;
}

void compact(MqttClient* cli) {
  // Moves the unparsed tail to the front of the buffer. For example, recv_len 100 and parse_pos 60
  // move 40 bytes, leaving recv_len 40 and parse_pos 0.
  const uint16_t rest = cli->recv_len - cli->parse_pos;
  if (rest != 0 && cli->parse_pos != 0) {
    std::memmove(cli->recv_buf, cli->recv_buf + cli->parse_pos, rest);
  }
  cli->recv_len = rest;
  cli->parse_pos = 0;
}

// Reads and drops a packet too large to take (every unparsed byte held is its
// own): the connection stays in step. 0, or a negative code; the packet's
// deadline (watch_packet) ends a skip that trickles.
int skip_packet(MqttClient* cli, uint32_t total) {
  PR_ERR("mqtt packet of %u bytes over %u skipped", total, MQTT_PACKET_MAX);
  // Subtracts the bytes of this packet already held. For example, total 5000 with 300 unparsed
  // bytes held leaves 4700 to read and discard.
  uint32_t left = total - (cli->recv_len - cli->parse_pos);
  cli->recv_len = 0;
  cli->parse_pos = 0;
  while (left > 0) {
    const int n = read_more(cli, cli->recv_buf, static_cast<int>(std::min<uint32_t>(left, MQTT_RECV_BUF_SIZE)));
    if (n < 0) return n;
    left -= static_cast<uint32_t>(n);
  }
  return 0;
}

// Reads until the next whole packet has arrived: 0, or a negative code.
int next_packet(MqttClient* cli, Packet* pkt) {
  for (;;) {
    const uint8_t* at = cli->recv_buf + cli->parse_pos;
    const uint32_t avail = cli->recv_len - cli->parse_pos;
    uint32_t total = 0;
    const int known = mqtt_packet_length(at, avail, &total);
    if (known < 0) {
      PR_ERR("__mq_conn_recv err:%d", known);
      return -1;
    }
    if (known == 1 && total > MQTT_DECLARED_MAX) {
      PR_ERR("mqtt packet of %u bytes over %u refused", total, MQTT_DECLARED_MAX);
      return -1;
    }
    if (known == 1 && total <= avail) {
      packet_done(cli);
      pkt->data = cli->recv_buf + cli->parse_pos;
      pkt->len = total;
      // parse_pos moves past the packet. The following bytes stay in place for the next call.
      cli->parse_pos = static_cast<uint16_t>(cli->parse_pos + total);
      return 0;
    }
    // Starts the deadline only once some bytes of an incomplete packet are held, so an idle link
    // with an empty buffer has no deadline.
    if (avail > 0) watch_packet(cli);
    if (known == 1 && total > MQTT_PACKET_MAX) {
      const int ret = skip_packet(cli, total);
      if (ret != 0) return ret;
      packet_done(cli);
      continue;
    }
    if (known == 1 && total > MQTT_RECV_BUF_SIZE) {
      // The extra byte gives on_publish room to terminate a payload that ends the packet.
      pkt->own = static_cast<uint8_t*>(Malloc(static_cast<int>(total + 1)));
      if (pkt->own == nullptr) return UNI_MALLOC_FAILED;
      // The packet being read is the first unparsed one, so every held byte belongs to it.
      std::memcpy(pkt->own, at, avail);
      for (uint32_t got = avail; got < total;) {
        const int n = read_more(cli, pkt->own + got, static_cast<int>(total - got));
        if (n < 0) return n;
        got += static_cast<uint32_t>(n);
      }
      // All held bytes have moved into own, so the receive buffer starts empty.
      cli->recv_len = 0;
      cli->parse_pos = 0;
      packet_done(cli);
      pkt->data = pkt->own;
      pkt->len = total;
      return 0;
    }
    compact(cli);
    const int n = read_more(cli, cli->recv_buf + cli->recv_len,
                            MQTT_RECV_BUF_SIZE - cli->recv_len);
    if (n < 0) return n;
    cli->recv_len = static_cast<uint16_t>(cli->recv_len + n);
  }
}

int on_connack(MqttClient* cli, const Packet& pkt) {
  // A CONNACK is 4 bytes: a 2-byte fixed header, a flags byte and the return code in byte 3.
  if (mqtt_msg_type(pkt.data) != MQTT_MSG_CONNACK || pkt.len < 4) {
    PR_ERR("msg_ack_type:%d.recv:%d", pkt.data[0], static_cast<int>(pkt.len));
    return -1;
  }
  if (pkt.data[3] != 0) {
    PR_ERR("mqtt connect respond err data:%d", pkt.data[3]);
    // Any non-zero return code is a refusal. deny_cnt counts refusals in a row for the callback,
    // and the -1 result closes the connection.
    ++cli->deny_cnt;
    if (cli->conn_deny_cb != nullptr) cli->conn_deny_cb(cli->deny_cnt);
    PR_ERR("__mq_logic_conn_proc err:%d", -1);
    return -1;
  }
  cli->deny_cnt = 0;
  set_state(cli, MQTT_SEND_SUBSCRIBE);
  stop_resp_timer(cli);
  return 0;
}

int on_suback(MqttClient* cli, const Packet& pkt) {
  // Return codes start at byte 4, after the 2-byte fixed header and the 2-byte packet identifier.
  // Every code is checked.
  if (mqtt_msg_type(pkt.data) != MQTT_MSG_SUBACK || pkt.len < 5) {
    PR_ERR("msg_ack_type:%d.recv:%d", pkt.data[0], static_cast<int>(pkt.len));
    return -1;
  }
  for (uint32_t i = 4; i < pkt.len; ++i) {
    if (pkt.data[i] == kSubackFailure) {
      PR_ERR("subscribe refused");
      return -1;
    }
  }
  set_state(cli, MQTT_ONLINE);
  // The keep-alive message starts before online is set. If arming it fails, the -1 result closes
  // the connection while the state is already MQTT_ONLINE.
  const int ret = start_alive_timer(cli);
  if (ret != 0) {
    PR_ERR("module_start_tm_msg err op_ret:%d", ret);
    return -1;
  }
  PR_NOTICE("mqtt subscribe success");
  {
    MutexGuard lock(cli->state_mutex);
    cli->online = 1;
  }
  if (cli->connected_cb != nullptr) cli->connected_cb();
  // The cyclic QoS-1 check is started once and stays running across reconnects.
  if (!IsThisSysTimerRun(cli->qos1_timer)) {
    sys_start_timer(cli->qos1_timer, g_mqtt_timing.qos1_check_ms, TIMER_CYCLE);
  }
  stop_resp_timer(cli);
  return 0;
}

// MQTT topics are case-sensitive and a subscription without wildcards matches
// its own topic only.
bool topic_matches(const char* stored, const uint8_t* topic, uint16_t len) {
  // Compares byte for byte over the full length. A stored topic of a different length never
  // matches.
  return stored != nullptr && std::strlen(stored) == len && std::memcmp(stored, topic, len) == 0;
}

void on_publish(MqttClient* cli, const Packet& pkt) {
  const int qos = mqtt_msg_qos(pkt.data);
  if (qos >= 2) {
    PR_ERR("do't support qos == 2 publish message");
    return;
  }
  // A QoS-1 message is acknowledged before it is delivered. If the acknowledgement cannot be sent,
  // the message is dropped.
  if (qos == 1 && mqtt_send_puback(&cli->codec, mqtt_msg_id_of(pkt.data)) != 1) {
    PR_ERR("send mqtt publish ack error");
    return;
  }
  const uint8_t* topic = nullptr;
  const uint16_t topic_len = mqtt_pub_topic_ptr(pkt.data, &topic);
  if (topic_len == 0) return;
  if (!topic_matches(cli->topic, topic, topic_len) &&
      !topic_matches(cli->extra_topic, topic, topic_len)) {
    PR_DEBUG("topic not subscribed");
    return;
  }
  const uint8_t* payload = nullptr;
  const uint16_t len = mqtt_pub_payload_ptr(pkt.data, &payload);
  if (len == 0) return;
  // The packet has a byte after the payload: the next packet's, or the spare
  // byte of its own buffer, or the receive buffer's free space.
  uint8_t* body = const_cast<uint8_t*>(payload);
  uint8_t* end = body + len;
  // A payload that ends exactly at the end of recv_buf has no byte after it to overwrite. It is
  // copied into a local buffer with one spare byte instead.
  const bool in_buf = pkt.own == nullptr && end == cli->recv_buf + MQTT_RECV_BUF_SIZE;
  uint8_t copy[MQTT_RECV_BUF_SIZE + 1];
  if (in_buf) {  // payload ends the full buffer: hand over a terminated copy
    std::memcpy(copy, body, len);
    body = copy;
    end = copy + len;
  }
  // The payload is terminated with a zero for data_cb, and the overwritten byte is restored
  // afterwards. data_cb must not keep body, which lives in the buffer or on this stack frame.
  const uint8_t saved = *end;
  *end = 0;
  cli->data_cb(body, len);
  *end = saved;
}

int on_online_packet(MqttClient* cli, const Packet& pkt) {
  switch (mqtt_msg_type(pkt.data)) {
    case MQTT_MSG_PUBACK:
      on_puback(cli, mqtt_msg_id_of(pkt.data));
      return 0;
    case MQTT_MSG_PINGRESP:
      // A ping reply quarters the failure count, which drives the back-off. For example, 9 becomes
      // 2.
      cli->fail_cnt = cli->fail_cnt / 4;
      PR_DEBUG("ping respond. update fail_cnt:%u time %u", cli->fail_cnt.load(), cli->last_recv);
      stop_resp_timer(cli);
      start_alive_timer(cli);
      return 0;
    case MQTT_MSG_PUBLISH:
      on_publish(cli, pkt);
      return 0;
    default:  // consumed whole: the next packet follows it
      PR_DEBUG("unexpected packet type 0x%02X skipped", pkt.data[0]);
      return 0;
  }
}

int step_receive(MqttClient* cli) {
  Packet pkt;
  const int ret = next_packet(cli, &pkt);
  if (ret != 0) return ret;
  // The packet is handled according to the current state. In any other state it is consumed and
  // dropped.
  switch (get_state(cli)) {
    case MQTT_WAIT_CONNACK:
      return on_connack(cli, pkt);
    case MQTT_WAIT_SUBACK:
      return on_suback(cli, pkt);
    case MQTT_ONLINE:
      return on_online_packet(cli, pkt);
    default:
      return 0;
  }
}

// ---- Session thread ----

// One pass: 0 for the next pass, -1 for the failure exit.
int run_state(MqttClient* cli) {
  // A close request wins over the current state. Returning -1 makes the session thread close the
  // connection itself.
  if (cli->close_req.load() && cli->conn_open.load()) return -1;
  switch (get_state(cli)) {
    case MQTT_RESOLVE_HOST:
      step_resolve(cli);
      return 0;
    case MQTT_CONNECT:
      return step_connect(cli);
    case MQTT_SEND_CONNECT:
      step_send_connect(cli);
      return 0;
    case MQTT_WAIT_CONNACK:
    case MQTT_WAIT_SUBACK:
    case MQTT_ONLINE:
      return step_receive(cli);
    case MQTT_SEND_SUBSCRIBE:
      return step_send_subscribe(cli);
    case MQTT_QUIT_REQ:
      PR_NOTICE("mqtt quit begin....");
      return -1;
    case MQTT_QUIT_DONE:
      PR_ERR("SHOULD NOT ENTER HERE ..");
      set_state(cli, MQTT_QUIT_REQ);
      return 0;
    default:
      return 0;
  }
}

// 1 to go on, 0 for the back-off, -1 for a short pause.
int check_permit(MqttClient* cli) {
  // The permit callback is asked only before the session reaches MQTT_ONLINE. Any result other
  // than 0 or -1 is taken as permission.
  if (cli->permit_cb == nullptr || get_state(cli) == MQTT_ONLINE) return 1;
  const int ret = cli->permit_cb(1);
  if (ret == 0) PR_NOTICE("mqtt task is not permit to execute. random sleep..");
  if (ret == -1) PR_NOTICE("mqtt task is not permit to execute. short sleep..");
  return ret == 0 || ret == -1 ? ret : 1;
}

void __mq_ctrl_task(void* arg) {
  auto* cli = static_cast<MqttClient*>(arg);
  PR_DEBUG("%s start", "mqtt");
  for (;;) {
    // Deletion is checked first on every pass, so release_mqtt_hand's spin ends soon after
    // DeleteThrdHandle.
    if (deletion_requested(cli)) {
      set_state(cli, MQTT_QUIT_DONE);
      break;
    }
    const int permit = check_permit(cli);
    if (permit == -1) {
      session_sleep(cli, g_mqtt_timing.retry_pause_ms);
      continue;
    }
    if (permit == 1) {
      // 0 goes straight to the next pass. A failure exit clears the DNS cache, closes the
      // connection and then falls through to the back-off. A permit result of 0 reaches the
      // back-off without running a step.
      if (run_state(cli) == 0) continue;
      unw_clear_all_dns_cache();
      PR_NOTICE("MQ_EXIT_ERR : mqtt close");
      __mq_close(cli);
    }
    if (get_state(cli) == MQTT_QUIT_REQ) {
      PR_NOTICE("quit mqtt while loop.");
      set_state(cli, MQTT_QUIT_DONE);
      break;
    }
    // Each back-off raises fail_cnt, and the pause from mqtt_backoff_ms grows with it up to the
    // cap.
    const uint32_t fails = ++cli->fail_cnt;
    const uint32_t pause = mqtt_backoff_ms(fails, static_cast<uint32_t>(std::rand()));
    PR_NOTICE("mqtt fail_cnt:%u and sleeptime:%d ms", fails, static_cast<int>(pause));
    session_sleep(cli, pause);
  }
  // thread_done is stored last, after the connection is closed. release_mqtt_hand frees the
  // session only once it sees the flag.
  if (cli->conn_open.load()) __mq_close(cli);
  cli->thread_done.store(true);
}

// Also frees a partly built session. Each handle is checked before use, and create_mqtt_hand
// zeroes all fields first. Each timer is deleted and then waited on, so no timer callback can
// touch cli after this point.
void free_session(MqttClient* cli) {
  if (cli->resp_timer != 0) {
    sys_delete_timer(cli->resp_timer);
    sys_wait_timer_callback(cli->resp_timer);
  }
  if (cli->qos1_timer != 0) {
    sys_delete_timer(cli->qos1_timer);
    sys_wait_timer_callback(cli->qos1_timer);
  }
  if (cli->packet_timer != 0) {
    sys_delete_timer(cli->packet_timer);
    sys_wait_timer_callback(cli->packet_timer);
  }
  {
    // Taking the lock waits for a keep-alive ping in progress. Once cli is erased, a later
    // keep-alive message returns without touching it.
    std::lock_guard lock(alive_sessions().lock);  // a running keep-alive ends first
    std::erase(alive_sessions().list, cli);
  }
  if (cli->alive_tm != nullptr) cmmod_release_tm_msg(cli->alive_tm);
  for (MutexHandle m : {cli->state_mutex, cli->qos1_mutex, cli->send_mutex}) {
    if (m != nullptr) ReleaseMutex(m);
  }
  Free(cli->topic);
  Free(cli->extra_topic);
  for (int i = 0; cli->hosts != nullptr && i < cli->host_count; ++i) Free(cli->hosts[i]);
  Free(cli->hosts);
  // cli was built with placement new in Malloc memory, so it is destroyed explicitly before Free.
  cli->~MqttClient();
  Free(cli);
}

// On a nonzero result the session is left partly built, and the caller frees it with free_session.
// The hosts array is zeroed first so that freeing skips entries not yet copied. cli joins the
// alive list only after alive_tm exists.
int create_parts(MqttClient* cli, const char** hosts, int host_count, const MqttClientInfo* info) {
  cli->topic = copy_text(info->subcribe_topic);
  cli->hosts = static_cast<char**>(Malloc(static_cast<int>(sizeof(char*)) * host_count));
  if (cli->topic == nullptr || cli->hosts == nullptr) return UNI_MALLOC_FAILED;
  std::memset(cli->hosts, 0, sizeof(char*) * host_count);
  cli->host_count = static_cast<uint8_t>(host_count);
  for (int i = 0; i < host_count; ++i) {
    cli->hosts[i] = copy_text(hosts[i]);
    if (cli->hosts[i] == nullptr) return UNI_MALLOC_FAILED;
  }
  int ret = CreateMutexAndInit(&cli->state_mutex);
  if (ret == 0) ret = CreateMutexAndInit(&cli->qos1_mutex);
  if (ret == 0) ret = CreateMutexAndInit(&cli->send_mutex);
  if (ret == 0) ret = cmmod_cr_tm_msg_hand(&__alive_tm_msg_cb, cli, &cli->alive_tm);
  if (ret == 0) {
    std::lock_guard lock(alive_sessions().lock);
    alive_sessions().list.push_back(cli);
  }
  if (ret == 0) ret = sys_add_timer(&__resp_tm_cb, cli, &cli->resp_timer);
  if (ret == 0) ret = sys_add_timer(&__pub_ack_timeout_proc, cli, &cli->qos1_timer);
  if (ret == 0) ret = sys_add_timer(&packet_timeout_cb, cli, &cli->packet_timer);
  return ret;
}

}  // namespace

// pause = random % (backoff_rand_ms + backoff_step_ms * fail_cnt) + backoff_base_ms, capped at
// backoff_max_ms. With illustrative values of 1000, 1000 and 500, fail_cnt 2 and random 12345:
// span 3000, remainder 345, pause 845 ms. Computing in 64 bits keeps large fail counts from
// wrapping.
uint32_t mqtt_backoff_ms(uint32_t fail_cnt, uint32_t random) {
  const uint64_t span = g_mqtt_timing.backoff_rand_ms + uint64_t{g_mqtt_timing.backoff_step_ms} * fail_cnt;
  const uint64_t pause = random % span + g_mqtt_timing.backoff_base_ms;
  return static_cast<uint32_t>(pause < g_mqtt_timing.backoff_max_ms ? pause
                                                                    : g_mqtt_timing.backoff_max_ms);
}

int create_mqtt_hand(const char** hosts, int host_count, uint16_t port, int tls,
                     const MqttClientInfo* info, uint16_t keepalive, MqttDataCb data_cb,
                     MqttClient** out) {
  // The upper bound of 255 is there because host_count is stored as a uint8_t.
  bool valid = info != nullptr && out != nullptr && data_cb != nullptr && hosts != nullptr &&
               host_count > 0 && host_count <= 255;
  valid = valid && info->subcribe_topic != nullptr && info->client_id != nullptr &&
          info->user_name != nullptr;
  for (int i = 0; valid && i < host_count; ++i) valid = hosts[i] != nullptr;
  if (!valid) {
    PR_ERR("Input in invalid");
    return UNI_INVALID_PARM;
  }
  void* mem = Malloc(sizeof(MqttClient));
  if (mem == nullptr) {
    PR_ERR("malloc fail");
    return UNI_MALLOC_FAILED;
  }
  // Zeroing before the value-initialising placement new gives free_session null handles to check
  // if create_parts fails part way.
  std::memset(mem, 0, sizeof(MqttClient));
  auto* cli = new (mem) MqttClient{};
  PR_DEBUG("topic:%s client_id:%s user_name:%s passwd len:%zu", info->subcribe_topic,
           info->client_id, info->user_name, info->passwd ? std::strlen(info->passwd) : 0);
  cli->sockfd = -1;
  cli->port = port;
  cli->tls_on = tls ? 1 : 0;
  const int ret = create_parts(cli, hosts, host_count, info);
  if (ret != 0) {
    free_session(cli);
    return ret;
  }
  mqtt_codec_init(&cli->codec, info->client_id);
  mqtt_codec_set_auth(&cli->codec, info->user_name, info->passwd);
  mqtt_codec_set_keepalive(&cli->codec, keepalive != 0 ? keepalive : MQTT_DEFAULT_KEEPALIVE);
  // The codec sends through __mq_send with cli as context. This wiring must be in place before the
  // session thread sends anything.
  cli->codec.socket_info = cli;
  cli->codec.send = &__mq_send;
  cli->data_cb = data_cb;
  // Only builds the session. mqtt_client_start starts the thread that runs it.
  set_state(cli, MQTT_RESOLVE_HOST);
  *out = cli;
  return 0;
}

int mqtt_register_cb(MqttClient* cli, MqttConnectedCb connected, MqttDisconnectedCb disconnected,
                     MqttConnDenyCb conn_deny, MqttPermitCb permit,
                     MqttBeforeConnectCb before_connect) {
  if (cli == nullptr) return UNI_INVALID_PARM;
  // Plain stores without locking. Each of the five callbacks may be null, and every use checks for
  // that.
  cli->connected_cb = connected;
  cli->disconnected_cb = disconnected;
  cli->conn_deny_cb = conn_deny;
  cli->permit_cb = permit;
  cli->before_connect_cb = before_connect;
  return 0;
}

int mqtt_client_start(MqttClient* cli, const char* thread_name) {
  if (cli == nullptr) return UNI_INVALID_PARM;
  const ThrdParam param{cli->tls_on ? kStackTls : kStackPlain, kThreadPriority, thread_name};
  // release_mqtt_hand waits for thread_done only while this flag is set. It is cleared again when
  // creation fails, because no thread would ever set thread_done.
  cli->thread_started.store(true);
  const int ret = CreateAndStart(&cli->thread, nullptr, nullptr, &__mq_ctrl_task, cli, &param);
  if (ret != 0) cli->thread_started.store(false);
  return ret;
}

int mqtt_publish_async(MqttClient* cli, const char* topic, int qos, const uint8_t* payload,
                       int len, uint32_t timeout_s, MqttPubAckCb ack_cb, void* arg) {
  if (cli == nullptr || topic == nullptr || payload == nullptr || len <= 0 || qos < 0 ||
      qos > 1 || std::strlen(topic) + static_cast<size_t>(len) + 4 >= MQTT_PACKET_MAX) {
    return UNI_INVALID_PARM;
  }
  const auto len16 = static_cast<uint16_t>(len);
  if (qos == 0) {
    const int ret = mqtt_pub_msg_with_qos(&cli->codec, topic, payload, len16, 0, 0, 0);
    if (ret != 1) {
      PR_ERR("mqtt_pub_msg_with_qos ret:%d", ret);
      return -1;
    }
    return 0;
  }
  uint16_t msg_id = 0;
  {
    MutexGuard lock(cli->qos1_mutex);
    // Message ids are drawn under qos1_mutex, so concurrent publishers get distinct ids.
    mqtt_next_msg_id(&cli->codec, 1, &msg_id);
  }
  // The slot is taken before the send, so that its PUBACK cannot come first; when
  // none frees in time the publication goes out all the same, unwatched.
  const uint32_t timeout_ms = timeout_s != 0 ? timeout_s * 1000u : g_mqtt_timing.qos1_timeout_ms;
  const int slot = ack_cb != nullptr ? reserve_slot(cli, MqttQos1Slot{msg_id, ack_cb, arg, 0, timeout_ms}) : -1;
  const int ret = mqtt_pub_msg_with_qos(&cli->codec, topic, payload, len16, 0, 1, msg_id);
  if (ret != 1) {
    PR_ERR("mqtt_pub_msg_with_qos ret:%d errno:%d", ret, unw_get_errno());
    if (slot >= 0) {
      MutexGuard lock(cli->qos1_mutex);
      MqttQos1Slot dropped{};
      // The msg_id check avoids clearing a slot that has already expired and been reused by
      // another publication.
      if (cli->slots[slot].msg_id == msg_id) take_slot(cli, slot, &dropped);
    }
    return ret;
  }
  // The publication was sent but is not tracked, so the caller gets -1 and its callback is never
  // called.
  if (ack_cb != nullptr && slot < 0) {
    PR_ERR("can't find  free mqmde");
    return -1;
  }
  return 0;
}

int mqtt_get_alive(MqttClient* cli) {
  if (cli == nullptr) return 0;
  MutexGuard lock(cli->state_mutex);
  // online becomes 1 only after a successful SUBACK and goes back to 0 at every close or close
  // request.
  return cli->online;
}

int mqtt_get_socket_fd(MqttClient* cli) {
  if (cli == nullptr) {
    PR_ERR("NULL input");
    return -1;
  }
  // Read without a lock. It is -1 when no connection is open.
  return cli->sockfd;
}

int mqtt_keep_alive(MqttClient* cli) {
  if (cli == nullptr) return -1;
  // Sends a ping directly without starting the response timer. Returns the codec's result, which
  // is 1 on success.
  return mqtt_ping(&cli->codec);
}

int mqtt_set_user_passwd(MqttClient* cli, const char* user, const char* passwd) {
  if (cli == nullptr) return UNI_INVALID_PARM;
  // The new credentials go out with the next CONNECT the session builds.
  mqtt_codec_set_auth(&cli->codec, user, passwd);
  return 0;
}

namespace {

// Stores a copy of topic as the extra topic when it is free: 0, or -1.
int store_extra_topic(MqttClient* cli, const char* topic) {
  // Only one extra topic can be stored. A second call fails until the session is freed.
  if (cli == nullptr || topic == nullptr) {
    PR_ERR("NULL input");
    return -1;
  }
  MutexGuard lock(cli->state_mutex);
  if (cli->extra_topic != nullptr) return -1;
  cli->extra_topic = copy_text(topic);
  return cli->extra_topic != nullptr ? 0 : -1;
}

}  // namespace

int mqtt_add_topic_without_subcribe(MqttClient* cli, const char* topic) {
  // The topic is only stored: the next connect includes it in the SUBSCRIBE, and on_publish
  // accepts messages on it.
  const int ret = store_extra_topic(cli, topic);
  if (ret == 0) PR_DEBUG("add new topic %s ", topic);
  return ret;
}

int mqtt_book_additional_topic(MqttClient* cli, const char* topic) {
  // The stored topic is kept even if the SUBSCRIBE cannot be sent, and the next connect subscribes
  // it again.
  if (store_extra_topic(cli, topic) != 0) return -1;
  const int ret = mqtt_send_subscribe(&cli->codec, topic, nullptr);
  PR_DEBUG("subscribe new topic %s return %d ", topic, ret);
  return ret == 1 ? 0 : -1;
}

int mqtt_book_wakeup_topic(MqttClient* cli, const char* topic) {
  if (cli == nullptr || topic == nullptr) {
    PR_ERR("NULL input");
    return -1;
  }
  PR_DEBUG("unscribe:%s", cli->topic);
  const int unsub = mqtt_send_unsubscribe(&cli->codec, cli->topic, nullptr);
  // A failed UNSUBSCRIBE is only logged. The new topic's SUBSCRIBE is still sent.
  if (unsub != 1) PR_ERR("unsubscribe %s err %d ", cli->topic, unsub);
  const int ret = mqtt_send_subscribe(&cli->codec, topic, nullptr);
  PR_DEBUG("subscribe %s return %d ", topic, ret);
  return ret == 1 ? 0 : -1;
}

void mq_disconnect(MqttClient* cli) {
  if (cli == nullptr) return;
  PR_DEBUG("disconnect mqtt");
  // Sends DISCONNECT only while a connection is open. The socket itself is left to the broker's
  // close or a later close request.
  if (cli->conn_open.load() && mqtt_disconnect(&cli->codec) != 1) PR_ERR("mqtt_disconnect error");
  {
    MutexGuard lock(cli->state_mutex);
    cli->online = 0;
  }
  uni_system_sleep(500);
}

void mqtt_close(MqttClient* cli) {
  // Only requests the close. Unless a quit is pending, the session thread then reconnects.
  if (cli != nullptr) __mq_close_request(cli);
}

int mqtt_client_quit(MqttClient* cli) {
  if (cli == nullptr) return UNI_INVALID_PARM;
  // QUIT_REQ is stored again after the close request and on each wait step. Otherwise a state the
  // session thread sets in the meantime would overwrite it.
  set_state(cli, MQTT_QUIT_REQ);
  PR_NOTICE("mqtt_client_quit quit : mqtt close");
  __mq_close_request(cli);
  set_state(cli, MQTT_QUIT_REQ);
  uni_system_sleep(300);
  // Waits at most 300 + 10 × 100 = 1300 ms for QUIT_DONE, then releases either way.
  for (int i = 0; i < 10 && get_state(cli) != MQTT_QUIT_DONE; ++i) {
    set_state(cli, MQTT_QUIT_REQ);
    uni_system_sleep(100);
  }
  PR_NOTICE("mqtt real status:%d", get_state(cli));
  release_mqtt_hand(cli);
  return 0;
}

void release_mqtt_hand(MqttClient* cli) {
  if (cli == nullptr) return;
  if (cli->thread_started.load()) {
    // Takes the thread out of running so its loops and sleeps end. The close request shuts the
    // socket so a blocked receive returns. The spin then waits until the thread will no longer
    // touch cli.
    DeleteThrdHandle(cli->thread);
    __mq_close_request(cli);
    while (!cli->thread_done.load()) uni_system_sleep(5);
  }
  // Publications still waiting for their PUBACK end as timed out, as at a reconnect:
  // their owners release what the callbacks carry.
  reset_slots(cli);
  free_session(cli);
}
