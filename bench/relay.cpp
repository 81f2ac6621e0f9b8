// Relay benchmarks.
// - Signed encode plus verify of a handshake unit against two raw HMAC-SHA256 of
//   the same bytes (the two the codec computes); target ratio <= 1.3.
// - 1420-byte datagrams between two library relay sessions through the relay
//   stand-in, against the stand-in carrying the same stream between two of its
//   own clients ("relay.py pair"); datagrams/s and one-way latency; target
//   rate ratio >= 0.9.
#include <benchmark/benchmark.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/latency.h"
#include "p2p/src/relay/zubo_relay_session.h"
#include "p2p/src/relay/zubo_tcp_session.h"
#include "p2p/src/relay/zubo_tlv.h"
#include "p2p/src/relay/zubo_udp_session.h"
#include "p2p/src/zubo_log.h"
#include "tests/p2p_relay/relay_peer.h"

namespace {

using zubo_bench::percentile;
using Clock = std::chrono::steady_clock;

// ---- codec ----

struct Keyed {
  // Session record zero-initialised, then given keys and begun; the benchmark borrows its HMAC
  // context, digest info and TLV key.
  relay_session_t rec{};
  std::vector<uint8_t> iv = std::vector<uint8_t>(16, 7);
  // A response-shaped JSON with a 64-character signature and 32-character random field, so the
  // unit's size is fixed.
  std::string json = std::string("{\"statuscode\":200,\"authorization\":\"signature=") + std::string(64, 'a') +
                     ",random=" + std::string(32, 'R') + "\"}";
  Keyed() {
    // Keys are set up before begin is called, in that order.
    relay_session_setup_keys(&rec, "bench-credential-0123456789");
    relay_session_begin(&rec, "bench-session", "bench-user", 0, "dev", "app");
  }
  ~Keyed() { relay_session_release(&rec); }
};

void BM_HandshakeSignVerify(benchmark::State& state) {
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_FATAL);
  Keyed k;
  relay_hs_msg_t msg{};
  msg.step = 1;
  std::memcpy(msg.iv, k.iv.data(), 16);
  msg.json = k.json.c_str();
  msg.json_len = k.json.size();
  uint8_t buf[2048] = {};
  size_t len = 0;
  // len receives the wrapped unit's byte count, which includes a trailing 32-byte tag that the
  // reference strips below.
  relay_session_wrap_handshake(&k.rec, &msg, buf, sizeof buf, &len);
  // The unit's fields, built once: the loop times signing and verifying only.
  root_tlv_t* unit = zubo_p2p_tlv_root_new(ZUBO_TLV_ROOT_HANDSHAKE, &k.rec.hmac, k.rec.md_info, k.rec.tlv_key,
                                           k.rec.tlv_key_len);
  // The decoder is given the same HMAC context, digest and key as the encoder, so verification can
  // succeed.
  root_tlv_t parsed{};
  parsed.hmac = &k.rec.hmac;
  parsed.md_info = k.rec.md_info;
  parsed.key = k.rec.tlv_key;
  parsed.key_len = k.rec.tlv_key_len;
  zubo_p2p_tlv_decode(&parsed, buf, len);
  for (int i = 0; i < parsed.attr_count; ++i) {
    const tlv_attr_t& a = parsed.attrs[i];
    // Each decoded attribute is copied as raw bytes into the fresh unit, rebuilding the same
    // fields without re-wrapping.
    zubo_p2p_tlv_add_attr(unit, a.type, a.length, a.value, ZUBO_TLV_KIND_BYTES);
  }
  std::vector<uint8_t> out(2048);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    size_t off = 0;
    // The length is reset before each encode, so every iteration starts from the same empty state.
    unit->length = 0;
    zubo_p2p_tlv_encode_signed(unit, out.data(), out.size(), &off);
    // Verification covers exactly the off bytes just encoded.
    benchmark::DoNotOptimize(zubo_p2p_tlv_decode_verify(&parsed, out.data(), off));
  }
  // t0 precedes the loop, so the framework's loop overhead is spread into the per-iteration
  // nanoseconds.
  const double ours = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                      static_cast<double>(state.iterations());
  // Reference: the two HMACs over the signed bytes, straight through mbed TLS.
  const size_t signed_len = len - 32;
  uint8_t mac[32];
  const int rounds = 200000;
  const auto r0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    for (int j = 0; j < 2; ++j) {
      // A 16-byte key from tlv_key is restarted for each HMAC, as the two computations are
      // independent.
      mbedtls_md_hmac_starts(&k.rec.hmac, k.rec.tlv_key, 16);
      mbedtls_md_hmac_update(&k.rec.hmac, buf, signed_len);
      mbedtls_md_hmac_finish(&k.rec.hmac, mac);
      benchmark::DoNotOptimize(mac);
    }
  }
  // Nanoseconds per round, that is, per pair of HMACs.
  const double ref = std::chrono::duration<double, std::nano>(Clock::now() - r0).count() / rounds;
  zubo_p2p_tlv_free(unit);
  state.counters["unit_bytes"] = static_cast<double>(len);
  state.counters["ours_ns"] = ours;
  state.counters["raw_hmac_ns"] = ref;
  // For example, 1300 ns against 1000 ns gives 1.3, right at the target.
  state.counters["ratio"] = ours / ref;
  state.SetLabel("target ratio <= 1.3");
}

BENCHMARK(BM_HandshakeSignVerify);

// ---- stream through the stand-in ----

constexpr int kCount = 5000;
constexpr int kSize = 1420;
// At most 64 datagrams may be sent and not yet received.
constexpr int kWindow = 64;

struct Side {
  std::vector<double> lat_us;
  int state = 0;
};

template <bool Tcp>
void on_state(void* s, int st) {
  // The compile-time Tcp flag picks which session type's user data holds this end's Side.
  auto* side = static_cast<Side*>(Tcp ? zubo_p2p_tcp_session_get_user_data(static_cast<tcp_session_t*>(s))
                                      : zubo_p2p_udp_session_get_user_data(static_cast<udp_session_t*>(s)));
  side->state = st;
}

template <bool Tcp>
void on_data(void* s, const uint8_t* data, size_t len) {
  auto* side = static_cast<Side*>(Tcp ? zubo_p2p_tcp_session_get_user_data(static_cast<tcp_session_t*>(s))
                                      : zubo_p2p_udp_session_get_user_data(static_cast<udp_session_t*>(s)));
  // Anything shorter than 24 bytes cannot carry the send time at bytes 16 to 23, so it is ignored.
  if (len < 24) return;
  int64_t sent = 0;
  // memcpy reads the timestamp without assuming alignment.
  std::memcpy(&sent, data + 16, sizeof sent);
  // Both ends run in this process on the same steady clock, so the difference is one-way latency;
  // 1,000,000 ns sent and 1,250,000 ns now gives 250 µs.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  side->lat_us.push_back(static_cast<double>(now - sent) / 1000.0);
}

template <bool Tcp>
void* open_session(uv_loop_t* loop, const std::string& token, int callee, Side* side) {
  relay_cfg_t cfg{};
  cfg.loop = loop;
  cfg.state_cb = on_state<Tcp>;
  cfg.data_cb = on_data<Tcp>;
  cfg.callee = callee;
  // callee 1 names itself bench-a and its peer bench-b, callee 0 the reverse, so the two sessions
  // name each other.
  std::snprintf(cfg.local_id, sizeof cfg.local_id, "%s", callee ? "bench-a" : "bench-b");
  std::snprintf(cfg.remote_id, sizeof cfg.remote_id, "%s", callee ? "bench-b" : "bench-a");
  std::snprintf(cfg.token, sizeof cfg.token, "%s", token.c_str());
  if (Tcp) {
    tcp_session_t* s = nullptr;
    if (zubo_p2p_tcp_session_create(&cfg, &s) != 0) return nullptr;
    zubo_p2p_tcp_session_set_user_data(s, side);
    return s;
  }
  udp_session_t* s = nullptr;
  if (zubo_p2p_udp_session_create(&cfg, &s) != 0) return nullptr;
  zubo_p2p_udp_session_set_user_data(s, side);
  return s;
}

template <bool Tcp>
void BM_RelayStream(benchmark::State& state) {
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_ERROR);
  const std::string word = Tcp ? "tcp" : "udp";
  const std::string token_for_file =
      "{\"urls\":[],\"domain\":\"d\",\"sessionId\":\"bench\",\"username\":\"bench-user\",\"credential\":\"bench-cred\"}";
  char dir[] = "/tmp/relay_benchXXXXXX";
  // mkdtemp replaces the XXXXXX with a unique suffix.
  if (mkdtemp(dir) == nullptr) return state.SkipWithError("no temp dir");
  const std::string file = std::string(dir) + "/token.json";
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs(token_for_file.c_str(), f);
    std::fclose(f);
  }
  relay_test::RelayServer srv(file, {}, Tcp, !Tcp);
  const int port = Tcp ? srv.tcp_port() : srv.udp_port();
  if (port == 0) return state.SkipWithError("relay stand-in did not start");
  const std::string hostport = "127.0.0.1:" + std::to_string(port);
  const std::string token = "{\"urls\":[\"" + word + "4:" + hostport +
                            "\"],\"domain\":\"d\",\"sessionId\":\"bench\",\"username\":\"bench-user\","
                            "\"credential\":\"bench-cred\"}";
  double rate = 0, p50 = 0, p99 = 0;
  for (auto _ : state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    Side a, b;
    // a is the callee and sender, and b the caller whose received latencies are measured.
    void* sa = open_session<Tcp>(&loop, token, 1, &a);
    void* sb = open_session<Tcp>(&loop, token, 0, &b);
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while ((a.state != 1 || b.state != 1) && Clock::now() < deadline) uv_run(&loop, UV_RUN_ONCE);
    // KCP-shaped: conversation 1, command 81, send time at offset 16.
    std::string dgram(kSize, '\x5a');
    // The first 16 bytes are zeroed before the header bytes and the timestamp are written.
    std::fill(dgram.begin(), dgram.begin() + 16, '\0');
    dgram[0] = 1;
    dgram[4] = 81;
    int sent = 0;
    const auto t0 = Clock::now();
    // Runs until b has every datagram or 45 s have passed since the sessions opened (15 s deadline
    // plus 30).
    while (static_cast<int>(b.lat_us.size()) < kCount && Clock::now() < deadline + std::chrono::seconds(30)) {
      // Window: with 100 sent and 40 received, 60 are in flight, so 4 more may go before the loop
      // runs again.
      while (sent < kCount && sent - static_cast<int>(b.lat_us.size()) < kWindow) {
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        std::memcpy(dgram.data() + 16, &now, sizeof now);
        const auto* p = reinterpret_cast<const uint8_t*>(dgram.data());
        if (Tcp) {
          zubo_p2p_tcp_session_send(static_cast<tcp_session_t*>(sa), p, dgram.size());
        } else {
          zubo_p2p_udp_session_send(static_cast<udp_session_t*>(sa), p, dgram.size());
        }
        ++sent;
      }
      // One loop pass delivers data to b, which shrinks the window for the next batch.
      uv_run(&loop, UV_RUN_ONCE);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The rate counts received datagrams, so a run cut off by the deadline reports a partial
    // count.
    rate = static_cast<double>(b.lat_us.size()) / secs;
    p50 = percentile(b.lat_us, 0.5);
    p99 = percentile(b.lat_us, 0.99);
    if (Tcp) {
      zubo_p2p_tcp_session_destroy(static_cast<tcp_session_t*>(sa));
      zubo_p2p_tcp_session_destroy(static_cast<tcp_session_t*>(sb));
    } else {
      zubo_p2p_udp_session_destroy(static_cast<udp_session_t*>(sa));
      zubo_p2p_udp_session_destroy(static_cast<udp_session_t*>(sb));
    }
    while (uv_loop_alive(&loop)) uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
  }
  // The stand-in's own two clients carry the same stream through the same server.
  relay_test::RelayProcess pair({"pair", "--token", file, "--" + word, hostport, "--count", std::to_string(kCount),
                                 "--size", std::to_string(kSize), "--window", std::to_string(kWindow)});
  std::istringstream line(pair.wait_line("pair ", 60000));
  std::string tag;
  double n = 0, ref_rate = 0, ref_p50 = 0, ref_p99 = 0;
  // The line is read as tag, count, rate, p50 and p99; any field missing stays 0.
  line >> tag >> n >> ref_rate >> ref_p50 >> ref_p99;
  state.counters["dgram_per_s"] = rate;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["ref_dgram_per_s"] = ref_rate;
  state.counters["ref_p50_us"] = ref_p50;
  state.counters["ref_p99_us"] = ref_p99;
  // Guarded so a missing reference reports 0 instead of dividing by zero.
  state.counters["ratio"] = ref_rate > 0 ? rate / ref_rate : 0;
  state.SetLabel("target ratio >= 0.9");
}

// Each transport instance gets a readable name and runs once.
BENCHMARK(BM_RelayStream<true>)->Name("BM_RelayStream/tcp")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayStream<false>)->Name("BM_RelayStream/udp")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
