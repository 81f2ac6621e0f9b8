// P2P library base: caller-to-worker hand-off against a bare uv_async_send round
// trip (target <= 2x), the message queue against a mutex/condition/deque queue
// (target >= 0.8x), charged buffers against glibc malloc/free of 1600 bytes (target
// >= 1x) and DTLS identity generation against the bare mbed TLS steps it is made of
// (target <= 1.3x; the key generation alone is shown beside it).
#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_mbuf.h"
#include "p2p/src/zubo_misc_cert.h"
#include "p2p/src/zubo_misc_queue.h"
#include "p2p/src/zubo_rtc_ctx.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed steady-clock time as fractional microseconds. It serves both as a latency sample and,
// divided by 1e6, as the seconds behind a rate.
double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

struct Percentiles {
  double p50, p99;
};

Percentiles percentiles(const std::vector<double>& v) {
  return {zubo_bench::percentile(v, 0.5), zubo_bench::percentile(v, 0.99)};
}

// Both the library hand-off and the uv_async reference take this many samples, so their
// percentiles compare like for like.
constexpr int kHandOffRounds = 2000;

// Round trips of uv_async_send to a loop thread whose callback signals back.
std::vector<double> uv_async_round_trips() {
  // State shared by the caller and the loop thread: done counts callbacks under mutex, and stop
  // tells the callback to close the handle.
  struct Ref {
    uv_loop_t loop;
    uv_async_t async;
    std::mutex mutex;
    std::condition_variable cond;
    int done = 0;
    bool stop = false;
  } ref;
  uv_loop_init(&ref.loop);
  ref.async.data = &ref;
  // The callback runs on the loop thread. It raises done under the lock, so the waiter's predicate
  // sees it. Closing the handle once stop is set leaves the loop with nothing active, so uv_run
  // returns and the join can finish.
  uv_async_init(&ref.loop, &ref.async, [](uv_async_t* a) {
    auto* r = static_cast<Ref*>(a->data);
    std::lock_guard lock(r->mutex);
    ++r->done;
    r->cond.notify_all();
    if (r->stop) uv_close(reinterpret_cast<uv_handle_t*>(a), nullptr);
  });
  std::thread loop([&] { uv_run(&ref.loop, UV_RUN_DEFAULT); });
  std::vector<double> us;
  for (int i = 0; i < kHandOffRounds; ++i) {
    const auto t0 = Clock::now();
    uv_async_send(&ref.async);
    std::unique_lock lock(ref.mutex);
    // The next send waits for this callback, so sends are never coalesced and done reaches i + 1
    // exactly once per round; the predicate also absorbs spurious wakeups.
    ref.cond.wait(lock, [&] { return ref.done == i + 1; });
    // The sample spans the send, the wakeup and the reacquired lock: the whole round trip.
    us.push_back(us_since(t0));
  }
  {
    std::lock_guard lock(ref.mutex);
    // Set under the mutex so the callback, which reads it under the same lock, sees it.
    ref.stop = true;
  }
  // One last send runs the callback that sees stop and closes the handle; its increment of done
  // has no waiter.
  uv_async_send(&ref.async);
  loop.join();
  uv_loop_close(&ref.loop);
  return us;
}

void BM_HandOff(benchmark::State& state) {
  zubo_p2p_log_set_quiet(1);
  rtc_options_t opt{};
  zubo_p2p_rtc_init(&opt);
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_ERROR);
  rtc_ctx_t* ctx = ctx_get_instance();
  // sizeof counts the terminating NUL, hence the minus one when posting.
  static const char kCmd[] = R"({"cmd":"listen_break","args":{}})";
  std::vector<double> ours;
  for (auto _ : state) {
    ours.clear();
    for (int i = 0; i < kHandOffRounds; ++i) {
      const auto t0 = Clock::now();
      ctx_post_control(ctx, kCmd, sizeof(kCmd) - 1);
      std::unique_lock lock(ctx->accept_mutex);
      // An entry appearing in accept_list is taken as the sign that the posted command has run;
      // the predicate covers wakeups that arrive before it.
      ctx->accept_cond.wait(lock, [&] { return !ctx->accept_list.empty(); });
      // Clearing the list is what makes the next round wait; left full, the predicate would pass
      // at once and the sample would be near zero.
      ctx->accept_list.clear();
      ours.push_back(us_since(t0));
    }
  }
  zubo_p2p_rtc_deinit();
  const Percentiles o = percentiles(ours);
  const Percentiles r = percentiles(uv_async_round_trips());
  state.counters["p50_us"] = o.p50;
  state.counters["p99_us"] = o.p99;
  state.counters["uv_p50_us"] = r.p50;
  state.counters["uv_p99_us"] = r.p99;
  // For example, ours at 30 µs against uv at 15 µs gives 2.0, exactly the target.
  state.counters["ratio_p50"] = o.p50 / r.p50;
  state.counters["ratio_p99"] = o.p99 / r.p99;
  state.SetLabel("post to run vs uv_async_send round trip; target ratio <= 2");
}

// 100000 messages of 1024 bytes push about 100 MB through each queue per run.
constexpr int kQueueMessages = 100000;
constexpr int kMessageBytes = 1024;

// Messages per second of one producer and one consumer through our queue.
double our_queue_rate() {
  zubo_p2p_msg_queue_t* q = zubo_p2p_msg_queue_create();
  std::vector<char> msg(kMessageBytes, 'm');
  // The clock starts before the producer thread is created, so thread start-up is inside the rate.
  const auto t0 = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kQueueMessages; ++i) zubo_p2p_msg_queue_put(q, 0, msg.data(), kMessageBytes);
  });
  std::vector<char> buf(kMessageBytes);
  for (int i = 0; i < kQueueMessages; ++i) {
    // len is reset to the buffer's full size on every get rather than carried over from the
    // previous call.
    int len = kMessageBytes;
    zubo_p2p_msg_queue_get(q, nullptr, buf.data(), &len);
  }
  producer.join();
  const double secs = us_since(t0) / 1e6;
  zubo_p2p_msg_queue_destroy(q);
  // For example, 100000 messages in 0.25 s gives 400000 msgs/s.
  return kQueueMessages / secs;
}

double reference_queue_rate() {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<std::vector<char>> queue;
  std::vector<char> msg(kMessageBytes, 'm');
  const auto t0 = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kQueueMessages; ++i) {
      // The copy, one allocation per message, is made before taking the lock, so only the push is
      // serialised.
      std::vector<char> copy(msg);
      std::lock_guard lock(mutex);
      queue.push_back(std::move(copy));
      cond.notify_one();
    }
  });
  std::vector<char> buf(kMessageBytes);
  for (int i = 0; i < kQueueMessages; ++i) {
    std::unique_lock lock(mutex);
    cond.wait(lock, [&] { return !queue.empty(); });
    memcpy(buf.data(), queue.front().data(), kMessageBytes);
    queue.pop_front();
    cond.notify_one();
  }
  producer.join();
  return kQueueMessages / (us_since(t0) / 1e6);
}

// The machine is shared: both sides run alternately and each keeps its best round.
constexpr int kAlternations = 5;

void BM_Queue(benchmark::State& state) {
  // Rates start at zero, so std::max keeps the best round of each side.
  double ours = 0;
  double ref = 0;
  for (auto _ : state) {
    for (int i = 0; i < kAlternations; ++i) {
      ours = std::max(ours, our_queue_rate());
      ref = std::max(ref, reference_queue_rate());
    }
  }
  state.counters["msgs_per_s"] = ours;
  state.counters["ref_msgs_per_s"] = ref;
  // For example, 360000 against 400000 msgs/s gives 0.9, which passes the 0.8 target.
  state.counters["ratio"] = ours / ref;
  state.SetLabel("1 KB messages, 2 threads, vs mutex/condvar/deque; target ratio >= 0.8");
}

// 1 << 20 is 1048576 alloc/free pairs per timed round.
constexpr int kAllocRounds = 1 << 20;

void BM_ChargedBuffer(benchmark::State& state) {
  zubo_p2p_block_allocator_t* a = zubo_p2p_block_allocator_create(ZUBO_P2P_MBUF_BLOCK_UNIT, 100);
  zubo_p2p_mbuf_queue* q = zubo_p2p_mbuf_queue_create(819200, a);
  // Costs start high so std::min keeps each side's fastest round.
  double ours = 1e9;
  double ref = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < kAlternations; ++round) {
      auto t0 = Clock::now();
      for (int i = 0; i < kAllocRounds; ++i) {
        zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(q, 1400, 92);
        // DoNotOptimize keeps the allocation and free from being removed as dead code.
        benchmark::DoNotOptimize(b);
        zubo_p2p_mbuf_free(b);
      }
      // Microseconds times 1000 divided by the rounds gives ns per pair; 52428.8 µs over 1048576
      // pairs is 50 ns.
      ours = std::min(ours, us_since(t0) * 1000 / kAllocRounds);
      t0 = Clock::now();
      for (int i = 0; i < kAllocRounds; ++i) {
        void* p = malloc(1600);
        benchmark::DoNotOptimize(p);
        free(p);
      }
      ref = std::min(ref, us_since(t0) * 1000 / kAllocRounds);
    }
  }
  zubo_p2p_mbuf_queue_destroy(q);
  zubo_p2p_block_allocator_destroy(a);
  state.counters["mbuf_ns"] = ours;
  state.counters["malloc_ns"] = ref;
  // Above 1 means the charged buffer beats malloc/free; 60 ns against 50 ns gives 0.83.
  state.counters["speedup"] = ref / ours;
  state.SetLabel("alloc+free vs glibc malloc/free of 1600 bytes; target speedup >= 1");
}

// The bare mbed TLS steps of one identity: seeded generator, P-256 key, its PEM,
// the self-signed certificate's PEM. keygen_only stops after the key.
double bare_identity_us(bool keygen_only) {
  // The clock starts before any context exists, so init, seeding and freeing are all timed.
  const auto t0 = Clock::now();
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context pk;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&pk);
  mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &drbg);
  // Static, so the 8 KB buffers persist between calls and are simply overwritten by each one.
  static unsigned char pem[8192];
  mbedtls_pk_write_key_pem(&pk, pem, sizeof(pem));
  if (!keygen_only) {
    mbedtls_x509write_cert crt;
    mbedtls_mpi serial;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi_init(&serial);
    mbedtls_mpi_read_string(&serial, 10, "1234567890123456789");
    mbedtls_x509write_crt_set_subject_key(&crt, &pk);
    mbedtls_x509write_crt_set_issuer_key(&crt, &pk);
    mbedtls_x509write_crt_set_subject_name(&crt, "CN=Cert,O=WebRTC,C=US");
    mbedtls_x509write_crt_set_issuer_name(&crt, "CN=Cert,O=WebRTC,C=US");
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_serial(&crt, &serial);
    mbedtls_x509write_crt_set_validity(&crt, "20180101000000", "20351231235959");
    static unsigned char cert[8192];
    // Signing draws its randomness from the same seeded generator as the key.
    mbedtls_x509write_crt_pem(&crt, cert, sizeof(cert), mbedtls_ctr_drbg_random, &drbg);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
  }
  // Freed in reverse order of init.
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return us_since(t0);
}

void BM_Identity(benchmark::State& state) {
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_ERROR);
  constexpr int kRounds = 30;
  double ours = 0, bare = 0, keygen = 0;
  for (auto _ : state) {
    ours = bare = keygen = 0;
    rtc_dtls_identity_t id;
    // Each round times the library call, the full bare sequence and the key-only sequence back to
    // back, so slow phases of a shared machine fall on all three.
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = Clock::now();
      zubo_p2p_misc_gen_dtls_identity(&id);
      ours += us_since(t0);
      bare += bare_identity_us(false);
      keygen += bare_identity_us(true);
    }
  }
  state.counters["identity_us"] = ours / kRounds;
  state.counters["bare_us"] = bare / kRounds;
  state.counters["keygen_us"] = keygen / kRounds;
  // Both sums cover the same 30 rounds, so dividing the sums equals dividing the means; 3000
  // against 2500 µs gives 1.2.
  state.counters["ratio"] = ours / bare;
  state.counters["ratio_keygen"] = ours / keygen;
  state.SetLabel("vs the bare mbed TLS key+certificate steps; target ratio <= 1.3");
}

// Each body runs once; its inner loops supply the samples, and the counters are set after them.
BENCHMARK(BM_HandOff)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queue)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChargedBuffer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Identity)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
