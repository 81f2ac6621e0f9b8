// 10,000 relayed 1000-byte echoes through coturn to turnutils_peer with our TURN
// socket (one at a time: send, wait for the echo), against turnutils_uclient -s
// relaying the same count and size through the same server in the same run;
// target: echoes_per_s >= 0.8 x uclient_per_s. uclient paces its sends (at least
// 1 ms apart), so its figure bounds the reference from above.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "p2p/src/turn/zubo_turn_socket.h"
#include "p2p/src/zubo_log.h"
#include "tests/support/coturn.h"
#include "tests/support/uv_udp_peer.h"

namespace {

constexpr int kEchoes = 10000;
constexpr size_t kSize = 1000;

// Shared with the callbacks through the socket's user data. state stays -1 until the first
// on_state report, and received counts every relayed datagram that arrives.
struct Owner {
  int state = -1;
  int received = 0;
};

// Returns echoes per second of wall time for the whole uclient run, allocation included; any
// nonzero exit status gives 0. For example, 10,000 echoes in 12.5 s gives 800.
double uclient_per_s(int server_port, int peer_port) {
  const std::string cmd = "turnutils_uclient -s -z 1 -c -u alice -w secret -p " + std::to_string(server_port) +
                          " -e 127.0.0.1 -r " + std::to_string(peer_port) + " -n " + std::to_string(kEchoes) +
                          " -l " + std::to_string(kSize) + " -m 1 127.0.0.1 >/dev/null 2>&1";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return kEchoes / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TurnRelayedEchoes(benchmark::State& state) {
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_ERROR);
  zubo_test::Coturn coturn(zubo_test::CoturnOptions{});
  const int peer_port = zubo_test::free_udp_port_pair();
  zubo_test::ChildProcess peer({"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(peer_port)});
  if (!coturn.wait_ready() || !zubo_test::stun_server_answers("127.0.0.1", peer_port)) {
    state.SkipWithError("coturn or turnutils_peer did not start");
    return;
  }
  uv_loop_t loop;
  uv_loop_init(&loop);
  Owner owner;
  turn_sock_cfg_t cfg;
  zubo_p2p_turn_sock_config_init(&cfg);
  cfg.loop = &loop;
  zubo_p2p_sockaddr_parse(&cfg.bind_addr, "127.0.0.1", 0);
  std::snprintf(cfg.server, sizeof cfg.server, "127.0.0.1");
  cfg.port = coturn.port();
  std::snprintf(cfg.username, sizeof cfg.username, "alice");
  std::snprintf(cfg.password, sizeof cfg.password, "secret");
  cfg.on_state = [](turn_sock_t* s, int st) { static_cast<Owner*>(zubo_p2p_turn_sock_get_user_data(s))->state = st; };
  cfg.on_rx_data = [](turn_sock_t* s, const uint8_t*, size_t, const p2p_sockaddr_t*) {
    ++static_cast<Owner*>(zubo_p2p_turn_sock_get_user_data(s))->received;
  };
  turn_sock_t* sock = nullptr;
  zubo_p2p_turn_sock_create(&cfg, &sock);
  zubo_p2p_turn_sock_set_user_data(sock, &owner);
  p2p_sockaddr_t peer_addr;
  zubo_p2p_sockaddr_parse(&peer_addr, "127.0.0.1", peer_port);
  // Only state 0 counts as an allocation; any other reported state skips the benchmark.
  if (!zubo_test::run_until(&loop, [&] { return owner.state >= 0; }, 10000) || owner.state != 0) {
    state.SkipWithError("no allocation");
  } else {
    zubo_p2p_turn_sock_create_permission(sock, 1, &peer_addr);
    // The predicate never holds, so this just turns the loop for the whole period, letting the
    // permission request go out before the first send.
    zubo_test::run_until(&loop, [] { return false; }, 100);
    const std::string payload(kSize, 'e');
    int lost = 0;
    double seconds = 0;
    for (auto _ : state) {
      owner.received = 0;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kEchoes; ++i) {
        // Each send waits for one more arrival than before, so a late echo of a send already given
        // up can satisfy a later send.
        const int want = owner.received + 1;
        zubo_p2p_turn_sock_send(sock, reinterpret_cast<const uint8_t*>(payload.data()), kSize, &peer_addr);
        const auto sent = std::chrono::steady_clock::now();
        // A lost echo is given up after 500 ms.
        while (owner.received < want && std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(500)) {
          // Non-blocking turns keep polling, so the 500 ms deadline is checked between them.
          uv_run(&loop, UV_RUN_NOWAIT);
        }
        // The bool adds 1 for each send whose echo did not come in time.
        lost += owner.received < want;
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // received holds only the last iteration's count, and seconds is averaged over the iterations.
    // With one iteration, 9,990 echoes in 8 s gives about 1249 per second.
    const double ours = owner.received / (seconds / static_cast<double>(state.iterations()));
    state.counters["echoes_per_s"] = ours;
    state.counters["lost"] = lost;
    // Measured after our loop, against the same coturn and peer, so the two runs do not overlap.
    state.counters["uclient_per_s"] = uclient_per_s(coturn.port(), peer_port);
    state.SetLabel("target: echoes_per_s >= 0.8 x uclient_per_s");
  }
  zubo_p2p_turn_sock_close(sock);
  // The loop is drained after the close because uv_loop_close fails while handles are still open.
  zubo_test::drain_loop(&loop);
  uv_loop_close(&loop);
}

// One iteration, because each iteration already sends 10,000 echoes.
BENCHMARK(BM_TurnRelayedEchoes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
