// stunprobe: the STUN binding socket, the TURN socket or the NAT detector once, on
// a libuv loop of its own. Prints one result line; exit status 0 on success.
//   stunprobe binding SERVER PORT [BIND_IP]          -> "mapped IP:PORT"
//   stunprobe turn SERVER PORT USER PASS PEER_IP PEER_PORT [TEXT]
//                                                     -> "relayed IP:PORT" then "echo TEXT"
//   stunprobe nat SERVER1 SERVER2 PORT [4|6]          -> "nat type N"
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/src/nat/zubo_nat_detector.h"
#include "p2p/src/stun/zubo_stun_socket.h"
#include "p2p/src/turn/zubo_turn_socket.h"
#include "p2p/src/zubo_log.h"

namespace {

// Printed by main when fewer than four arguments are given, and again when a command returns 2
// without any callback having finished the run, as turn does with fewer than eight arguments.
constexpr const char* kUsage =
    "usage: stunprobe binding SERVER PORT [BIND_IP]\n"
    "       stunprobe turn SERVER PORT USER PASS PEER_IP PEER_PORT [TEXT]\n"
    "       stunprobe nat SERVER1 SERVER2 PORT [4|6]\n";

// One loop serves all three commands; the callbacks are captureless lambdas, so they reach the
// loop and results only through these globals.
uv_loop_t g_loop;
// Stays 2 unless finish is called, so a loop that stops with no result makes the command return 2.
int g_exit = 2;
bool g_done = false;
std::string g_text = "stunprobe";
// Kept global so the TURN state callback can create the permission and send to it without a
// capture.
p2p_sockaddr_t g_peer;

std::string text_of(const p2p_sockaddr_t& a) {
  char buf[64];
  return zubo_p2p_sockaddr_print(&a, buf, sizeof buf, 3);
}

// Stopping the loop makes the uv_run call in the running command return, so each command prints
// exactly one result before closing its socket.
void finish(int code) {
  g_exit = code;
  g_done = true;
  uv_stop(&g_loop);
}

// Parses the address with port 0, used only as the local bind address.
p2p_sockaddr_t any_addr(const char* ip) {
  p2p_sockaddr_t a{};
  zubo_p2p_sockaddr_parse(&a, ip, 0);
  return a;
}

// snprintf truncates to size - 1 bytes and still ends the buffer with a NUL, so long arguments
// cannot overrun the fixed config arrays.
void copy(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src); }

int binding(int argc, char** argv) {
  stun_sock_cfg_t cfg;
  zubo_p2p_stun_sock_config_init(&cfg);
  cfg.loop = &g_loop;
  copy(cfg.server, sizeof cfg.server, argv[2]);
  cfg.port = std::atoi(argv[3]);
  // Without BIND_IP the socket binds the IPv4 any address.
  cfg.bind_addr = any_addr(argc > 4 ? argv[4] : "0.0.0.0");
  // A nonzero status ends the run with 1; otherwise the mapped address is read back and printed,
  // and the run ends with 0.
  cfg.on_status = [](stun_sock_t* s, int status) {
    if (status != 0) {
      std::printf("binding failed %d\n", status);
      finish(1);
      return;
    }
    p2p_sockaddr_t mapped, local;
    zubo_p2p_stun_sock_get_mapped_addr(s, &mapped, &local);
    std::printf("mapped %s\n", text_of(mapped).c_str());
    finish(0);
  };
  stun_sock_t* sock = nullptr;
  // A failed create returns 1 at once, without running the loop.
  if (zubo_p2p_stun_sock_create(&cfg, &sock) != 0) return 1;
  uv_run(&g_loop, UV_RUN_DEFAULT);
  zubo_p2p_stun_sock_close(sock);
  return g_exit;
}

int turn(int argc, char** argv) {
  // Returns 2 so main prints the usage text, since g_done is still false.
  if (argc < 8) return 2;
  turn_sock_cfg_t cfg;
  zubo_p2p_turn_sock_config_init(&cfg);
  cfg.loop = &g_loop;
  copy(cfg.server, sizeof cfg.server, argv[2]);
  cfg.port = std::atoi(argv[3]);
  copy(cfg.username, sizeof cfg.username, argv[4]);
  copy(cfg.password, sizeof cfg.password, argv[5]);
  zubo_p2p_sockaddr_parse(&g_peer, argv[6], std::atoi(argv[7]));
  if (argc > 8) g_text = argv[8];
  cfg.bind_addr = any_addr("0.0.0.0");
  // After allocation succeeds it prints the relayed address, opens a permission for the peer, then
  // sends the text through the relay; the run ends only when data comes back through on_rx_data.
  cfg.on_state = [](turn_sock_t* s, int status) {
    if (status != 0) {
      std::printf("turn failed %d\n", status);
      finish(1);
      return;
    }
    p2p_sockaddr_t relayed;
    zubo_p2p_turn_sock_get_relayed_addr(s, &relayed);
    std::printf("relayed %s\n", text_of(relayed).c_str());
    zubo_p2p_turn_sock_create_permission(s, 1, &g_peer);
    zubo_p2p_turn_sock_send(s, reinterpret_cast<const uint8_t*>(g_text.data()), g_text.size(), &g_peer);
  };
  cfg.on_rx_data = [](turn_sock_t*, const uint8_t* d, size_t n, const p2p_sockaddr_t*) {
    // The data is not NUL-terminated, so %.*s prints exactly n bytes.
    std::printf("echo %.*s\n", static_cast<int>(n), reinterpret_cast<const char*>(d));
    finish(0);
  };
  turn_sock_t* sock = nullptr;
  if (zubo_p2p_turn_sock_create(&cfg, &sock) != 0) return 1;
  uv_run(&g_loop, UV_RUN_DEFAULT);
  zubo_p2p_turn_sock_close(sock);
  return g_exit;
}

int nat(int argc, char** argv) {
  nat_detector_cfg_t cfg{};
  cfg.loop = &g_loop;
  copy(cfg.server1, sizeof cfg.server1, argv[2]);
  copy(cfg.server2, sizeof cfg.server2, argv[3]);
  // Both servers are queried on the same PORT argument.
  cfg.port1 = cfg.port2 = std::atoi(argv[4]);
  // Only an argument of exactly "6" selects the IPv6 any address; anything else, or no argument,
  // binds IPv4.
  cfg.local_addr = any_addr(argc > 5 && std::strcmp(argv[5], "6") == 0 ? "::" : "0.0.0.0");
  cfg.on_result = [](nat_detector_t*, int, int type) {
    std::printf("nat type %d\n", type);
    // Only a type above 0 counts as success.
    finish(type > 0 ? 0 : 1);
  };
  nat_detector_t* det = nullptr;
  if (zubo_p2p_nat_detector_create(&cfg, &det) != 0) return 1;
  uv_run(&g_loop, UV_RUN_DEFAULT);
  zubo_p2p_nat_detector_destroy(det);
  return g_exit;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Line buffering flushes each result line as it is printed, even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Setting STUNPROBE_DEBUG to any value turns on debug logging.
  zubo_p2p_log_set_level(std::getenv("STUNPROBE_DEBUG") != nullptr ? ZUBO_P2P_LOG_DEBUG : ZUBO_P2P_LOG_ERROR);
  uv_loop_init(&g_loop);
  const std::string cmd = argv[1];
  int rc = 2;
  if (cmd == "binding") {
    rc = binding(argc, argv);
  } else if (cmd == "turn") {
    rc = turn(argc, argv);
  } else if (cmd == "nat" && argc >= 5) {
    rc = nat(argc, argv);
  }
  if (rc == 2 && !g_done) std::fputs(kUsage, stderr);
  // Let every close finish and free its handle.
  uv_walk(
      &g_loop,
      [](uv_handle_t* h, void*) {
        // Closes every handle the command left open; the uv_run that follows runs their close
        // callbacks so uv_loop_close can succeed.
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      },
      nullptr);
  uv_run(&g_loop, UV_RUN_DEFAULT);
  uv_loop_close(&g_loop);
  return rc;
}
