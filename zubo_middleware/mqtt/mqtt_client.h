#pragma once
// One MQTT connection to a broker, kept up by its own thread: host list, TCP with
// keep-alive, optional TLS, CONNECT, one SUBSCRIBE, ping and response timers,
// eight QoS-1 slots awaiting PUBACK, and a growing random back-off after failures.
#include <atomic>
#include <cstdint>

#include "zubo_adapter/uni_thread.h"
#include "zubo_base/msg_queue.h"
#include "zubo_base/sys_timer.h"
#include "zubo_middleware/mqtt/libemqtt.h"
#include "zubo_middleware/tls/zubo_tls.h"

inline constexpr int MQTT_QOS1_SLOTS = 8;
inline constexpr int MQTT_RECV_BUF_SIZE = 512;
// Largest packet (fixed header included) the session reads at all: one over
// MQTT_PACKET_MAX is read and dropped, one declaring more closes the connection
// at once. The cloud's messages on this connection (DP commands, P2P signalling,
// upgrade notices, which carry a URL and not the image) are a few KiB; one of up
// to 2 MiB, 128 times the largest packet taken, costs no reconnect, and a link of
// 400 kbit/s delivers it within the 42 s response time-out.
inline constexpr uint32_t MQTT_DECLARED_MAX = 1u << 21;
inline constexpr uint16_t MQTT_DEFAULT_KEEPALIVE = 60;
// Result given to a QoS-1 acknowledgement callback that got no PUBACK.
inline constexpr int MQTT_PUBACK_TIMEOUT = -926;
inline constexpr int MQTT_SOCK_CREATE_ERR = -701;
inline constexpr int MQTT_SOCK_OPT_ERR = -702;
inline constexpr int MQTT_SOCK_CONN_ERR = -703;

struct MqttClientInfo {
  const char* subcribe_topic;
  const char* client_id;
  const char* user_name;
  const char* passwd;  // may be null
};

using MqttDataCb = void (*)(uint8_t* data, uint32_t len);
using MqttConnectedCb = void (*)();
using MqttDisconnectedCb = void (*)();
using MqttConnDenyCb = void (*)(uint8_t deny_times);
// 0: not now (back-off), -1: not now (1 s), anything else: go on.
using MqttPermitCb = int (*)(int step);
using MqttBeforeConnectCb = void (*)();
using MqttPubAckCb = void (*)(int result, void* arg);

enum MqttState : int {
  MQTT_RESOLVE_HOST = 0,
  MQTT_CONNECT = 1,
  MQTT_SEND_CONNECT = 2,
  MQTT_WAIT_CONNACK = 3,
  MQTT_SEND_SUBSCRIBE = 4,
  MQTT_WAIT_SUBACK = 6,
  MQTT_ONLINE = 7,
  MQTT_QUIT_REQ = 8,
  MQTT_QUIT_DONE = 9,
};

struct MqttQos1Slot {
  uint16_t msg_id;
  MqttPubAckCb cb;
  void* arg;
  uint64_t send_ms;  // monotonic
  uint32_t timeout_ms;
};

struct MqttClient {
  MqttCodecState codec;
  TlsHandle* tls;
  int tls_on;
  int sockfd;
  uint32_t serv_ip;
  uint16_t port;
  MqttDataCb data_cb;
  MqttConnectedCb connected_cb;
  MqttDisconnectedCb disconnected_cb;
  MqttConnDenyCb conn_deny_cb;
  MqttPermitCb permit_cb;
  MqttBeforeConnectCb before_connect_cb;
  ThrdHandle thread;
  MutexHandle state_mutex;
  MutexHandle qos1_mutex;
  TimerMsg* alive_tm;
  SysTimerId resp_timer;
  // Runs from a packet's first byte until the whole packet has been read.
  SysTimerId packet_timer;
  bool packet_watched;
  uint32_t last_recv;
  std::atomic<int> state;
  int online;
  MutexHandle send_mutex;
  int send_enabled;
  char** hosts;
  uint8_t host_count;
  uint8_t host_idx;
  uint8_t retry_cnt;
  uint8_t deny_cnt;
  char* topic;
  char* extra_topic;
  uint8_t recv_buf[MQTT_RECV_BUF_SIZE];
  uint16_t recv_len;
  uint16_t parse_pos;
  int qos1_timeouts;
  SysTimerId qos1_timer;
  uint8_t busy_mask;
  MqttQos1Slot slots[MQTT_QOS1_SLOTS];
  std::atomic<uint32_t> fail_cnt;
  // Connection open (socket connected, TLS done); written under the state mutex.
  std::atomic<bool> conn_open;
  // Another thread shut the socket down; the session thread closes it.
  std::atomic<bool> close_req;
  std::atomic<bool> thread_started;
  std::atomic<bool> thread_done;
};

int create_mqtt_hand(const char** hosts, int host_count, uint16_t port, int tls,
                     const MqttClientInfo* info, uint16_t keepalive, MqttDataCb data_cb,
                     MqttClient** out);
int mqtt_register_cb(MqttClient* cli, MqttConnectedCb connected, MqttDisconnectedCb disconnected,
                     MqttConnDenyCb conn_deny, MqttPermitCb permit,
                     MqttBeforeConnectCb before_connect);
int mqtt_client_start(MqttClient* cli, const char* thread_name);
// QoS 1 with ack_cb: the PUBLISH is sent in any case; when no QoS-1 slot frees
// within 500 ms it goes unwatched and the result is -1 (ack_cb is not called).
int mqtt_publish_async(MqttClient* cli, const char* topic, int qos, const uint8_t* payload,
                       int len, uint32_t timeout_s, MqttPubAckCb ack_cb, void* arg);
int mqtt_get_alive(MqttClient* cli);
int mqtt_get_socket_fd(MqttClient* cli);
int mqtt_keep_alive(MqttClient* cli);
int mqtt_set_user_passwd(MqttClient* cli, const char* user, const char* passwd);
int mqtt_add_topic_without_subcribe(MqttClient* cli, const char* topic);
int mqtt_book_additional_topic(MqttClient* cli, const char* topic);
int mqtt_book_wakeup_topic(MqttClient* cli, const char* topic);
void mq_disconnect(MqttClient* cli);
void mqtt_close(MqttClient* cli);
// Ends the session thread and frees the session.
int mqtt_client_quit(MqttClient* cli);
// Ends the session thread (waiting for it) and frees the session.
void release_mqtt_hand(MqttClient* cli);

// Pause before the next attempt after fail_cnt failures, from a random value.
uint32_t mqtt_backoff_ms(uint32_t fail_cnt, uint32_t random);

// Durations of the session; tests shorten them.
struct MqttTiming {
  uint32_t resp_timeout_ms;      // 42000; also what a packet has from its first byte
  uint32_t qos1_check_ms;        // 500
  uint32_t qos1_timeout_ms;      // 15000, when the caller gives 0
  uint32_t backoff_base_ms;      // 1000
  uint32_t backoff_rand_ms;      // 5000
  uint32_t backoff_step_ms;      // 1000 per failure
  uint32_t backoff_max_ms;       // 300000
  uint32_t retry_pause_ms;       // 1000: failed resolve or connect, permit -1
};
extern MqttTiming g_mqtt_timing;
