#include "p2p/src/ice/zubo_ice.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "p2p/src/ice/zubo_ice_internal.h"
#include "p2p/src/nat/zubo_nat_detector.h"
#include "p2p/src/stun/zubo_stun_socket.h"
#include "p2p/src/turn/zubo_turn_socket.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_ice"

namespace {

using Guard = zubo_p2p_busy_guard<ice_session_t>;

uint32_t g_next_agent_id = 1;

constexpr uint32_t kTypePreference[4] = {126, 100, 110, 0};  // by candidate type
constexpr uint16_t kDefaultStunPort = 3478;

uint64_t now_ms() { return zubo_p2p_misc_get_time_ms(); }

bool alive(const ice_session_t* ice) { return !ice->busy.closing; }

void copy_text(char* dst, size_t size, const char* src) {
  const size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

bool same_family(const p2p_sockaddr_t* a, const p2p_sockaddr_t* b) { return a->family == b->family; }

// ---- Candidate lines ----

bool parse_number(const char* text, uint64_t max, uint64_t* out) {
  if (*text == 0 || std::strlen(text) > 10) return false;
  uint64_t v = 0;
  for (const char* p = text; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Splits text at blanks into at most n words; the number of words found.
int split_words(char* text, char** words, int n) {
  int count = 0;
  char* save = nullptr;
  for (char* w = strtok_r(text, " \t\r\n", &save); w != nullptr && count < n; w = strtok_r(nullptr, " \t\r\n", &save)) {
    words[count++] = w;
  }
  return count;
}

}  // namespace

uint32_t zubo_p2p_ice_candidate_priority(int type) {
  const uint32_t pref = type >= 0 && type <= 3 ? kTypePreference[type] : 0;
  return (pref << 24) + (65535u << 8) + 255u;
}

uint64_t ice_pair_priority(int role, uint32_t local_priority, uint32_t remote_priority) {
  const uint64_t g = role == ZUBO_P2P_ICE_ROLE_CONTROLLING ? local_priority : remote_priority;
  const uint64_t d = role == ZUBO_P2P_ICE_ROLE_CONTROLLING ? remote_priority : local_priority;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

int zubo_p2p_ice_parse_candidate_line(const char* text, ice_cand_line_t* out) {
  static const char kPrefix[] = "a=candidate:";
  if (text == nullptr || out == nullptr || std::strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  char line[1024];
  if (strnlen(text, sizeof line) >= sizeof line) return -1;
  copy_text(line, sizeof line, text + sizeof kPrefix - 1);
  char* w[8];
  if (split_words(line, w, 8) < 8 || std::strcmp(w[6], "typ") != 0) return -1;
  uint64_t component = 0;
  uint64_t priority = 0;
  uint64_t port = 0;
  if (std::strlen(w[0]) >= sizeof out->foundation || !parse_number(w[1], 0xFFFFFFFF, &component) || component != 1 ||
      (std::strcmp(w[2], "UDP") != 0 && std::strcmp(w[2], "udp") != 0) || !parse_number(w[3], 0xFFFFFFFF, &priority) ||
      !parse_number(w[5], 65535, &port) || port == 0 || std::strlen(w[7]) > 15) {
    return -1;
  }
  const zubo_p2p_str_t addr_text{w[4], static_cast<int>(std::strlen(w[4]))};
  if (addr_text.len > 63 || !zubo_p2p_misc_is_ip(&addr_text)) return -1;
  std::memset(out, 0, sizeof *out);
  if (zubo_p2p_sockaddr_parse(&out->addr, w[4], static_cast<int>(port)) != 0) return -1;
  copy_text(out->foundation, sizeof out->foundation, w[0]);
  out->component = 1;
  out->priority = static_cast<uint32_t>(priority);
  if (std::strcmp(w[7], "srflx") == 0) {
    out->type = ZUBO_P2P_ICE_CAND_SRFLX;
  } else if (std::strcmp(w[7], "relay") == 0) {
    out->type = ZUBO_P2P_ICE_CAND_RELAYED;
  } else {
    out->type = ZUBO_P2P_ICE_CAND_HOST;
  }
  return 0;
}

int ice_candidate_to_sdp(int type, uint32_t priority, const p2p_sockaddr_t* addr, char* out, size_t size) {
  if (addr == nullptr || out == nullptr ||
      (addr->family != ZUBO_P2P_AF_INET && addr->family != ZUBO_P2P_AF_INET6)) {
    return ZUBO_P2P_EINVALIDOP;
  }
  char foundation[11];
  char text[64];
  if (zubo_p2p_misc_random_digits(foundation, sizeof foundation) != 0) return ZUBO_P2P_EINVALIDOP;
  zubo_p2p_sockaddr_print(addr, text, sizeof text, 0);
  const char* word = type == ZUBO_P2P_ICE_CAND_SRFLX ? "srflx" : type == ZUBO_P2P_ICE_CAND_RELAYED ? "relay" : "host";
  const size_t cap = std::min<size_t>(size, 1024);
  const int n = std::snprintf(out, cap, "a=candidate:%s 1 UDP %u %s %u typ %s\r\n", foundation, priority, text,
                              zubo_p2p_sockaddr_get_port(addr), word);
  return n > 0 && static_cast<size_t>(n) < cap ? 0 : ZUBO_P2P_EINVALIDOP;
}

const char* ice_addr_text(const p2p_sockaddr_t* addr, char* buf, int size) {
  return zubo_p2p_sockaddr_print(addr, buf, size, ZUBO_P2P_SOCKADDR_PRINT_PORT | ZUBO_P2P_SOCKADDR_PRINT_BRACKETS);
}

namespace {

// ---- Candidates and pairs ----

ice_candidate_t* new_candidate(int type, int status, ice_server_t* server, const p2p_sockaddr_t* addr,
                               const p2p_sockaddr_t* base) {
  auto* c = new (std::nothrow) ice_candidate_t{};
  if (c == nullptr) return nullptr;
  c->type = type;
  c->status = status;
  c->server = server;
  c->local_pref = 65535;
  if (zubo_p2p_misc_random_digits(c->foundation, 11) != 0) copy_text(c->foundation, sizeof c->foundation, "0");
  c->priority = zubo_p2p_ice_candidate_priority(type);
  if (addr != nullptr) zubo_p2p_sockaddr_copy(&c->addr, addr);
  if (base != nullptr) zubo_p2p_sockaddr_copy(&c->base, base);
  return c;
}

bool append_candidate(ice_cand_list_t* list, ice_candidate_t* c) {
  try {
    list->list.push_back(c);
  } catch (...) {
    return false;
  }
  ++list->count;
  return true;
}

// Inserts behind every pair of equal or higher priority.
void insert_by_priority(std::vector<ice_check_t*>& list, ice_check_t* check) {
  auto it = std::upper_bound(list.begin(), list.end(), check,
                             [](const ice_check_t* a, const ice_check_t* b) { return a->priority > b->priority; });
  list.insert(it, check);
}

void compute_priority(ice_session_t* ice, ice_check_t* check) {
  check->role = ice->cfg.role;
  check->priority = ice_pair_priority(check->role, check->local->priority, check->remote->priority);
}

ice_check_t* find_check(const std::vector<ice_check_t*>& list, const ice_candidate_t* local, const ice_candidate_t* remote) {
  for (ice_check_t* c : list) {
    if (c->local == local && c->remote == remote) return c;
  }
  return nullptr;
}

ice_check_t* add_check(ice_session_t* ice, ice_candidate_t* local, ice_candidate_t* remote, int nominated) {
  auto* check = new (std::nothrow) ice_check_t{};
  if (check == nullptr) return nullptr;
  check->id = ice->next_check_id++;
  check->owner = ice;
  check->local = local;
  check->remote = remote;
  check->nominated = nominated;
  compute_priority(ice, check);
  try {
    insert_by_priority(ice->checks, check);
  } catch (...) {
    delete check;
    return nullptr;
  }
  char l[64];
  char r[64];
  P2P_LOG_INFO("ice %u check %u: create [%s->%s]\n", ice->id, check->id, ice_addr_text(&local->addr, l, sizeof l),
               ice_addr_text(&remote->addr, r, sizeof r));
  return check;
}

// One check per (local socket, remote candidate), ready candidates of one family.
void pair_candidates(ice_session_t* ice, ice_candidate_t* local, ice_candidate_t* remote) {
  if (local->status != ZUBO_P2P_ICE_CAND_READY || remote->status != ZUBO_P2P_ICE_CAND_READY ||
      !same_family(&local->addr, &remote->addr)) {
    return;
  }
  for (const ice_check_t* c : ice->checks) {
    if (c->local->server == local->server && c->remote == remote) return;
  }
  add_check(ice, local, remote, 0);
}

void pair_local(ice_session_t* ice, ice_candidate_t* local) {
  for (ice_candidate_t* r : ice->remote.list) pair_candidates(ice, local, r);
}

void pair_remote(ice_session_t* ice, ice_candidate_t* remote) {
  for (ice_candidate_t* l : ice->local.list) pair_candidates(ice, l, remote);
}

void resort(ice_session_t* ice, std::vector<ice_check_t*>& list, const ice_candidate_t* only_remote, bool skip_busy) {
  std::vector<ice_check_t*> all;
  all.swap(list);
  for (ice_check_t* c : all) {
    if ((only_remote == nullptr || c->remote == only_remote) &&
        !(skip_busy && c->status == ZUBO_P2P_ICE_CHECK_IN_PROGRESS)) {
      if (only_remote == nullptr) {
        compute_priority(ice, c);
      } else {
        c->priority = ice_pair_priority(c->role, c->local->priority, c->remote->priority);
      }
    }
    insert_by_priority(list, c);
  }
}

// A remote candidate changed its priority: its pairs are re-ordered.
void reprioritise_remote(ice_session_t* ice, const ice_candidate_t* remote) {
  resort(ice, ice->checks, remote, false);
  resort(ice, ice->valid, remote, false);
}

void emit_candidate(ice_session_t* ice, const ice_candidate_t* c) {
  char line[1024];
  if (ice_candidate_to_sdp(c->type, c->priority, &c->addr, line, sizeof line) != 0) return;
  if (ice->cfg.on_candidate != nullptr && alive(ice)) ice->cfg.on_candidate(ice, 0, line);
}

// ---- Sockets ----

ice_server_t* server_of_stun(stun_sock_t* sock) { return static_cast<ice_server_t*>(zubo_p2p_stun_sock_get_user_data(sock)); }
ice_server_t* server_of_turn(turn_sock_t* sock) { return static_cast<ice_server_t*>(zubo_p2p_turn_sock_get_user_data(sock)); }

int send_via(ice_server_t* server, const uint8_t* data, size_t len, const p2p_sockaddr_t* dst) {
  if (server->kind == ZUBO_P2P_ICE_SERVER_STUN && server->stun_sock != nullptr) {
    return zubo_p2p_stun_sock_send(server->stun_sock, data, len, dst);
  }
  if (server->kind == ZUBO_P2P_ICE_SERVER_TURN && server->turn_sock != nullptr) {
    return zubo_p2p_turn_sock_send(server->turn_sock, data, len, dst);
  }
  return ZUBO_P2P_EINVALIDOP;
}

bool from_address(const p2p_sockaddr_t* src, const p2p_sockaddr_t* addr) {
  return zubo_p2p_sockaddr_cmp(src, addr) || zubo_p2p_sockaddr_is_mapped_from(src, addr);
}

void on_rx(ice_server_t* server, const uint8_t* data, size_t len, const p2p_sockaddr_t* src) {
  ice_session_t* ice = server->owner;
  Guard guard(ice, ice_finish);
  if (zubo_p2p_stun_msg_check(data, len, ZUBO_P2P_STUN_IS_DATAGRAM | ZUBO_P2P_STUN_NO_FINGERPRINT_CHECK) == 0) {
    if (ice->stun_sess == nullptr) {
      if (server->kind == ZUBO_P2P_ICE_SERVER_TURN) P2P_LOG_ERROR("recv from stun sock while stun_sess == NULL\n");
      return;
    }
    zubo_p2p_stun_session_on_rx_pkt(ice->stun_sess, server, data, len, nullptr, src);
    return;
  }
  bool take = false;
  const ice_check_t* nom = ice->nominated;
  if (ice->state == ZUBO_P2P_ICE_STATE_CONNECTED && nom != nullptr && nom->local->server == server &&
      zubo_p2p_sockaddr_cmp(src, &nom->remote->addr)) {
    take = true;
  }
  for (const ice_check_t* v : ice->valid) {
    if (take) break;
    take = zubo_p2p_sockaddr_cmp(src, &v->remote->addr) != 0;
  }
  if (take && ice->cfg.on_data != nullptr && alive(ice)) ice->cfg.on_data(ice, data, len, src);
}

void on_stun_rx(stun_sock_t* sock, const uint8_t* data, size_t len, const p2p_sockaddr_t* src) {
  on_rx(server_of_stun(sock), data, len, src);
}

void on_turn_rx(turn_sock_t* sock, const uint8_t* data, size_t len, const p2p_sockaddr_t* peer) {
  on_rx(server_of_turn(sock), data, len, peer);
}

// A server's binding or allocation finished: its candidate (or a failed one).
void server_result(ice_server_t* server, int type, int status, const p2p_sockaddr_t* addr, const p2p_sockaddr_t* base) {
  ice_session_t* ice = server->owner;
  const int cand_status = status == 0 ? ZUBO_P2P_ICE_CAND_READY : ZUBO_P2P_ICE_CAND_FAILED;
  ice_candidate_t* c = new_candidate(type, cand_status, server, addr, base);
  if (c == nullptr) return;
  if (!append_candidate(&ice->local, c)) {
    delete c;
    return;
  }
  server->result = c;
  pair_local(ice, c);
  if (cand_status == ZUBO_P2P_ICE_CAND_READY) emit_candidate(ice, c);
  ice_restart_timer(ice);
}

void on_stun_status(stun_sock_t* sock, int status) {
  ice_server_t* server = server_of_stun(sock);
  ice_session_t* ice = server->owner;
  Guard guard(ice, ice_finish);
  P2P_LOG_INFO("ice %d on stun sock status: %d\n", ice->id, status);
  if (server->result != nullptr) return;
  p2p_sockaddr_t mapped{};
  p2p_sockaddr_t local{};
  if (status == 0 && zubo_p2p_stun_sock_get_mapped_addr(sock, &mapped, &local) != 0) status = -1;
  server_result(server, ZUBO_P2P_ICE_CAND_SRFLX, status, &mapped, &local);
}

void on_turn_state(turn_sock_t* sock, int status) {
  ice_server_t* server = server_of_turn(sock);
  ice_session_t* ice = server->owner;
  Guard guard(ice, ice_finish);
  P2P_LOG_INFO("ice %d on turn sock status: %d\n", ice->id, status);
  if (server->result != nullptr) return;
  p2p_sockaddr_t relayed{};
  if (status == 0 && zubo_p2p_turn_sock_get_relayed_addr(sock, &relayed) != 0) status = -1;
  server_result(server, ZUBO_P2P_ICE_CAND_RELAYED, status, &relayed, &relayed);
}

void on_nat_detected(nat_detector_t* det, int family, int nat_type) {
  auto* ice = static_cast<ice_session_t*>(zubo_p2p_nat_detector_get_user_data(det));
  Guard guard(ice, ice_finish);
  P2P_LOG_INFO("on nat type detector: ip_type %d, nat_type %d\n", family, nat_type);
  if (ice->cfg.on_nat_type != nullptr && alive(ice)) ice->cfg.on_nat_type(ice, family, nat_type);
}

bool host_is_ipv4(const ice_server_t* s) { return zubo_p2p_misc_is_ipv4(&s->host) != 0; }

void bind_address(const ice_server_t* s, p2p_sockaddr_t* out) {
  zubo_p2p_sockaddr_parse(out, host_is_ipv4(s) ? "0.0.0.0" : "::", 0);
}

void open_stun_server(ice_session_t* ice, ice_server_t* s) {
  stun_sock_cfg_t cfg;
  zubo_p2p_stun_sock_config_init(&cfg);
  cfg.loop = ice->cfg.loop;
  copy_text(cfg.server, sizeof cfg.server, s->host.str);
  cfg.port = s->port;
  bind_address(s, &cfg.bind_addr);
  cfg.on_rx_data = on_stun_rx;
  cfg.on_status = on_stun_status;
  if (zubo_p2p_stun_sock_create(&cfg, &s->stun_sock) != 0) {
    s->stun_sock = nullptr;
    server_result(s, ZUBO_P2P_ICE_CAND_SRFLX, -1, nullptr, nullptr);
    return;
  }
  zubo_p2p_stun_sock_set_user_data(s->stun_sock, s);
  p2p_sockaddr_t addrs[4];
  int count = 4;
  if (zubo_p2p_stun_sock_get_local_addrs(s->stun_sock, addrs, &count) != 0) count = 0;
  for (int i = 0; i < count; ++i) {
    ice_candidate_t* c = new_candidate(ZUBO_P2P_ICE_CAND_HOST, ZUBO_P2P_ICE_CAND_READY, s, &addrs[i], &addrs[i]);
    if (c == nullptr) continue;
    if (!append_candidate(&ice->local, c)) {
      delete c;
      continue;
    }
    pair_local(ice, c);
    emit_candidate(ice, c);
  }
}

void open_turn_server(ice_session_t* ice, ice_server_t* s) {
  turn_sock_cfg_t cfg;
  zubo_p2p_turn_sock_config_init(&cfg);
  cfg.loop = ice->cfg.loop;
  copy_text(cfg.server, sizeof cfg.server, s->host.str);
  copy_text(cfg.username, sizeof cfg.username, s->username.str != nullptr ? s->username.str : "");
  copy_text(cfg.password, sizeof cfg.password, s->credential.str != nullptr ? s->credential.str : "");
  cfg.port = s->port;
  bind_address(s, &cfg.bind_addr);
  cfg.on_rx_data = on_turn_rx;
  cfg.on_state = on_turn_state;
  if (zubo_p2p_turn_sock_create(&cfg, &s->turn_sock) != 0) {
    s->turn_sock = nullptr;
    server_result(s, ZUBO_P2P_ICE_CAND_RELAYED, -1, nullptr, nullptr);
    return;
  }
  zubo_p2p_turn_sock_set_user_data(s->turn_sock, s);
}

// ---- Server list ----

void free_server(ice_server_t* s) {
  if (s->stun_sock != nullptr) zubo_p2p_stun_sock_close(s->stun_sock);
  if (s->turn_sock != nullptr) zubo_p2p_turn_sock_close(s->turn_sock);
  zubo_p2p_str_free(&s->username);
  zubo_p2p_str_free(&s->credential);
  zubo_p2p_str_free(&s->host);
  delete s;
}

const char* json_text(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// "host:port" after the scheme; a bracketed IPv6 literal keeps its colons. No
// port: the STUN default.
bool split_host_port(const char* rest, std::string* host, int* port) {
  const char* end = nullptr;
  if (*rest == '[') {
    const char* close = std::strchr(rest, ']');
    if (close == nullptr) return false;
    *host = std::string(rest + 1, close);
    end = close + 1;
  } else {
    end = rest + std::strcspn(rest, ":?");
    *host = std::string(rest, end);
  }
  *port = kDefaultStunPort;
  if (*end == ':') *port = std::atoi(end + 1);
  return !host->empty() && host->size() <= 63 && *port > 0 && *port <= 65535;
}

bool transport_is_tcp(const char* url) {
  const char* t = std::strstr(url, "?transport=");
  return t != nullptr && (std::strncmp(t + 11, "tcp", 3) == 0 || std::strncmp(t + 11, "TCP", 3) == 0);
}

void add_server(ice_session_t* ice, int kind, const std::string& host, int port, const char* user, const char* cred) {
  const zubo_p2p_str_t text{const_cast<char*>(host.c_str()), static_cast<int>(host.size())};
  if (!ice->has_ipv6 && !zubo_p2p_misc_is_ip(&text)) {
    P2P_LOG_WARN("ice %u skip server %s: not an address literal\n", ice->id, host.c_str());
    return;
  }
  auto* s = new (std::nothrow) ice_server_t{};
  if (s == nullptr) return;
  s->kind = kind;
  s->owner = ice;
  s->port = port;
  s->host = zubo_p2p_str_dup(host.c_str(), static_cast<int>(host.size()));
  if (user != nullptr) s->username = zubo_p2p_str_dup(user, static_cast<int>(strnlen(user, 63)));
  if (cred != nullptr) s->credential = zubo_p2p_str_dup(cred, static_cast<int>(strnlen(cred, 63)));
  try {
    ice->servers.push_back(s);
  } catch (...) {
    free_server(s);
  }
}

int parse_servers(ice_session_t* ice) {
  cJSON* root = cJSON_ParseWithLength(ice->cfg.ice_servers, strnlen(ice->cfg.ice_servers, sizeof ice->cfg.ice_servers));
  if (!cJSON_IsArray(root)) {
    cJSON_Delete(root);
    return -1;
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, root) {
    if (!cJSON_IsObject(item)) continue;
    const char* url = json_text(item, "urls");
    if (url == nullptr || transport_is_tcp(url)) continue;
    const char* user = json_text(item, "username");
    const char* cred = json_text(item, "credential");
    std::string host;
    int port = 0;
    if (std::strncmp(url, "turn:", 5) == 0) {
      if (user != nullptr && cred != nullptr && split_host_port(url + 5, &host, &port)) {
        add_server(ice, ZUBO_P2P_ICE_SERVER_TURN, host, port, user, cred);
      }
    } else if (std::strncmp(url, "stun:", 5) == 0) {
      if (split_host_port(url + 5, &host, &port)) add_server(ice, ZUBO_P2P_ICE_SERVER_STUN, host, port, user, cred);
    } else if (std::strncmp(url, "nat:", 4) == 0) {
      if (ice->nat_server_count < 2 && split_host_port(url + 4, &host, &port)) {
        ice_nat_server_t& n = ice->nat_server[ice->nat_server_count++];
        copy_text(n.host, sizeof n.host, host.c_str());
        n.port = port;
        copy_text(n.username, sizeof n.username, user != nullptr ? user : "");
        copy_text(n.password, sizeof n.password, cred != nullptr ? cred : "");
      }
    }
  }
  cJSON_Delete(root);
  return 0;
}

nat_detector_t* start_detector(ice_session_t* ice, const char* bind) {
  nat_detector_cfg_t cfg{};
  cfg.loop = ice->cfg.loop;
  copy_text(cfg.server1, sizeof cfg.server1, ice->nat_server[0].host);
  copy_text(cfg.server2, sizeof cfg.server2, ice->nat_server[1].host);
  cfg.port1 = ice->nat_server[0].port;
  cfg.port2 = ice->nat_server[1].port;
  copy_text(cfg.username, sizeof cfg.username, ice->nat_server[0].username);
  copy_text(cfg.password, sizeof cfg.password, ice->nat_server[0].password);
  zubo_p2p_sockaddr_parse(&cfg.local_addr, bind, 0);
  cfg.on_result = on_nat_detected;
  nat_detector_t* det = nullptr;
  if (zubo_p2p_nat_detector_create(&cfg, &det) != 0) return nullptr;
  zubo_p2p_nat_detector_set_user_data(det, ice);
  return det;
}

// ---- Checks ----

int get_cred(void* user_data, int direction, int kind, const zubo_p2p_str_t* username, stun_auth_cred_t* out) {
  auto* ice = static_cast<ice_session_t*>(user_data);
  out->type = ZUBO_P2P_STUN_AUTH_SHORT_TERM;
  const char* key = nullptr;
  if ((direction == ZUBO_P2P_STUN_DIR_OUTGOING && kind == ZUBO_P2P_STUN_KIND_REQUEST) ||
      (direction == ZUBO_P2P_STUN_DIR_INCOMING && kind == ZUBO_P2P_STUN_KIND_RESPONSE)) {
    if (ice->remote.pwd[0] == 0) return 1;
    copy_text(out->username, sizeof out->username, (std::string(ice->remote.ufrag) + ":" + ice->local.ufrag).c_str());
    key = ice->remote.pwd;
  } else {
    // The peer's ufrag: the one known, else the request's own (taken over only
    // once the request has authenticated).
    std::string remote_ufrag = ice->remote.ufrag;
    if (remote_ufrag.empty() && username != nullptr && username->str != nullptr) {
      const std::string user(username->str, static_cast<size_t>(username->len));
      const size_t colon = user.find(':');
      if (colon != std::string::npos) remote_ufrag = user.substr(colon + 1);
    }
    copy_text(out->username, sizeof out->username, (ice->local.ufrag + (":" + remote_ufrag)).c_str());
    key = ice->local.pwd;
  }
  out->key_len = static_cast<uint32_t>(strnlen(key, sizeof out->key));
  std::memcpy(out->key, key, out->key_len);
  return 0;
}

int sess_send(stun_session_t*, void* token, const uint8_t* pkt, size_t len, const p2p_sockaddr_t* dst) {
  return send_via(static_cast<ice_server_t*>(token), pkt, len, dst);
}

void update_nomination(ice_session_t* ice, ice_check_t* valid) {
  P2P_LOG_DEBUG("ice %d update check: %d, priority %" PRIu64 "\n", ice->id, valid->id, valid->priority);
  if (!valid->nominated) return;
  if (ice->nominated == nullptr) {
    ice->nominated = valid;
    P2P_LOG_INFO("ice %d has first nominate check\n", ice->id);
  } else if (valid->priority > ice->nominated->priority) {
    P2P_LOG_INFO("ice %d nominated check updated, old check %d\n", ice->id, ice->nominated->id);
    ice->nominated = valid;
  }
}

ice_candidate_t* find_local(ice_session_t* ice, const p2p_sockaddr_t* addr, const p2p_sockaddr_t* base) {
  for (ice_candidate_t* c : ice->local.list) {
    if (zubo_p2p_sockaddr_cmp(&c->addr, addr) && zubo_p2p_sockaddr_cmp(&c->base, base)) return c;
  }
  return nullptr;
}

ice_candidate_t* find_remote(ice_session_t* ice, const p2p_sockaddr_t* addr) {
  for (ice_candidate_t* c : ice->remote.list) {
    if (zubo_p2p_sockaddr_cmp(&c->addr, addr)) return c;
  }
  return nullptr;
}

void check_succeeded(ice_session_t* ice, ice_check_t* check, const stun_msg_t* response) {
  const auto* xma = reinterpret_cast<const stun_sockaddr_attr_t*>(
      zubo_p2p_stun_msg_find_attr(response, ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0));
  if (xma == nullptr) {
    check->status = ZUBO_P2P_ICE_CHECK_FAILED;
    return;
  }
  ice_candidate_t* local = find_local(ice, &xma->sockaddr, &check->local->base);
  if (local == nullptr) {
    local = new_candidate(ZUBO_P2P_ICE_CAND_PRFLX, ZUBO_P2P_ICE_CAND_READY, check->local->server, &xma->sockaddr,
                          &check->local->base);
    if (local == nullptr || !append_candidate(&ice->local, local)) {
      delete local;
      check->status = ZUBO_P2P_ICE_CHECK_FAILED;
      return;
    }
  }
  ice_check_t* pair = find_check(ice->checks, local, check->remote);
  if (pair == nullptr) pair = add_check(ice, local, check->remote, check->nominated);
  check->status = ZUBO_P2P_ICE_CHECK_SUCCEEDED;
  if (pair == nullptr) return;
  pair->status = ZUBO_P2P_ICE_CHECK_SUCCEEDED;
  ice_check_t* valid = find_check(ice->valid, local, check->remote);
  if (valid == nullptr) {
    valid = new (std::nothrow) ice_check_t{};
    if (valid == nullptr) return;
    valid->id = pair->id;
    valid->owner = ice;
    valid->local = local;
    valid->remote = check->remote;
    valid->nominated = pair->nominated;
    valid->status = ZUBO_P2P_ICE_CHECK_SUCCEEDED;
    compute_priority(ice, valid);
    try {
      insert_by_priority(ice->valid, valid);
    } catch (...) {
      delete valid;
      return;
    }
  }
  update_nomination(ice, valid);
}

void sess_on_complete(stun_session_t*, void*, stun_request_t* req, int status, const stun_msg_t* response,
                      const p2p_sockaddr_t* src) {
  auto* check = static_cast<ice_check_t*>(req->owner);
  ice_session_t* ice = check->owner;
  Guard guard(ice, ice_finish);
  P2P_LOG_INFO("ice %u check %u: complete with status %d, time = %" PRIu64 "\n", ice->id, check->id, status, now_ms());
  const bool sent_controlling = zubo_p2p_stun_msg_find_attr(&req->msg, ZUBO_P2P_STUN_ATTR_ICE_CONTROLLING, 0) != nullptr;
  check->req = nullptr;
  zubo_p2p_stun_request_free(req);
  if (status == 487) {
    const int role = sent_controlling ? ZUBO_P2P_ICE_ROLE_CONTROLLED : ZUBO_P2P_ICE_ROLE_CONTROLLING;
    check->status = ZUBO_P2P_ICE_CHECK_WAITING;
    if (ice->cfg.role != role) {
      ice->cfg.role = role;
      resort(ice, ice->checks, nullptr, true);
    }
    P2P_LOG_INFO("ice %u check %u: role conflict, try again\n", ice->id, check->id);
  } else if (status != 0) {
    check->status = ZUBO_P2P_ICE_CHECK_FAILED;
  } else if (src == nullptr || response == nullptr || !from_address(src, &check->remote->addr)) {
    // An answer from elsewhere does not prove this path: the check stays in progress,
    // is not sent again, and the CHECK time limit decides.
  } else {
    check_succeeded(ice, check, response);
  }
  ice_restart_timer(ice);
}

bool add_remote(ice_session_t* ice, ice_candidate_t* c) {
  if (ice->remote.count >= kIceMaxRemoteCandidates) {
    P2P_LOG_WARN("ice %u remote candidate refused: %u already\n", ice->id, ice->remote.count);
    return false;
  }
  return append_candidate(&ice->remote, c);
}

int process_incoming(ice_session_t* ice, const ice_incoming_check_t* in) {
  if (ice->incoming_word == 0) ice->incoming_word = 1;
  char text[64];
  P2P_LOG_INFO("baklog: ice %u process incoming check: tp type %u, nominate flag %u, role %u, src_addr %s\n", ice->id,
               static_cast<unsigned>(in->server->kind), static_cast<unsigned>(in->nominate),
               static_cast<unsigned>(in->role), ice_addr_text(&in->src, text, sizeof text));
  ice_candidate_t* local = nullptr;
  for (ice_candidate_t* c : ice->local.list) {
    if (c->server == in->server && c->status == ZUBO_P2P_ICE_CAND_READY &&
        (local == nullptr || c->priority > local->priority)) {
      local = c;
    }
  }
  if (local == nullptr) return ZUBO_P2P_EINVALIDOP;
  ice_candidate_t* remote = find_remote(ice, &in->src);
  if (remote == nullptr) {
    bool mapped_relay = false;
    if (in->src.family == ZUBO_P2P_AF_INET6) {
      for (const ice_cand_list_t* list : {&ice->remote, &ice->local}) {
        for (const ice_candidate_t* c : list->list) {
          if (c->type == ZUBO_P2P_ICE_CAND_RELAYED && zubo_p2p_sockaddr_is_mapped_from(&in->src, &c->addr)) {
            mapped_relay = true;
          }
        }
      }
    }
    remote = new_candidate(mapped_relay ? ZUBO_P2P_ICE_CAND_RELAYED : ZUBO_P2P_ICE_CAND_PRFLX, ZUBO_P2P_ICE_CAND_READY,
                           in->server, &in->src, &in->src);
    if (remote == nullptr) return ZUBO_P2P_ENOMEM;
    if (!mapped_relay) remote->priority = in->priority;
    if (!add_remote(ice, remote)) {
      delete remote;
      return ZUBO_P2P_ENOMEM;
    }
  }
  ice_check_t* pair = find_check(ice->checks, local, remote);
  if (pair == nullptr) pair = add_check(ice, local, remote, 0);
  if (pair == nullptr) return ZUBO_P2P_ENOMEM;
  pair->nominated |= in->nominate;
  if (pair->status == ZUBO_P2P_ICE_CHECK_SUCCEEDED) {
    if (in->nominate) {
      for (ice_check_t* v : ice->valid) {
        if (v->local->server == local->server && v->remote == remote) {
          v->nominated = 1;
          update_nomination(ice, v);
        }
      }
    }
  } else if (pair->status != ZUBO_P2P_ICE_CHECK_IN_PROGRESS) {
    pair->status = ZUBO_P2P_ICE_CHECK_WAITING;
  }
  return 0;
}

int respond(ice_session_t* ice, void* token, const stun_msg_t* msg, int status, const p2p_sockaddr_t* src) {
  stun_request_t* tmpl = zubo_p2p_stun_request_new(msg->type, src);
  if (tmpl == nullptr) return ZUBO_P2P_ENOMEM;
  int rc = 0;
  if (status == 0) rc = zubo_p2p_stun_msg_add_sockaddr_attr(&tmpl->msg, ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, src);
  if (rc == 0) rc = zubo_p2p_stun_session_respond(ice->stun_sess, token, msg, status, nullptr, tmpl, src);
  zubo_p2p_stun_request_free(tmpl);
  return rc;
}

int sess_on_request(stun_session_t*, void* token, const stun_msg_t* msg, const p2p_sockaddr_t* src) {
  auto* server = static_cast<ice_server_t*>(token);
  ice_session_t* ice = server->owner;
  Guard guard(ice, ice_finish);
  char text[64];
  P2P_LOG_INFO("ice %u on stun session rx request from %s\n", ice->id, ice_addr_text(src, text, sizeof text));
  if (msg->type != ZUBO_P2P_STUN_BINDING_REQUEST) return 0;
  const auto* prio = reinterpret_cast<const stun_uint_attr_t*>(zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_PRIORITY, 0));
  const auto* controlled = reinterpret_cast<const stun_uint64_attr_t*>(
      zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_ICE_CONTROLLED, 0));
  const auto* controlling = reinterpret_cast<const stun_uint64_attr_t*>(
      zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_ICE_CONTROLLING, 0));
  if (prio == nullptr || (controlled == nullptr && controlling == nullptr)) return 0;
  // Authenticated: the peer's ufrag is taken from it while none is known.
  if (ice->remote.ufrag[0] == 0) {
    const auto* user = reinterpret_cast<const stun_string_attr_t*>(zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_USERNAME, 0));
    if (user != nullptr && user->value.str != nullptr) {
      const std::string name(user->value.str, static_cast<size_t>(user->value.len));
      const size_t colon = name.find(':');
      if (colon != std::string::npos) copy_text(ice->remote.ufrag, sizeof ice->remote.ufrag, name.c_str() + colon + 1);
    }
  }
  ice_incoming_check_t in{};
  in.server = server;
  zubo_p2p_sockaddr_copy(&in.src, src);
  in.priority = prio->value;
  if (controlled != nullptr) {
    in.tie_breaker = zubo_p2p_stun_uint64_attr_get(controlled);
    in.role = ZUBO_P2P_ICE_ROLE_CONTROLLED;
    if (ice->cfg.role == ZUBO_P2P_ICE_ROLE_CONTROLLED && ice->tie_breaker < in.tie_breaker) {
      return respond(ice, token, msg, 487, src);
    }
  } else {
    in.tie_breaker = zubo_p2p_stun_uint64_attr_get(controlling);
    in.role = ZUBO_P2P_ICE_ROLE_CONTROLLING;
    if (ice->cfg.role == ZUBO_P2P_ICE_ROLE_CONTROLLING && ice->tie_breaker >= in.tie_breaker) {
      return respond(ice, token, msg, 487, src);
    }
    in.nominate = zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_USE_CANDIDATE, 0) != nullptr ? 1 : 0;
  }
  const int rc = respond(ice, token, msg, 0, src);
  if (ice->state == ZUBO_P2P_ICE_STATE_CANDIDATE) {
    try {
      ice->backlog.push_back(in);
    } catch (...) {
    }
  } else {
    process_incoming(ice, &in);
  }
  ice_restart_timer(ice);
  return rc;
}

int sess_on_indication(stun_session_t*, void*, const stun_msg_t*, const p2p_sockaddr_t*) { return 0; }

void on_state_timer(uv_timer_t* timer) {
  auto* ice = static_cast<ice_session_t*>(timer->data);
  Guard guard(ice, ice_finish);
  ice_run_state_machine(ice);
}

}  // namespace

// ---- Operations shared with the state machine ----

void ice_restart_timer(ice_session_t* ice) {
  if (ice->timer != nullptr && alive(ice)) uv_timer_start(ice->timer, on_state_timer, 0, kIceTickMs);
}

int ice_pair_kind(const ice_session_t* ice, const ice_check_t* check) {
  const ice_server_t* server = check->local->server;
  if ((server != nullptr && server->kind == ZUBO_P2P_ICE_SERVER_TURN) || check->remote->type == ZUBO_P2P_ICE_CAND_RELAYED) {
    return ZUBO_P2P_ICE_PAIR_RELAYED;
  }
  const int t = check->remote->type;
  if (t == ZUBO_P2P_ICE_CAND_HOST || t == ZUBO_P2P_ICE_CAND_SRFLX || (t == ZUBO_P2P_ICE_CAND_PRFLX && ice->remote_done)) {
    return ZUBO_P2P_ICE_PAIR_DIRECT;
  }
  return ZUBO_P2P_ICE_PAIR_UNDETERMINED;
}

void ice_gather(ice_session_t* ice) {
  if (ice->nat_server_count == 2) {
    ice->nat4 = start_detector(ice, "0.0.0.0");
    if (ice->has_ipv6) {
      ice->nat6 = start_detector(ice, "::");
    } else if (ice->cfg.on_nat_type != nullptr && alive(ice)) {
      ice->cfg.on_nat_type(ice, ZUBO_P2P_AF_INET6, -4);
    }
  }
  // Candidate callbacks may add servers' results while the list is walked.
  const std::vector<ice_server_t*> servers = ice->servers;
  for (ice_server_t* s : servers) {
    if (!alive(ice)) return;
    if (s->kind == ZUBO_P2P_ICE_SERVER_STUN) {
      open_stun_server(ice, s);
    } else {
      open_turn_server(ice, s);
    }
  }
}

int ice_create_stun_session(ice_session_t* ice) {
  stun_session_cfg_t cfg;
  zubo_p2p_stun_session_config_init(&cfg);
  cfg.loop = ice->cfg.loop;
  cfg.fingerprint = 1;
  cfg.on_send_msg = sess_send;
  cfg.on_rx_request = sess_on_request;
  cfg.on_request_complete = sess_on_complete;
  cfg.on_rx_indication = sess_on_indication;
  if (zubo_p2p_stun_session_create(&cfg, &ice->stun_sess) != 0) {
    ice->stun_sess = nullptr;
    return ZUBO_P2P_ENOMEM;
  }
  zubo_p2p_stun_session_set_user_data(ice->stun_sess, ice);
  const stun_session_cred_t cred{ice, get_cred, nullptr};
  zubo_p2p_stun_session_set_credential(ice->stun_sess, &cred);
  return 0;
}

void ice_process_backlog(ice_session_t* ice) {
  std::vector<ice_incoming_check_t> backlog;
  backlog.swap(ice->backlog);
  for (const ice_incoming_check_t& in : backlog) process_incoming(ice, &in);
}

int ice_perform_check(ice_session_t* ice, ice_check_t* check) {
  P2P_LOG_INFO("ice %u check %u: perform connectivity check, time = %" PRIu64 "\n", ice->id, check->id, now_ms());
  ice_server_t* server = check->local->server;
  if (check->local->type == ZUBO_P2P_ICE_CAND_RELAYED && server != nullptr && server->turn_sock != nullptr) {
    zubo_p2p_turn_sock_create_permission(server->turn_sock, 1, &check->remote->addr);
  }
  if (check->req != nullptr) return ZUBO_P2P_EINVALIDOP;
  stun_request_t* req = zubo_p2p_stun_request_new(ZUBO_P2P_STUN_BINDING_REQUEST, &check->remote->addr);
  if (req == nullptr) return ZUBO_P2P_ENOMEM;
  req->owner = check;
  int rc = zubo_p2p_stun_msg_add_uint_attr(&req->msg, ZUBO_P2P_STUN_ATTR_PRIORITY,
                                           zubo_p2p_ice_candidate_priority(ZUBO_P2P_ICE_CAND_PRFLX));
  if (ice->cfg.role == ZUBO_P2P_ICE_ROLE_CONTROLLING) {
    if (rc == 0 && check->nominated) rc = zubo_p2p_stun_msg_add_empty_attr(&req->msg, ZUBO_P2P_STUN_ATTR_USE_CANDIDATE);
    if (rc == 0) rc = zubo_p2p_stun_msg_add_uint64_attr(&req->msg, ZUBO_P2P_STUN_ATTR_ICE_CONTROLLING, &ice->tie_breaker);
  } else if (rc == 0) {
    rc = zubo_p2p_stun_msg_add_uint64_attr(&req->msg, ZUBO_P2P_STUN_ATTR_ICE_CONTROLLED, &ice->tie_breaker);
  }
  check->req = req;
  check->status = ZUBO_P2P_ICE_CHECK_IN_PROGRESS;
  if (rc == 0) rc = zubo_p2p_stun_session_send_request(ice->stun_sess, server, req);
  if (rc != 0) {
    check->req = nullptr;
    zubo_p2p_stun_request_free(req);
    check->status = ZUBO_P2P_ICE_CHECK_FAILED;
  }
  return rc;
}

void ice_controlling_nominate(ice_session_t* ice) {
  if (ice->cfg.role != ZUBO_P2P_ICE_ROLE_CONTROLLING || ice->nominating || ice->valid.empty()) return;
  if (ice->first_valid_time == 0) ice->first_valid_time = now_ms();
  ice_check_t* chosen = nullptr;
  for (ice_check_t* v : ice->valid) {
    if (ice_pair_kind(ice, v) == ZUBO_P2P_ICE_PAIR_DIRECT) {
      chosen = v;
      break;
    }
  }
  if (chosen == nullptr) {
    bool busy = false;
    for (const ice_check_t* c : ice->checks) {
      busy = busy || c->status == ZUBO_P2P_ICE_CHECK_WAITING || c->status == ZUBO_P2P_ICE_CHECK_IN_PROGRESS;
    }
    const bool waited = zubo_p2p_misc_time_expired(ice->first_valid_time, static_cast<uint64_t>(std::max(0, ice->cfg.nomination_wait)));
    if (waited || (ice->gathering_done && ice->remote_done && !busy)) chosen = ice->valid.front();
  }
  if (chosen == nullptr || chosen->status != ZUBO_P2P_ICE_CHECK_SUCCEEDED) return;
  chosen->nominated = 1;
  chosen->status = ZUBO_P2P_ICE_CHECK_WAITING;
  P2P_LOG_INFO("ice %u check %u: try nominate\n", ice->id, chosen->id);
  ice_perform_check(ice, chosen);
  ice->nominating = 1;
}

void ice_update_gathering(ice_session_t* ice) {
  if (ice->gathering_done) return;
  for (const ice_server_t* s : ice->servers) {
    if (s->result == nullptr && !s->closed) return;
  }
  ice->gathering_done = 1;
  if (ice->cfg.on_candidate != nullptr && alive(ice)) ice->cfg.on_candidate(ice, 0, "");
}

void ice_release_unused_turn(ice_session_t* ice) {
  const ice_server_t* used = ice->nominated != nullptr ? ice->nominated->local->server : nullptr;
  for (ice_server_t* s : ice->servers) {
    if (s->kind == ZUBO_P2P_ICE_SERVER_TURN && s != used && s->turn_sock != nullptr && !s->closed) {
      zubo_p2p_turn_sock_release(s->turn_sock);
      s->closed = 1;
    }
  }
}

void ice_finish(ice_session_t* ice) {
  if (ice->timer != nullptr) {
    uv_timer_stop(ice->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(ice->timer), zubo_p2p_misc_release_uv_handle);
  }
  if (ice->nat4 != nullptr) zubo_p2p_nat_detector_destroy(ice->nat4);
  if (ice->nat6 != nullptr) zubo_p2p_nat_detector_destroy(ice->nat6);
  for (std::vector<ice_check_t*>* list : {&ice->checks, &ice->valid}) {
    for (ice_check_t* c : *list) {
      if (c->req != nullptr) {
        zubo_p2p_stun_session_cancel_request(ice->stun_sess, c->req);
        zubo_p2p_stun_request_free(c->req);
      }
      delete c;
    }
  }
  for (ice_cand_list_t* list : {&ice->local, &ice->remote}) {
    for (ice_candidate_t* c : list->list) delete c;
  }
  for (ice_server_t* s : ice->servers) free_server(s);
  if (ice->stun_sess != nullptr) zubo_p2p_stun_session_destroy(ice->stun_sess);
  delete ice;
}

// ---- Public operations ----

int zubo_p2p_ice_create(const ice_config_t* cfg, ice_session_t** out) {
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) return ZUBO_P2P_EINVAL;
  auto* ice = new (std::nothrow) ice_session_t{};
  if (ice == nullptr) return ZUBO_P2P_ENOMEM;
  ice->cfg = *cfg;
  ice->cfg.local_ufrag[sizeof ice->cfg.local_ufrag - 1] = 0;
  ice->cfg.local_pwd[sizeof ice->cfg.local_pwd - 1] = 0;
  ice->cfg.ice_servers[sizeof ice->cfg.ice_servers - 1] = 0;
  ice->id = g_next_agent_id++;
  zubo_p2p_misc_check_ip_stack(&ice->has_ipv4, &ice->has_ipv6);
  uint8_t rnd[4];
  if (zubo_p2p_misc_random_bytes(rnd, sizeof rnd) != 0) {
    ice_finish(ice);
    return ZUBO_P2P_ENOMEM;
  }
  const uint32_t low = ((static_cast<uint32_t>(rnd[0]) << 24) | (rnd[1] << 16) | (rnd[2] << 8) | rnd[3]) & 0x7FFFFFFFu;
  ice->tie_breaker = 0xFFFFFFFF00000000ull | low;
  ice->local.owner = ice;
  ice->remote.owner = ice;
  copy_text(ice->local.ufrag, sizeof ice->local.ufrag, ice->cfg.local_ufrag);
  copy_text(ice->local.pwd, sizeof ice->local.pwd, ice->cfg.local_pwd);
  if (parse_servers(ice) != 0) {
    P2P_LOG_ERROR("ice %u: ice servers are not a JSON array\n", ice->id);
    ice_finish(ice);
    return ZUBO_P2P_ENOMEM;
  }
  ice->timer = static_cast<uv_timer_t*>(std::calloc(1, sizeof(uv_timer_t)));
  if (ice->timer == nullptr) {
    ice_finish(ice);
    return ZUBO_P2P_ENOMEM;
  }
  uv_timer_init(ice->cfg.loop, ice->timer);
  ice->timer->data = ice;
  ice->state = ZUBO_P2P_ICE_STATE_CANDIDATE;
  uv_timer_start(ice->timer, on_state_timer, 0, kIceTickMs);
  P2P_LOG_INFO("create ice session: %d, time: %llu\n", ice->id, static_cast<unsigned long long>(now_ms()));
  *out = ice;
  return 0;
}

int zubo_p2p_ice_destroy(ice_session_t* ice) {
  if (ice == nullptr) return ZUBO_P2P_EINVAL;
  return zubo_p2p_busy_destroy(ice, ice_finish);
}

int zubo_p2p_ice_set_user_data(ice_session_t* ice, void* data) {
  if (ice == nullptr) return ZUBO_P2P_EINVAL;
  ice->user_data = data;
  return 0;
}

void* zubo_p2p_ice_get_user_data(const ice_session_t* ice) { return ice != nullptr ? ice->user_data : nullptr; }

int zubo_p2p_ice_add_remote_candidate(ice_session_t* ice, const char* text) {
  if (ice == nullptr || text == nullptr) return ZUBO_P2P_EINVAL;
  Guard guard(ice, ice_finish);
  P2P_LOG_INFO("ice %d add remote cand: %s\n", ice->id, text);
  if (std::strstr(text, "a=candidate:") == nullptr) {
    ice->remote_done = 1;
    P2P_LOG_INFO("ice %d has all remote candidate\n", ice->id);
    return 0;
  }
  ice_cand_line_t line;
  if (zubo_p2p_ice_parse_candidate_line(text, &line) != 0) return -1;
  ice_candidate_t* c = find_remote(ice, &line.addr);
  if (c != nullptr) {
    c->status = ZUBO_P2P_ICE_CAND_READY;
    c->type = line.type;
    c->priority = line.priority;
    copy_text(c->foundation, sizeof c->foundation, line.foundation);
    reprioritise_remote(ice, c);
  } else {
    c = new_candidate(line.type, ZUBO_P2P_ICE_CAND_READY, nullptr, &line.addr, &line.addr);
    if (c == nullptr) return ZUBO_P2P_ENOMEM;
    c->priority = line.priority;
    copy_text(c->foundation, sizeof c->foundation, line.foundation);
    if (!add_remote(ice, c)) {
      delete c;
      return ZUBO_P2P_ENOMEM;
    }
    pair_remote(ice, c);
  }
  if (line.type == ZUBO_P2P_ICE_CAND_RELAYED) {
    for (ice_candidate_t* p : ice->remote.list) {
      if (p->type == ZUBO_P2P_ICE_CAND_PRFLX && zubo_p2p_sockaddr_is_mapped_from(&p->addr, &line.addr)) {
        p->type = ZUBO_P2P_ICE_CAND_RELAYED;
        p->priority = line.priority;
        copy_text(p->foundation, sizeof p->foundation, line.foundation);
        reprioritise_remote(ice, p);
      }
    }
  }
  return 0;
}

int zubo_p2p_ice_set_remote_credentials(ice_session_t* ice, const char* ufrag, const char* pwd) {
  if (ice == nullptr || ufrag == nullptr || pwd == nullptr) return ZUBO_P2P_EINVAL;
  copy_text(ice->remote.ufrag, sizeof ice->remote.ufrag, ufrag);
  copy_text(ice->remote.pwd, sizeof ice->remote.pwd, pwd);
  ice_restart_timer(ice);
  return 0;
}

int zubo_p2p_ice_send(ice_session_t* ice, const uint8_t* data, size_t len) {
  if (ice == nullptr || data == nullptr) return ZUBO_P2P_EINVAL;
  const ice_check_t* nom = ice->nominated;
  if (ice->state != ZUBO_P2P_ICE_STATE_CONNECTED || nom == nullptr ||
      (nom->status != ZUBO_P2P_ICE_CHECK_IN_PROGRESS && nom->status != ZUBO_P2P_ICE_CHECK_SUCCEEDED)) {
    return ZUBO_P2P_EINVAL;
  }
  return send_via(nom->local->server, data, len, &nom->remote->addr);
}

int zubo_p2p_ice_get_info(const ice_session_t* ice, ice_info_t* out) {
  if (ice == nullptr || out == nullptr) return ZUBO_P2P_EINVAL;
  *out = ice->info;
  return 0;
}
