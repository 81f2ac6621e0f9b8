// One ICE connectivity check (Binding request with PRIORITY, ICE-CONTROLLING,
// USE-CANDIDATE, USERNAME, MESSAGE-INTEGRITY and FINGERPRINT) encoded, decoded and
// verified, against mbed TLS HMAC-SHA1 plus zlib crc32 over its bytes in the same
// run; target: within 3x of the reference.
#include <benchmark/benchmark.h>
#include <mbedtls/md.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

#include "p2p/src/stun/zubo_stun_auth.h"
#include "p2p/src/stun/zubo_stun_message.h"

namespace {

const char kKey[] = "VOkJxbRl1RmTxUk/WvJxBt";
const char kUser[] = "evtj:h6vY";

// Encodes the check into buf; its length.
unsigned encode_check(uint8_t* buf, unsigned cap) {
  // A fixed transaction id and fixed attributes make every encode produce the same bytes, so the
  // reference hashes exactly what is verified.
  uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  stun_msg_t* m = nullptr;
  zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_BINDING_REQUEST, ZUBO_P2P_STUN_MAGIC, id, &m);
  zubo_p2p_str_t user{const_cast<char*>(kUser), sizeof kUser - 1};
  const uint64_t tie = 0x932ff9b151263b36ull;
  zubo_p2p_stun_msg_add_uint_attr(m, ZUBO_P2P_STUN_ATTR_PRIORITY, 0x6e0001ff);
  zubo_p2p_stun_msg_add_uint64_attr(m, ZUBO_P2P_STUN_ATTR_ICE_CONTROLLING, &tie);
  zubo_p2p_stun_msg_add_empty_attr(m, ZUBO_P2P_STUN_ATTR_USE_CANDIDATE);
  zubo_p2p_stun_msg_add_string_attr(m, ZUBO_P2P_STUN_ATTR_USERNAME, &user);
  zubo_p2p_stun_msg_add_msgint_attr(m);
  zubo_p2p_stun_msg_add_uint_attr(m, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0);
  zubo_p2p_str_t key{const_cast<char*>(kKey), sizeof kKey - 1};
  // Goes in as the buffer's capacity and comes back as the encoded length; the calls' return codes
  // are not checked.
  unsigned len = cap;
  zubo_p2p_stun_msg_encode(m, buf, &len, 0, &key);
  zubo_p2p_stun_msg_free(m);
  return len;
}

// Nanoseconds of one reference pass (HMAC-SHA1 and crc32 over the check's bytes).
double reference_ns(const uint8_t* pkt, unsigned len) {
  // Computed only once per process, because the benchmark function runs several times while its
  // iteration count is settled, and later runs reuse the first figure.
  static double cached = 0;
  if (cached > 0) return cached;
  const mbedtls_md_info_t* sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  constexpr int kRounds = 200000;
  uint8_t mac[20];
  uLong crc = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // len - 32 leaves out MESSAGE-INTEGRITY (4 + 20 bytes) and FINGERPRINT (4 + 4 bytes), the
    // bytes that the HMAC covers in STUN. len - 8 is what crc32 covers, everything before
    // FINGERPRINT.
    mbedtls_md_hmac(sha1, reinterpret_cast<const uint8_t*>(kKey), sizeof kKey - 1, pkt, len - 32, mac);
    // XOR-folding every crc keeps the compiler from dropping the loop.
    crc ^= crc32(0, pkt, len - 8);
    benchmark::DoNotOptimize(mac);
  }
  benchmark::DoNotOptimize(crc);
  cached = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
  return cached;
}

void BM_IceCheckEncodeDecodeVerify(benchmark::State& state) {
  uint8_t buf[1500];
  const unsigned len = encode_check(buf, sizeof buf);
  zubo_p2p_str_t user{const_cast<char*>(kUser), sizeof kUser - 1};
  int failures = 0;
  for (auto _ : state) {
    const unsigned out = encode_check(buf, sizeof buf);
    stun_msg_t* d = nullptr;
    // Each iteration decodes and authenticates the freshly encoded check. Any failure is counted,
    // and a nonzero total skips the result after the loop.
    failures += zubo_p2p_stun_msg_decode(buf, out, 3, &d, nullptr, nullptr) != 0;
    failures += zubo_p2p_stun_authenticate_request(buf, out, d, &user, reinterpret_cast<const uint8_t*>(kKey),
                                                   sizeof kKey - 1) != 0;
    zubo_p2p_stun_msg_free(d);
  }
  if (failures != 0) state.SkipWithError("a check did not verify");
  const double ref = reference_ns(buf, len);
  // Iterations as a rate, inverted, give the time per check; this is the figure the label compares
  // with three times reference_ns.
  state.counters["ns_per_check"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::OneK::kIs1000);
  state.counters["reference_ns"] = ref;
  state.SetLabel("target: ns_per_check <= 3 x reference_ns (mbed TLS HMAC-SHA1 + zlib crc32)");
}

BENCHMARK(BM_IceCheckEncodeDecodeVerify);

}  // namespace
