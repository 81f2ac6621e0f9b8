// icecli: one ICE agent on a libuv loop of its own, joined to a peer by text lines.
//   icecli --role controlling|controlled --servers JSON [--ufrag U --pwd P]
//          [--echo | --send N --size B]
// Prints "ufrag U", "pwd P", its candidate lines, an empty line when gathering is
// done, "state 1" / "state -1", "info ..." on connecting and "nat FAMILY TYPE".
// Reads the peer's "ufrag U", "pwd P" and candidate lines on stdin; an empty line
// ends the peer's candidates. --echo sends every datagram back; --send sends N
// datagrams of 1 to B bytes (16 in flight; the first is repeated every 500 ms until
// its echo comes, as the peer may still be finishing its checks), checks each echo
// and prints "data N ok", "data mismatch at I" or "data lost at I".
// SIGINT/SIGTERM end it.
#include <uv.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"

namespace {

constexpr const char* kUsage =
    "usage: icecli --role controlling|controlled --servers JSON [--ufrag U --pwd P]\n"
    "              [--echo | --send N --size B]\n";
constexpr int kWindow = 16;
constexpr uint64_t kStallMs = 5000;
constexpr uint64_t kRepeatFirstMs = 500;

struct Cli {
  uv_loop_t loop{};
  ice_session_t* ice = nullptr;
  uv_pipe_t in_pipe{};
  uv_tty_t in_tty{};
  uv_stream_t* in = nullptr;
  uv_signal_t sigint{};
  uv_signal_t sigterm{};
  uv_timer_t stall{};
  std::string pending;  // stdin bytes after the last full line
  std::string ufrag;
  std::string pwd;
  bool echo = false;
  int send_count = 0;
  int max_size = 1400;
  int sent = 0;
  int echoed = 0;
  bool data_done = false;
  uint64_t progress_time = 0;
  uint64_t first_sent_time = 0;
};

Cli g;

// Datagram i of a --send run: 1 to max bytes, never taken for STUN (first byte >= 2).
std::vector<uint8_t> payload(int i, int max) {
  std::vector<uint8_t> p(1 + static_cast<size_t>(i) * 389 % static_cast<size_t>(max));
  for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>((i * 7 + k * 13) % 251 + 2);
  return p;
}

void send_first() {
  const std::vector<uint8_t> p = payload(0, g.max_size);
  if (zubo_p2p_ice_send(g.ice, p.data(), p.size()) == 0) g.sent = 1;
  g.first_sent_time = zubo_p2p_misc_get_time_ms();
}

void send_window() {
  while (!g.data_done && g.echoed > 0 && g.sent < g.send_count && g.sent - g.echoed < kWindow) {
    const std::vector<uint8_t> p = payload(g.sent, g.max_size);
    if (zubo_p2p_ice_send(g.ice, p.data(), p.size()) != 0) break;
    ++g.sent;
  }
}

void finish_data(const char* what, int index) {
  g.data_done = true;
  if (what == nullptr) {
    std::printf("data %d ok\n", index);
  } else {
    std::printf("data %s at %d\n", what, index);
  }
}

void on_candidate(ice_session_t*, int, const char* text) {
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::printf("%s\n", line.c_str());
}

void on_state(ice_session_t* ice, int state) {
  std::printf("state %d\n", state);
  if (state != 1) return;
  ice_info_t info{};
  zubo_p2p_ice_get_info(ice, &info);
  std::printf("info kind=%d local=%s remote=%s connected=%" PRIu64 " direct=%" PRIu64 " relayed=%" PRIu64 "\n",
              info.nominated_kind, info.local_addr, info.remote_addr, info.connected_time, info.first_direct_time,
              info.first_relayed_time);
  if (g.send_count > 0) {
    g.progress_time = zubo_p2p_misc_get_time_ms();
    send_first();
  }
}

void on_data(ice_session_t* ice, const uint8_t* data, size_t len, const p2p_sockaddr_t*) {
  if (g.echo) {
    zubo_p2p_ice_send(ice, data, len);
    return;
  }
  if (g.send_count == 0 || g.data_done) return;
  const std::vector<uint8_t> first = payload(0, g.max_size);
  if (g.echoed > 0 && len == first.size() && std::memcmp(data, first.data(), len) == 0) return;  // a repeat
  const std::vector<uint8_t> want = payload(g.echoed, g.max_size);
  if (len != want.size() || std::memcmp(data, want.data(), len) != 0) {
    finish_data("mismatch", g.echoed);
    return;
  }
  ++g.echoed;
  g.progress_time = zubo_p2p_misc_get_time_ms();
  if (g.echoed == g.send_count) {
    finish_data(nullptr, g.echoed);
    return;
  }
  send_window();
}

void on_nat_type(ice_session_t*, int family, int type) { std::printf("nat %d %d\n", family, type); }

void on_stall(uv_timer_t*) {
  if (g.send_count == 0 || g.data_done || g.progress_time == 0) return;
  if (zubo_p2p_misc_time_expired(g.progress_time, kStallMs)) {
    finish_data("lost", g.echoed);
  } else if (g.echoed == 0 && zubo_p2p_misc_time_expired(g.first_sent_time, kRepeatFirstMs)) {
    send_first();
  }
}

void handle_line(const std::string& line) {
  if (line.rfind("ufrag ", 0) == 0) {
    g.ufrag = line.substr(6);
  } else if (line.rfind("pwd ", 0) == 0) {
    g.pwd = line.substr(4);
  } else {
    // A candidate line, or anything else for the end of the peer's candidates.
    if (zubo_p2p_ice_add_remote_candidate(g.ice, line.c_str()) != 0) std::fprintf(stderr, "icecli: refused: %s\n", line.c_str());
    return;
  }
  if (!g.ufrag.empty() && !g.pwd.empty()) zubo_p2p_ice_set_remote_credentials(g.ice, g.ufrag.c_str(), g.pwd.c_str());
}

void on_alloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
  buf->base = static_cast<char*>(std::malloc(suggested));
  buf->len = buf->base != nullptr ? suggested : 0;
}

void on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t* buf) {
  if (n > 0) g.pending.append(buf->base, static_cast<size_t>(n));
  std::free(buf->base);
  if (n < 0) {
    uv_read_stop(stream);  // the peer's side is closed; the agent runs on
    return;
  }
  for (size_t nl; (nl = g.pending.find('\n')) != std::string::npos;) {
    std::string line = g.pending.substr(0, nl);
    g.pending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    handle_line(line);
  }
}

void on_signal(uv_signal_t*, int) { uv_stop(&g.loop); }

bool open_stdin() {
  if (uv_guess_handle(0) == UV_TTY) {
    if (uv_tty_init(&g.loop, &g.in_tty, 0, 1) != 0) return false;
    g.in = reinterpret_cast<uv_stream_t*>(&g.in_tty);
  } else {
    if (uv_pipe_init(&g.loop, &g.in_pipe, 0) != 0 || uv_pipe_open(&g.in_pipe, 0) != 0) return false;
    g.in = reinterpret_cast<uv_stream_t*>(&g.in_pipe);
  }
  return uv_read_start(g.in, on_alloc, on_read) == 0;
}

bool parse_args(int argc, char** argv, ice_config_t* cfg) {
  bool have_role = false;
  bool have_servers = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--echo") {
      g.echo = true;
      continue;
    }
    if (v == nullptr) return false;
    ++i;
    if (a == "--role" && (std::strcmp(v, "controlling") == 0 || std::strcmp(v, "controlled") == 0)) {
      cfg->role = std::strcmp(v, "controlling") == 0 ? ZUBO_P2P_ICE_ROLE_CONTROLLING : ZUBO_P2P_ICE_ROLE_CONTROLLED;
      have_role = true;
    } else if (a == "--servers" && std::strlen(v) < sizeof cfg->ice_servers) {
      std::snprintf(cfg->ice_servers, sizeof cfg->ice_servers, "%s", v);
      have_servers = true;
    } else if (a == "--ufrag" && std::strlen(v) < sizeof cfg->local_ufrag) {
      std::snprintf(cfg->local_ufrag, sizeof cfg->local_ufrag, "%s", v);
    } else if (a == "--pwd" && std::strlen(v) < sizeof cfg->local_pwd) {
      std::snprintf(cfg->local_pwd, sizeof cfg->local_pwd, "%s", v);
    } else if (a == "--send" && std::atoi(v) > 0) {
      g.send_count = std::atoi(v);
    } else if (a == "--size" && std::atoi(v) > 0 && std::atoi(v) <= 1400) {
      g.max_size = std::atoi(v);
    } else {
      return false;
    }
  }
  return have_role && have_servers && !(g.echo && g.send_count > 0);
}

}  // namespace

int main(int argc, char** argv) {
  ice_config_t cfg{};
  if (!parse_args(argc, argv, &cfg)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_INFO);
  // Credentials of the session's form unless given: 4 and 24 random characters.
  if (cfg.local_ufrag[0] == 0) zubo_p2p_misc_random_string(cfg.local_ufrag, 5);
  if (cfg.local_pwd[0] == 0) zubo_p2p_misc_random_string(cfg.local_pwd, 25);
  cfg.on_candidate = on_candidate;
  cfg.on_state = on_state;
  cfg.on_data = on_data;
  cfg.on_nat_type = on_nat_type;
  cfg.nomination_wait = 200;
  uv_loop_init(&g.loop);
  cfg.loop = &g.loop;
  std::printf("ufrag %s\npwd %s\n", cfg.local_ufrag, cfg.local_pwd);
  int rc = 0;
  if (zubo_p2p_ice_create(&cfg, &g.ice) != 0 || !open_stdin()) {
    std::fputs("icecli: cannot start the agent\n", stderr);
    rc = 1;
  } else {
    uv_signal_init(&g.loop, &g.sigint);
    uv_signal_start(&g.sigint, on_signal, SIGINT);
    uv_signal_init(&g.loop, &g.sigterm);
    uv_signal_start(&g.sigterm, on_signal, SIGTERM);
    uv_timer_init(&g.loop, &g.stall);
    uv_timer_start(&g.stall, on_stall, 100, 100);
    uv_run(&g.loop, UV_RUN_DEFAULT);
  }
  if (g.ice != nullptr) zubo_p2p_ice_destroy(g.ice);
  uv_walk(
      &g.loop,
      [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      },
      nullptr);
  uv_run(&g.loop, UV_RUN_DEFAULT);
  uv_loop_close(&g.loop);
  return rc;
}
