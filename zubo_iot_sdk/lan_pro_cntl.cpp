// LAN control channel: the discovery beacon, the TCP command server with its
// clients, command processing and answers, DP reports and camera signalling.
#include "zubo_iot_sdk/lan_pro_cntl.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/share_data.h"
#include "zubo_base/sys_timer.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/lan_cmd.h"
#include "zubo_iot_sdk/lan_keys.h"
#include "zubo_iot_sdk/lpc_frame.h"
#include "zubo_iot_sdk/lpc_replay.h"
#include "zubo_iot_sdk/lpc_stream.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace {

constexpr uint32_t kReadChunk = 512;
constexpr uint32_t kSendWaitMs = 2000;
constexpr uint32_t kSetupRetryMs = 1500;
// A client keeps its place against newcomers this long after its connect, the
// time the app takes to send its first frame under the key. Without it, keyless
// clients that reconnect at once would close each other in turn, the app among them.
constexpr uint32_t kProveMs = 1000;
constexpr int kProtocolDpReport = 4;


struct Client {
  int fd = -1;
  uint32_t addr = 0;
  uint32_t since_ms = 0;  // monotonic time of the connect
  uint32_t last_ms = 0;   // monotonic time of the last whole frame; channel mutex
  int fault = 0;          // channel mutex
  bool trusted = false;   // sent a frame under the local key; channel mutex
  std::mutex send_mutex;  // one whole frame at a time; closing takes it too
  bool closed = false;    // under send_mutex
  LpcStream stream;       // server thread only
};
using ClientRef = std::shared_ptr<Client>;

struct LanProCntl {
  int mode = 0;
  LanSettings settings;
  int server = -1;                 // server thread only
  std::vector<ClientRef> clients;  // arrival order; under mutex
  int bc_sock = -1;                // timer thread only
  MutexHandle mutex = nullptr;
  ThrdHandle thread = nullptr;
  SemHandle done = nullptr;  // posted when the server thread leaves
  std::atomic<bool> stop{false};
  int wake[2] = {-1, -1};  // wakes the server's wait
  SysTimerId timer = 0;
  uint16_t msg_id = GW_MSG_UNREGISTERED;
  uint8_t bc_pause = 0;  // under mutex
  LpcReplayGuard replay;

  ~LanProCntl() {
    for (int fd : {wake[0], wake[1], bc_sock, server}) {
      if (fd >= 0) close(fd);
    }
    if (mutex != nullptr) ReleaseMutex(mutex);
    if (done != nullptr) ReleaseSemaphore(done);
  }
};

std::mutex g_life;  // init and exit against every look-up of the channel
std::shared_ptr<LanProCntl> g_lan;
LanSettings g_settings;

std::shared_ptr<LanProCntl> lan() {
  std::lock_guard lock(g_life);
  return g_lan;
}

// Monotonic milliseconds modulo 2^32: only differences are used, which stay
// right across the wrap.
uint32_t now_ms() { return static_cast<uint32_t>(uni_system_get_ms()); }

ClientRef find_client(LanProCntl* ch, int fd) {
  MutexGuard lock(ch->mutex);
  for (const ClientRef& c : ch->clients) {
    if (c->fd == fd) return c;
  }
  return nullptr;
}

std::vector<ClientRef> snapshot(LanProCntl* ch) {
  MutexGuard lock(ch->mutex);
  return ch->clients;
}

// The clients that reports and signalling go to.
std::vector<ClientRef> trusted_clients(LanProCntl* ch) {
  MutexGuard lock(ch->mutex);
  std::vector<ClientRef> out;
  std::copy_if(ch->clients.begin(), ch->clients.end(), std::back_inserter(out),
               [](const ClientRef& c) { return c->trusted; });
  return out;
}

// A text the unit sends encrypted, as its decryption reads (up to its last
// "}"): never taken back as a request. A text without "}" never decrypts.
void remember_sent(LanProCntl* ch, const uint8_t* text, uint32_t len) {
  const std::string_view sent(reinterpret_cast<const char*>(text), len);
  const size_t close = sent.rfind('}');
  if (close == std::string_view::npos) return;
  ch->replay.sent(sent.substr(0, close + 1), uni_time_get_posix(), ch->settings.cmd_window_s);
}

// The plaintext of a DP report packed by the LAN codec, remembered; false when
// it cannot be read back. The channel's version is "3.3": the cipher text
// follows the binary header.
bool remember_report(LanProCntl* ch, const uint8_t* frame, uint32_t len) {
  if (len <= FRAME_BIN_HEAD) return false;
  char* text = nullptr;
  const int n = __lan_parse_data(frame + FRAME_BIN_HEAD, len - FRAME_BIN_HEAD,
                                 reinterpret_cast<const uint8_t*>(get_gw_cntl()->gw_ai.lckey), &text);
  if (n < 0) return false;
  remember_sent(ch, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(n));
  Free(text);
  return true;
}

void __lpc_set_socket_fault(LanProCntl* ch, Client* c) {
  MutexGuard lock(ch->mutex);
  PR_DEBUG("set socket fault %d", c->fd);
  c->fault = 1;
}

// Writes the whole frame, waiting for room up to kSendWaitMs in all.
int send_whole(Client* c, const uint8_t* data, uint32_t len) {
  std::lock_guard lock(c->send_mutex);
  if (c->closed) return LAN_ERR_SOCKET_FAULT;
  const uint32_t start = now_ms();
  uint32_t sent = 0;
  while (sent < len) {
    const ssize_t n = send(c->fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const uint32_t waited = now_ms() - start;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited < kSendWaitMs) {
      pollfd p{c->fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(kSendWaitMs - waited));
      continue;
    }
    PR_ERR("ret:%d send_len:%u errno:%d", static_cast<int>(n), len, errno);
    return LAN_ERR_SEND;
  }
  return UNI_OK;
}

int send_frame(LanProCntl* ch, const ClientRef& c, uint32_t seq, uint32_t type, uint32_t ret_code,
               const uint8_t* payload, uint32_t len, bool encrypt) {
  {
    MutexGuard lock(ch->mutex);
    if (c->fault != 0) {
      PR_ERR("the socket %d is fault", c->fd);
      return LAN_ERR_SOCKET_FAULT;
    }
  }
  uint8_t* cipher = nullptr;
  if (payload != nullptr && len != 0 && encrypt) {
    // Error answers are fixed texts, no requests.
    if (ret_code == 0) remember_sent(ch, payload, len);
    uint8_t key[LAN_KEY_LEN];
    int rc = lan_cmd_key(key);
    if (rc == UNI_OK) rc = encrpt_lan_msg(payload, len, &cipher, &len, key);
    explicit_bzero(key, sizeof key);
    if (rc != UNI_OK) return rc;
    payload = cipher;
  }
  uint32_t frame_len = 0;
  uint8_t* frame = __mlp_gw_send_da(seq, type, ret_code, payload, len, &frame_len);
  Free(cipher);
  if (frame == nullptr) {
    PR_ERR("Create Send Buf Fails");
    return UNI_COM_ERROR;
  }
  const int rc = send_whole(c.get(), frame, frame_len);
  Free(frame);
  if (rc == LAN_ERR_SEND) __lpc_set_socket_fault(ch, c.get());
  if (rc == UNI_OK) PR_DEBUG("TCP Send buf Success");
  return rc;
}

// ---- Discovery beacon ----

int open_broadcast_socket(const char* ip) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    PR_ERR("create socket err");
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;
  const int one = 1;
  if (inet_pton(AF_INET, ip, &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    PR_ERR("create socket err");
    close(fd);
    return -1;
  }
  PR_DEBUG("Create UDP Socket To Broadcast");
  return fd;
}

// The beacon's JSON text, null when it cannot be built.
char* beacon_json(const char* ip) {
  const GwCntl* gw = get_gw_cntl();
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return nullptr;
  cJSON_AddItemToObject(root, "ip", cJSON_CreateString(ip));
  cJSON_AddItemToObject(root, "gwId", cJSON_CreateString(gw->gw_if.id[0] != '\0' ? gw->gw_if.id : gw->gw_bi.uuid));
  cJSON_AddItemToObject(root, "active", cJSON_CreateNumber(get_gw_wsm_stat() == GW_ACTIVATED ? 2 : 0));
  cJSON_AddItemToObject(root, "ablilty", cJSON_CreateNumber(0));
  cJSON_AddItemToObject(root, "encrypt", cJSON_CreateTrue());
  cJSON_AddItemToObject(root, "productKey", cJSON_CreateString(gw->gw_if.pk));
  cJSON_AddItemToObject(root, "version", cJSON_CreateString(gw->gw_if.lpv));
  cJSON_AddItemToObject(root, "token", cJSON_CreateTrue());
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

// Healthy clients that proved the key: keyless ones do not silence the beacon, or
// clients that never prove it would keep the app from finding the unit.
int proven_client_num(LanProCntl* ch) {
  MutexGuard lock(ch->mutex);
  return static_cast<int>(
      std::count_if(ch->clients.begin(), ch->clients.end(), [](const ClientRef& c) { return c->trusted && c->fault == 0; }));
}

void __udp_dev_discovery(LanProCntl* ch) {
  if (proven_client_num(ch) >= LAN_MAX_CLIENTS) {
    PR_DEBUG("socket Num Too Many,Cannot Send Udp Broadcast");
    return;
  }
  NwIp ip{};
  if (gw_get_ip(&ip) != UNI_OK || ip.ip[0] == '\0') return;
  if (ch->bc_sock < 0) {
    ch->bc_sock = open_broadcast_socket(ip.ip);
    if (ch->bc_sock < 0) return;
  }
  {
    // A raised pause flag silences this one tick.
    MutexGuard lock(ch->mutex);
    const uint8_t paused = ch->bc_pause;
    ch->bc_pause = 0;
    if (paused != 0) return;
  }
  char* text = beacon_json(ip.ip);
  if (text == nullptr) {
    PR_ERR("Malloc Fails");
    return;
  }
  uint8_t key[LAN_KEY_LEN];
  lan_key_build(LAN_KEY_DISCOVERY, key);
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  const int rc = encrpt_lan_msg(reinterpret_cast<uint8_t*>(text), static_cast<uint32_t>(strlen(text)), &cipher,
                                &cipher_len, key);
  explicit_bzero(key, sizeof key);
  cJSON_free(text);
  if (rc != UNI_OK) return;
  uint32_t frame_len = 0;
  uint8_t* frame = __mlp_gw_send_da(0, LPC_TP_DISCOVERY, 0, cipher, cipher_len, &frame_len);
  Free(cipher);
  if (frame == nullptr) {
    PR_ERR("mlp_gw_send_da error");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(LAN_BEACON_PORT);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const ssize_t n = sendto(ch->bc_sock, frame, frame_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  Free(frame);
  if (n != static_cast<ssize_t>(frame_len)) {
    PR_ERR("sendto Failed,len:%u ret:%d,errno:%d port:%d", frame_len, static_cast<int>(n), errno, LAN_BEACON_PORT);
    close(ch->bc_sock);
    ch->bc_sock = -1;
  }
}

// Mode 1: the random byte of the AirKiss provisioning until the app's start
// message arrived, then the device-information packet.
void airkiss_announce() {
  PR_DEBUG("Send airkiss discover");
  uint8_t stat = 0;
  const int rc = get_wf_gw_nw_status(&stat);
  if (rc != UNI_OK) {
    PR_ERR("get_wf_gw_nw_status error:%d", rc);
    return;
  }
  if (stat != STAT_AP_STA_CONN && stat != STAT_STA_CONN && stat != STAT_CLOUD_CONN) {
    PR_DEBUG("the station do't connect ap,status:%d", stat);
    return;
  }
  GwCntl* gw = get_gw_cntl();
  if (ak_lan_get_airlink_stat() != 0) {
    char app_id[sizeof gw->gw_ai.wx_app_id];
    char uuid[sizeof gw->gw_ai.wx_uuid];
    {
      MutexGuard lock(gw->mutex);
      memcpy(app_id, gw->gw_ai.wx_app_id, sizeof app_id);
      memcpy(uuid, gw->gw_ai.wx_uuid, sizeof uuid);
    }
    int ret = ak_lan_disc_pack_init(app_id, uuid);
    if (ret != UNI_OK) {
      PR_ERR("ak_lan_nwc_fin_inform error:%d", ret);
      return;
    }
    ret = ak_lan_disc_pack_send();
    if (ret != UNI_OK) PR_ERR("ak_lan_disc_pack_send error:%d", ret);
    return;
  }
  uint8_t random = 0;
  {
    MutexGuard lock(gw->mutex);
    random = gw->gw_wsm.random;
  }
  PR_DEBUG("Send Random %d", random);
  const int ret = ak_lan_nwc_fin_inform(random);
  if (ret != UNI_OK) PR_ERR("ak_lan_nwc_fin_inform error:%d", ret);
}

void __lan_dev_tm_cb(SysTimerId, void*) {
  const std::shared_ptr<LanProCntl> ch = lan();
  if (ch == nullptr) return;
  if (ch->mode == 1) {
    airkiss_announce();
  } else {
    __udp_dev_discovery(ch.get());
  }
}

// Answers of the frames of one client.
struct AnswerTo {
  LanProCntl* ch;
  const ClientRef* client;
};

void answer_client(void* arg, uint32_t seq, uint32_t type, uint32_t ret_code, const char* text, bool encrypt) {
  const auto* to = static_cast<AnswerTo*>(arg);
  const int rc = send_frame(to->ch, *to->client, seq, type, ret_code, reinterpret_cast<const uint8_t*>(text),
                            text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0, encrypt);
  if (rc != UNI_OK) PR_ERR("mlp_gw_tcp_send op_ret:%d", rc);
}

// The client holds the local key: from now on it receives the DP reports.
void trust_client(void* arg) {
  const auto* to = static_cast<AnswerTo*>(arg);
  MutexGuard lock(to->ch->mutex);
  (*to->client)->trusted = true;
}

// ---- Server ----

int setup_server() {
  PR_DEBUG("Setup TCP Server On Port:%d", LAN_SERVER_PORT);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    PR_ERR("Socket creation failed: Port:%d errno:%d", LAN_SERVER_PORT, errno);
    return -1;
  }
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(LAN_SERVER_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    PR_ERR("Failed to set reuse socket on port:%d errno:%d", LAN_SERVER_PORT, errno);
  } else if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    PR_ERR("Failed to bind socket on port:%d errno:%d", LAN_SERVER_PORT, errno);
  } else if (listen(fd, 5) != 0) {
    PR_ERR("Failed to listen on port:%d,errno:%d.", LAN_SERVER_PORT, errno);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

void close_client(Client* c) {
  std::lock_guard lock(c->send_mutex);
  PR_DEBUG("close socket %d", c->fd);
  close(c->fd);
  c->closed = true;
}

void __lpc_close_all_socket(LanProCntl* ch) {
  PR_DEBUG("close all socket");
  std::vector<ClientRef> gone;
  {
    MutexGuard lock(ch->mutex);
    gone.swap(ch->clients);
  }
  for (const ClientRef& c : gone) close_client(c.get());
  if (ch->server >= 0) close(ch->server);
  ch->server = -1;
}

// Closes faulty clients, those without a whole frame for the idle time, and
// those that sent no frame under the local key within the grace.
void __check_socket_tm(LanProCntl* ch) {
  std::vector<ClientRef> gone;
  {
    MutexGuard lock(ch->mutex);
    const uint32_t now = now_ms();
    std::erase_if(ch->clients, [&](const ClientRef& c) {
      const bool in_grace = c->trusted || now - c->since_ms < ch->settings.auth_grace_ms;
      if (c->fault == 0 && now - c->last_ms < ch->settings.idle_ms && in_grace) return false;
      if (c->fault == 0) PR_DEBUG("time out close socket:%d", c->fd);
      gone.push_back(c);
      return true;
    });
  }
  for (const ClientRef& c : gone) close_client(c.get());
}

// With every place held: the oldest client that has not proven the key and had
// kProveMs to do so, taken out of the table; null when there is none. A client
// that proved the key is never closed for a newcomer. Under the channel mutex.
ClientRef take_place(LanProCntl* ch, uint32_t now) {
  const auto it = std::find_if(ch->clients.begin(), ch->clients.end(),
                               [&](const ClientRef& c) { return !c->trusted && now - c->since_ms >= kProveMs; });
  if (it == ch->clients.end()) return nullptr;
  ClientRef c = *it;
  ch->clients.erase(it);
  return c;
}

void accept_client(LanProCntl* ch) {
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  const int fd = accept4(ch->server, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    PR_ERR("net_accept client socket failed %d (errno: %d).errno:%d", fd, errno, errno);
    return;
  }
  const uint32_t ip = ntohl(peer.sin_addr.s_addr);
  // Frames are written whole: an answer followed by a report must not wait for
  // the app's delayed acknowledgement.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_shared<Client>();
  c->fd = fd;
  c->addr = ip;
  c->since_ms = now_ms();
  c->last_ms = c->since_ms;
  ClientRef gone;
  {
    MutexGuard lock(ch->mutex);
    if (ch->clients.size() >= static_cast<size_t>(LAN_MAX_CLIENTS)) {
      gone = take_place(ch, c->since_ms);
      if (gone == nullptr) {
        PR_ERR("out of client limit:0x%x", ip);
        close(fd);
        return;
      }
      PR_DEBUG("keyless socket %d closed for a newcomer", gone->fd);
    }
    ch->clients.push_back(c);
    PR_DEBUG("add socket %d", fd);
    PR_DEBUG("new client connect. nums:%zu cfd:%d ip:0x%x", ch->clients.size(), fd, ip);
  }
  if (gone != nullptr) close_client(gone.get());
}

void read_client(LanProCntl* ch, const ClientRef& c) {
  const std::span<uint8_t> room = c->stream.space();
  const ssize_t n = recv(c->fd, room.data(), std::min<size_t>(room.size(), kReadChunk), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    PR_ERR("close socket,errno:%d errno:%d", static_cast<int>(n), errno);
    __lpc_set_socket_fault(ch, c.get());
    return;
  }
  c->stream.commit(static_cast<uint32_t>(n));
  LpcFrame f;
  while (c->stream.next(&f)) {
    AnswerTo to{ch, &c};
    __lan_protocol_process({c->fd, &ch->replay, ch->settings.cmd_window_s, &to, answer_client, trust_client}, f);
    MutexGuard lock(ch->mutex);
    // A heartbeat of a client without the key is no activity.
    if (c->trusted || f.type != LPC_TP_HEARTBEAT) {
      c->last_ms = now_ms();
      PR_TRACE("up_socket_time %d", c->fd);
    }
  }
}

void sleep_unless_stopped(LanProCntl* ch, uint32_t ms) {
  pollfd p{ch->wake[0], POLLIN, 0};
  if (!ch->stop.load()) poll(&p, 1, static_cast<int>(ms));
}

// One pass of waiting and serving; false when the server must be set up again.
bool serve_once(LanProCntl* ch) {
  std::vector<ClientRef> clients = snapshot(ch);
  std::vector<pollfd> fds;
  fds.push_back({ch->wake[0], POLLIN, 0});
  fds.push_back({ch->server, POLLIN, 0});
  for (const ClientRef& c : clients) fds.push_back({c->fd, POLLIN, 0});
  const int n = poll(fds.data(), fds.size(), static_cast<int>(ch->settings.wait_ms));
  if (n < 0 && errno != EINTR) {
    PR_ERR("Select failed: %d,errno:%d", n, errno);
    return false;
  }
  if (n <= 0) {
    PR_TRACE("lan listen select timeout");
    return true;
  }
  if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) return false;
  if ((fds[0].revents & POLLIN) != 0) {
    char drain[16];
    while (read(ch->wake[0], drain, sizeof drain) > 0) {
    }
  }
  PR_TRACE("active socket num:%d", n);
  for (size_t i = 0; i < clients.size(); ++i) {
    const short ev = fds[i + 2].revents;
    if ((ev & (POLLERR | POLLNVAL)) != 0) {
      PR_ERR("socket fault:%d errno:%d", clients[i]->fd, errno);
      __lpc_set_socket_fault(ch, clients[i].get());
    } else if ((ev & (POLLIN | POLLHUP)) != 0) {
      read_client(ch, clients[i]);
    }
  }
  if ((fds[1].revents & POLLIN) != 0) accept_client(ch);
  return true;
}

void __lpc_task_cb(void* arg) {
  auto* ch = static_cast<LanProCntl*>(arg);
  PR_DEBUG("begint to execute __lpc_task");
  while (!ch->stop.load() && GetThrdSta(ch->thread) == THRD_STA_RUNNING) {
    if (ch->server < 0) {
      ch->server = setup_server();
      if (ch->server < 0) {
        PR_ERR("create server socket err");
        sleep_unless_stopped(ch, kSetupRetryMs);
        continue;
      }
    }
    __check_socket_tm(ch);
    if (!serve_once(ch)) {
      sleep_unless_stopped(ch, kSetupRetryMs);
      __lpc_close_all_socket(ch);
    }
  }
  __lpc_close_all_socket(ch);
  PR_DEBUG("thread __lpc_task quit");
  PostSemaphore(ch->done);
}

// ---- DP reports ----

void __lan_dp_report_cb(MsgData* msg) {
  ShareData* rec = nullptr;
  memcpy(&rec, msg->data, sizeof rec);
  Free(msg->data);
  const std::shared_ptr<LanProCntl> ch = lan();
  const std::vector<ClientRef> clients = ch != nullptr ? trusted_clients(ch.get()) : std::vector<ClientRef>{};
  if (clients.empty()) {
    PR_DEBUG("no socket connect. return");
    ShareDataRelease(rec);
    return;
  }
  const auto* report = static_cast<const DpReportMsg*>(rec->data);
  uint8_t* frame = nullptr;
  uint32_t frame_len = 0;
  const int rc =
      pack_data_with_cmd(FRAME_CMD_LAN, report->text(), kProtocolDpReport, report->serial, &frame, &frame_len);
  ShareDataRelease(rec);
  if (rc != UNI_OK) {
    PR_ERR("pack_data_with_cmd error:%d", rc);
    return;
  }
  if (!remember_report(ch.get(), frame, frame_len)) {
    PR_ERR("report not readable, not sent");
    Free(frame);
    return;
  }
  PR_DEBUG("Prepare To Send Lan, len %u", frame_len);
  for (const ClientRef& c : clients) {
    const int ret = send_frame(ch.get(), c, 0, LPC_TP_DP_REPORT, 0, frame, frame_len, false);
    if (ret != UNI_OK) PR_ERR("__mlp_gw_tcp_send op_ret:%d", ret);
  }
  Free(frame);
}

// ---- Life ----

void stop_server(LanProCntl* ch) {
  if (ch->thread == nullptr) return;
  if (ch->mode == 1) {
    // The AirKiss responder ends at the app's start message and uses nothing of
    // the channel: it is only asked to end (once it runs, else the request is lost).
    while (GetThrdSta(ch->thread) == THRD_STA_CREATED) uni_system_sleep(10);
    DeleteThrdHandle(ch->thread);
    ch->thread = nullptr;
    return;
  }
  ch->stop.store(true);
  (void)!write(ch->wake[1], "x", 1);
  WaitSemaphore(ch->done);
  DeleteThrdHandle(ch->thread);
  ch->thread = nullptr;
}

void teardown(LanProCntl* ch) {
  if (ch->msg_id != GW_MSG_UNREGISTERED) cmmod_unreg_msgcb(ch->msg_id);
  stop_server(ch);
  if (ch->timer != 0) {
    sys_delete_timer(ch->timer);
    sys_wait_timer_callback(ch->timer);
  }
}

int start(LanProCntl* ch) {
  int rc = CreateMutexAndInit(&ch->mutex);
  if (rc != UNI_OK) {
    PR_ERR("create mutex fails");
    return rc;
  }
  rc = CreateAndInitSemaphore(&ch->done, 0, 1);
  if (rc != UNI_OK) return rc;
  if (pipe2(ch->wake, O_CLOEXEC | O_NONBLOCK) != 0) return UNI_COM_ERROR;
  if (ch->mode == 1) {
    PR_NOTICE("Wechat Mode, start WeChat thread to listen Lan");
    const ThrdParam param{2048, 3, "wechat_task"};
    rc = CreateAndStart(&ch->thread, nullptr, nullptr, ak_lan_rev_active_task, nullptr, &param);
    if (rc != UNI_OK) return rc;
  } else {
    PR_NOTICE("ZUBO Mode, start ZUBO thread to listen Lan");
    const ThrdParam param{2048, 3, "lpc_task"};
    rc = CreateAndStart(&ch->thread, nullptr, nullptr, __lpc_task_cb, ch, &param);
    if (rc != UNI_OK) return rc;
  }
  rc = sys_add_timer(__lan_dev_tm_cb, nullptr, &ch->timer);
  if (rc == UNI_OK) rc = sys_start_timer(ch->timer, ch->settings.beacon_ms, TIMER_CYCLE);
  if (rc != UNI_OK) return rc;
  rc = cmmod_get_free_msgid(&ch->msg_id);
  if (rc == UNI_OK) rc = cmmod_reg_msgcb(ch->msg_id, __lan_dp_report_cb);
  if (rc == UNI_OK) PR_DEBUG("cmmod register finish %d", ch->msg_id);
  return rc;
}

}  // namespace

void lan_pro_cntl_set_settings(const LanSettings& settings) {
  std::lock_guard lock(g_life);
  g_settings = settings;
}

int lan_pro_cntl_init(int mode) {
  std::unique_lock lock(g_life);
  if (g_lan != nullptr) {
    PR_WARN("lan is inited before");
    return UNI_OK;
  }
  std::shared_ptr<LanProCntl> ch(new (std::nothrow) LanProCntl);
  if (ch == nullptr) {
    PR_ERR("Malloc lan_pro_cntl fails");
    return UNI_MALLOC_FAILED;
  }
  ch->mode = mode;
  ch->settings = g_settings;
  g_lan = ch;  // the timer and the message look it up
  const int rc = start(ch.get());
  if (rc != UNI_OK) {
    g_lan.reset();
    // The thread and the timer callback may be waiting for the lock.
    lock.unlock();
    teardown(ch.get());
    return rc;
  }
  return UNI_OK;
}

int lan_pro_cntl_exit() {
  std::shared_ptr<LanProCntl> ch;
  {
    std::lock_guard lock(g_life);
    ch.swap(g_lan);
  }
  if (ch == nullptr) {
    PR_ERR("lan_pro_cntl is null");
    return UNI_OK;
  }
  teardown(ch.get());
  return UNI_OK;
}

int lan_dp_sata_report(ShareData* report) {
  const std::shared_ptr<LanProCntl> ch = lan();
  if (report == nullptr) return UNI_INVALID_PARM;
  if (ch == nullptr || trusted_clients(ch.get()).empty()) {
    PR_DEBUG("lan socket num is 0. skip send");
    return LAN_NO_CLIENT;
  }
  PR_DEBUG("Post Msg To Send Data BY Lan");
  // The message carries a copy of the pointer: a dropped message frees only the copy.
  return cmmod_post_msg_copy(ch->msg_id, &report, sizeof report);
}

int lan_data_report_cb(uint32_t type, uint32_t ret_code, const uint8_t* data, uint32_t len) {
  const std::shared_ptr<LanProCntl> ch = lan();
  const std::vector<ClientRef> clients = ch != nullptr ? trusted_clients(ch.get()) : std::vector<ClientRef>{};
  if (clients.empty()) {
    PR_ERR("lan no client");
    return LAN_NO_CLIENT;
  }
  for (const ClientRef& c : clients) {
    const int rc = send_frame(ch.get(), c, 0, type, ret_code, data, len, false);
    if (rc != UNI_OK) PR_ERR("__mlp_gw_tcp_send op_ret:%d", rc);
  }
  return UNI_OK;
}

int __get_lpc_socket_num() {
  const std::shared_ptr<LanProCntl> ch = lan();
  if (ch == nullptr) return 0;
  MutexGuard lock(ch->mutex);
  return static_cast<int>(ch->clients.size());
}

int __get_lpc_valid_socket_num() {
  const std::shared_ptr<LanProCntl> ch = lan();
  if (ch == nullptr) return 0;
  MutexGuard lock(ch->mutex);
  int n = 0;
  for (const ClientRef& c : ch->clients) n += c->fault == 0 ? 1 : 0;
  return n;
}

int lan_get_valid_client_num() { return __get_lpc_valid_socket_num(); }

int __lpc_set_bc_pause(int flag) {
  const std::shared_ptr<LanProCntl> ch = lan();
  if (ch == nullptr) return UNI_OK;
  MutexGuard lock(ch->mutex);
  ch->bc_pause = static_cast<uint8_t>(flag);
  return UNI_OK;
}

int lan_ipc_tcp_send(const uint8_t* data, uint32_t len) {
  const std::shared_ptr<LanProCntl> ch = lan();
  if (ch == nullptr) return UNI_OK;
  for (const ClientRef& c : trusted_clients(ch.get())) {
    // Faulty clients are skipped by the sender.
    const int rc = send_frame(ch.get(), c, 0, LPC_TP_IPC, 0, data, len, true);
    if (rc != UNI_OK && rc != LAN_ERR_SOCKET_FAULT) PR_ERR("__mlp_gw_tcp_send op_ret:%d", rc);
  }
  PR_DEBUG("LAN p2p CMD SEND over");
  return UNI_OK;
}

int __mlp_gw_tcp_send(int socket, uint32_t seq, uint32_t type, uint32_t ret_code, const uint8_t* payload,
                      uint32_t len, bool encrypt) {
  const std::shared_ptr<LanProCntl> ch = lan();
  const ClientRef c = ch != nullptr ? find_client(ch.get(), socket) : nullptr;
  if (c == nullptr) {
    PR_ERR("no fd find %d, set falut", socket);
    PR_ERR("the socket %d is fault", socket);
    return LAN_ERR_SOCKET_FAULT;
  }
  return send_frame(ch.get(), c, seq, type, ret_code, payload, len, encrypt);
}
