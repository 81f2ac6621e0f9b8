/*
 * Maintains a relay link: parses the token into server entries, opens a socket to each, and
 * selects the first that reports status 1 during handshake. A timer drives the shared relay
 * machine over kRows and kHandlers; socket callbacks record status and restart the timer so the
 * state handlers judge it. On connecting, every other entry is dropped and state_cb gets 1; a
 * failure in handshake or connected state ends in FAILED, which reports -1 once. Destroy sets
 * destroyed, which blocks further timer runs, and frees the link only after libuv closes the
 * timer.
 */
#include "p2p/src/relay/zubo_relay_link.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_relay_link"

#include <cstring>
#include <string>
#include <new>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"

namespace {

const char* const kNames[] = {"HANDSHAKE", "CONNECTED", "FAILED"};

const relay_state_row_t kRows[] = {
    {RELAY_LINK_HANDSHAKE, RELAY_DONE, RELAY_LINK_CONNECTED}, {RELAY_LINK_HANDSHAKE, RELAY_FAIL, RELAY_LINK_FAILED},
    {RELAY_LINK_HANDSHAKE, RELAY_STAY, RELAY_LINK_HANDSHAKE}, {RELAY_LINK_CONNECTED, RELAY_FAIL, RELAY_LINK_FAILED},
    {RELAY_LINK_CONNECTED, RELAY_STAY, RELAY_LINK_CONNECTED}, {RELAY_LINK_FAILED, RELAY_STAY, RELAY_LINK_FAILED},
};

relay_link_t* of(void* p) { return static_cast<relay_link_t*>(p); }

const char* word(const relay_link_t* l) { return l->ops->kinds.word; }

void on_state_timer(uv_timer_t* t);

// After destroy the timer is never restarted.
void restart(relay_link_t* l) {
  if (!l->destroyed) uv_timer_start(&l->state_timer, on_state_timer, 0, relay_timing()->tick);
}

relay_link_t* link_of(relay_sock_t* sock) { return of(static_cast<relay_tp_t*>(sock->user_data)->owner); }

void on_sock_status(relay_sock_t* sock, int status) {
  relay_link_t* l = link_of(sock);
  auto* tp = static_cast<relay_tp_t*>(sock->user_data);
  // Once a socket is selected, the status of any other socket is ignored.
  if (l->selected != nullptr && l->selected != tp) {
    P2P_LOG_DEBUG("%s status not from selected network source\n", l->ops->upper);
    return;
  }
  P2P_LOG_DEBUG("%s %d on %s sock status: %d\n", word(l), sock->fd, word(l), status);
  // Only the first positive status during handshake selects a socket; a -1 during handshake is
  // ignored, and the race continues until timeout.
  if (l->m.state == RELAY_LINK_HANDSHAKE && status == 1 && l->selected == nullptr) {
    l->status = 1;
    l->selected = tp;
  } else if (l->m.state == RELAY_LINK_CONNECTED && status == -1) {
    l->status = -1;
  }
  restart(l);
}

void on_sock_data(relay_sock_t* sock, const uint8_t* data, size_t len) {
  relay_link_t* l = link_of(sock);
  // Data from any socket other than the selected one is dropped, including all data before a
  // selection.
  if (l->selected == nullptr || l->selected->sock != sock) {
    P2P_LOG_DEBUG("%s data not from selected network source\n", l->ops->upper);
    return;
  }
  l->cfg.data_cb(l, data, len);
}

void create_sockets(relay_link_t* l) {
  for (relay_tp_t* tp : l->servers) {
    relay_sock_cfg_t sc;
    relay_sock_cfg_fill(&sc, &l->cfg, tp);
    sc.data_cb = on_sock_data;
    sc.status_cb = on_sock_status;
    tp->sock = l->ops->sock_create(&sc);
    // The entry is kept with a null socket; it can never be selected, and drop_entry still deletes
    // it.
    if (tp->sock == nullptr) {
      P2P_LOG_DEBUG("failed to create %s_socket on %s:%d\n", word(l), tp->host.c_str(), tp->port);
      continue;
    }
    tp->sock->user_data = tp;
  }
}

void drop_entry(relay_tp_t* tp) {
  relay_sock_destroy(tp->sock);
  delete tp;
}

int on_handshake_state(void* p) {
  relay_link_t* l = of(p);
  // Sockets are created only on the first run of the state, not on every tick.
  if (relay_machine_enter(&l->m, relay_timing()->step_limit)) create_sockets(l);
  if (l->status == 1) return RELAY_DONE;
  if (l->status == -1) return RELAY_FAIL;
  // With no socket selected by step_limit, the handshake fails.
  if (relay_machine_expired(&l->m)) {
    P2P_LOG_ERROR("%s handshake timeout\n", word(l));
    return RELAY_FAIL;
  }
  return RELAY_STAY;
}

int on_connected_state(void* p) {
  relay_link_t* l = of(p);
  // A zero limit: the connected state never times out and ends only on a -1 status.
  if (relay_machine_enter(&l->m, 0)) {
    l->connected_time = l->m.start;
    relay_copy_text(l->selected_server, sizeof l->selected_server,
                    l->selected->host + ":" + std::to_string(l->selected->port));
    P2P_LOG_INFO("select server [%s:%d]\n", l->selected->host.c_str(), l->selected->port);
    // The race is over: every other entry goes with its socket.
    std::vector<relay_tp_t*> keep;
    for (relay_tp_t* tp : l->servers) {
      if (tp == l->selected) {
        keep.push_back(tp);
      } else {
        drop_entry(tp);
      }
    }
    l->servers.swap(keep);
    l->cfg.state_cb(l, 1);
    // state_cb may destroy the link; returning at once keeps the machine from acting further on
    // it.
    if (l->destroyed) return RELAY_STAY;
  }
  return l->status == -1 ? RELAY_FAIL : RELAY_STAY;
}

int on_failed_state(void* p) {
  relay_link_t* l = of(p);
  // Reports -1 once on entry; the link then stays FAILED until destroyed.
  if (relay_machine_enter(&l->m, 0)) l->cfg.state_cb(l, -1);
  return RELAY_STAY;
}

int (*const kHandlers[])(void*) = {on_handshake_state, on_connected_state, on_failed_state};

void log_change(void* p, const char* from, const char* to) {
  P2P_LOG_DEBUG("%s session state change: %s -> %s\n", word(of(p)), from, to);
}

// Lets the machine stop between steps when a handler's callback destroyed the link.
bool gone(void* p) { return of(p)->destroyed != 0; }

const relay_machine_def_t kMachine = {kHandlers, kNames, kRows, sizeof kRows / sizeof kRows[0], log_change, gone};

void on_state_timer(uv_timer_t* t) {
  relay_link_t* l = of(t->data);
  if (!l->destroyed) relay_machine_run(&l->m, &kMachine, l);
}

}  // namespace

int relay_link_create(const relay_cfg_t* cfg, const relay_link_ops_t* ops, relay_link_t** out) {
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) return RELAY_ERR_ARG;
  auto* l = new (std::nothrow) relay_link_t{};
  if (l == nullptr) return RELAY_ERR_CREATE;
  l->cfg = *cfg;
  l->cfg.token[sizeof l->cfg.token - 1] = '\0';
  l->ops = ops;
  zubo_p2p_misc_check_ip_stack(&l->has_ipv4, &l->has_ipv6);
  // Parsed entries keep this link as owner, which link_of relies on.
  const int ret = relay_token_parse(l->cfg.token, &ops->kinds, l->has_ipv6, l, &l->servers);
  if (ret != 0 || uv_timer_init(cfg->loop, &l->state_timer) != 0) {
    // No sockets exist yet, so the entries are deleted directly.
    for (relay_tp_t* tp : l->servers) delete tp;
    delete l;
    return RELAY_ERR_CREATE;
  }
  l->state_timer.data = l;
  // Ids come from a counter shared through ops, so links of one kind are numbered 1, 2, 3...
  l->id = ++*ops->counter;
  P2P_LOG_INFO("create %s session: %u, time: %llu\n", word(l), l->id,
               static_cast<unsigned long long>(zubo_p2p_misc_get_time_ms()));
  restart(l);
  *out = l;
  return 0;
}

void relay_link_destroy(relay_link_t* l) {
  if (l == nullptr || l->destroyed) return;
  // Set first, so a pending timer callback or restart after this point does nothing.
  l->destroyed = 1;
  uv_timer_stop(&l->state_timer);
  for (relay_tp_t* tp : l->servers) drop_entry(tp);
  l->servers.clear();
  l->selected = nullptr;
  // The memory goes only in the close callback, since libuv still holds the timer handle until
  // then.
  uv_close(reinterpret_cast<uv_handle_t*>(&l->state_timer), [](uv_handle_t* h) { delete of(h->data); });
}

relay_sock_t* relay_link_selected(const relay_link_t* l) {
  return l != nullptr && !l->destroyed && l->selected != nullptr ? l->selected->sock : nullptr;
}

int relay_link_send(relay_link_t* l, const uint8_t* data, size_t len) {
  // Sending is only allowed in CONNECTED, after the handshake selected a socket.
  if (l == nullptr || l->m.state != RELAY_LINK_CONNECTED) return RELAY_ERR_ARG;
  return relay_sock_send(relay_link_selected(l), data, len);
}

int relay_link_get_info(const relay_link_t* l, relay_info_t* out) {
  if (l == nullptr || out == nullptr) return RELAY_ERR_ARG;
  out->connected_time = l->connected_time;
  std::memcpy(out->selected_server, l->selected_server, sizeof out->selected_server);
  // After connection only the selected entry remains, so this lists one socket; during handshake
  // it lists every socket that was created.
  for (const relay_tp_t* tp : l->servers) {
    if (tp->sock != nullptr) out->sockets.push_back(tp->sock->info);
  }
  return 0;
}

int relay_link_pause(relay_link_t* l) {
  relay_sock_t* s = relay_link_selected(l);
  if (s == nullptr) {
    P2P_LOG_ERROR("stop %s read with invalid params\n", l != nullptr ? word(l) : "relay");
    return -1;
  }
  // Pauses reading only on the selected socket; the other sockets are already gone after
  // connection.
  s->transport->stop_read(s);
  P2P_LOG_INFO("stop %s [%d] read success\n", word(l), s->fd);
  return 0;
}

int relay_link_resume(relay_link_t* l) {
  relay_sock_t* s = relay_link_selected(l);
  if (s == nullptr) {
    P2P_LOG_ERROR("resume %s read with invalid params\n", l != nullptr ? word(l) : "relay");
    return -1;
  }
  if (s->transport->start_read(s) != 0) return -1;
  P2P_LOG_INFO("resume %s [%d] read success\n", word(l), s->fd);
  return 0;
}
