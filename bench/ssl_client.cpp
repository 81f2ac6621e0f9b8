// Our SSL client against one `openssl s_server` (RSA certificate, loopback):
// - full handshakes per second beside `openssl s_time -new` and the libmbedtls
//   reference client against the same server, secp256r1 pinned and with each
//   client's default curve order; target: within 15% of the reference;
// - bulk receive throughput of 0xC027 and 0xC013 beside the AES-128-CBC + HMAC
//   cost of libmbedcrypto for the same records, per CPU second; target: >= 80%
//   of that floor. The libmbedtls reference receives the same file for scale.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ssl/ssl_bench.h"
#include "mbedtls/aes.h"
#include "mbedtls/md.h"

using namespace ssltest;
using namespace sslbench;

namespace {

// The wrapper's offer: ECDHE-RSA first, so the RSA certificate picks 0xC013.
const std::vector<int> kOffer = {0xC013, 0xC027, 0xC009};
const mbedtls_ecp_group_id kP256Only[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_NONE};
constexpr size_t kBulkBytes = 32 << 20;
constexpr size_t kRecord = 16384;

// One s_server for every case: it serves handshakes and, with -WWW, the bulk file.
struct Peer {
  TempDir dir;
  TestPki pki{dir};
  OpenSslServer server{dir, {"-cert", pki.rsa_crt, "-key", pki.rsa_key, "-WWW"}};
  Peer() { std::ofstream(dir.file("bulk.bin"), std::ios::binary) << std::string(kBulkBytes, 'b'); }
};

Peer &peer() {
  static Peer instance;
  return instance;
}

// Every mbedtls-style peer sends each handshake record on its own: without
// TCP_NODELAY, Nagle's algorithm and the peer's delayed ACK add ~40 ms to each
// handshake, for ours and for the reference alike.
int tcp_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  set_nodelay(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Our client: one context, reset for each connection.
class HandshakeClient {
 public:
  HandshakeClient(const std::string &ca_file, bool p256)
      : suites_(kOffer), client_(MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, ca_file, "", "") {
    suites_.push_back(0);
    mbedtls_ssl_conf_authmode(&client_.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ciphersuites(&client_.conf, suites_.data());
    if (p256) mbedtls_ssl_conf_curves(&client_.conf, kP256Only);
  }

  // TCP connect, full handshake, close_notify; 0 or an error.
  int once(int port) {
    if (!client_.ok) return -1;
    int fd = tcp_connect(port);
    if (fd < 0) return -1;
    mbedtls_ssl_context *ssl = &client_.ssl;
    int ret = client_.reset();
    if (ret == 0) ret = mbedtls_ssl_set_hostname(ssl, "localhost");
    if (ret == 0) {
      mbedtls_ssl_set_bio(ssl, &fd, net_send, net_recv, nullptr);
      ret = mbedtls_ssl_handshake(ssl);
    }
    if (ret == 0) {
      suite_ = mbedtls_ssl_get_ciphersuite(ssl);
      mbedtls_ssl_close_notify(ssl);
    }
    close(fd);
    return ret;
  }
  const std::string &suite() const { return suite_; }

 private:
  std::vector<int> suites_;
  Endpoint client_;
  std::string suite_;
};

// Suite ids in hex, comma separated, as the reference peer takes them.
std::string hex_list(const std::vector<int> &suites) {
  std::string out;
  char id[8];
  for (int suite : suites) {
    std::snprintf(id, sizeof(id), "%x", suite);
    out += (out.empty() ? "" : ",") + std::string(id);
  }
  return out;
}

void BM_ClientHandshakes(benchmark::State &state) {
  const bool p256 = state.range(0) != 0;
  Peer &p = peer();
  if (!p.pki.ok || !p.server.ready()) return state.SkipWithError("openssl s_server did not start");
  HandshakeClient ours(p.pki.ca_crt, p256);
  double rate = 0, reference = 0, s_time = 0;
  int error = 0;
  std::string ref_out;
  // Best of interleaved rounds: the machine is shared.
  for (auto _ : state) {
    double round = rate_of(kSeconds, [&] {
      error = ours.once(p.server.port());
      return error;
    });
    ref_out = command_output(reference_program() + " client " + std::to_string(p.server.port()) + " " +
                             p.pki.ca_crt + (p256 ? " p256 " : " default ") + std::to_string(kSeconds) + " " +
                             hex_list(kOffer) + " 2>&1");
    double ref_round = field(ref_out, "handshakes") / std::max(field(ref_out, "seconds"), 1e-9);
    if (round == 0 || ref_round == 0) {
      state.SkipWithError(round == 0 ? ("our handshake failed: " + std::to_string(error)).c_str()
                                     : ("reference client failed: " + ref_out).c_str());
      break;
    }
    rate = std::max(rate, round);
    reference = std::max(reference, ref_round);
    s_time = std::max(s_time, s_time_rate(p.dir, p.server.port(), "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", p256));
  }
  if (state.error_occurred()) return;
  state.counters["hs_per_s"] = rate;
  state.counters["mbedtls_ref_hs_per_s"] = reference;
  state.counters["s_time_hs_per_s"] = s_time;
  state.counters["vs_ref"] = rate / reference;
  state.counters["vs_s_time"] = s_time > 0 ? rate / s_time : 0;
  state.SetLabel(std::string(p256 ? "secp256r1 " : "default curves ") + ours.suite() +
                 "; target: vs_ref >= 0.85");
}

// Wall and CPU seconds spent receiving the bulk file after the handshake.
struct Transfer {
  size_t bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;
};

// Receives the bulk file over one connection offering only `suite`; false on failure.
bool receive_bulk(int suite, Transfer *transfer) {
  Peer &p = peer();
  ClientOptions options;
  options.ca_file = p.pki.ca_crt;
  options.suites = {suite};
  TlsClient client(options);
  if (client.connect(p.server.port()) != 0 || client.write_all("GET /bulk.bin HTTP/1.0\r\n\r\n") != 0) return false;
  std::vector<unsigned char> buf(kRecord);
  size_t bytes = 0;
  double start = now_seconds(), cpu_start = thread_cpu_seconds();
  for (;;) {
    int n = mbedtls_ssl_read(&client.ssl(), buf.data(), buf.size());
    if (n <= 0) break;
    bytes += static_cast<size_t>(n);
  }
  transfer->seconds = seconds_since(start);
  transfer->cpu_seconds = thread_cpu_seconds() - cpu_start;
  transfer->bytes = bytes;
  return bytes >= kBulkBytes;
}

// CPU seconds of AES-128-CBC decryption and HMAC (the suite's hash) of `bytes`
// in full records: what receiving them costs in libmbedcrypto alone.
double crypto_floor_cpu_seconds(mbedtls_md_type_t md, size_t bytes) {
  const mbedtls_md_info_t *info = mbedtls_md_info_from_type(md);
  const size_t maclen = mbedtls_md_get_size(info);
  const size_t cipher_len = (kRecord + maclen + 16) / 16 * 16;  // data, MAC and padding
  std::vector<unsigned char> record(cipher_len + 16, 0x5A), plain(cipher_len);
  unsigned char key[32] = {1}, iv[16] = {}, mac[64];
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_dec(&aes, key, 128);
  mbedtls_md_context_t hmac;
  mbedtls_md_init(&hmac);
  mbedtls_md_setup(&hmac, info, 1);
  mbedtls_md_hmac_starts(&hmac, key, maclen);
  double start = thread_cpu_seconds();
  for (size_t done = 0; done < bytes; done += kRecord) {
    mbedtls_md_hmac_reset(&hmac);
    mbedtls_md_hmac_update(&hmac, record.data(), 13 + kRecord);  // header and data
    mbedtls_md_hmac_finish(&hmac, mac);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, cipher_len, iv, record.data(), plain.data());
    benchmark::DoNotOptimize(plain.data());
    benchmark::DoNotOptimize(mac);
  }
  double seconds = thread_cpu_seconds() - start;
  mbedtls_md_free(&hmac);
  mbedtls_aes_free(&aes);
  return seconds;
}

// Throughput by the wall clock, and per CPU second of the receiving thread: the
// latter is what compares with the floor (measured right after each transfer
// for the same bytes), as the sender shares the machine.
void BM_BulkReceive(benchmark::State &state) {
  const int suite = static_cast<int>(state.range(0));
  Peer &p = peer();
  if (!p.pki.ok || !p.server.ready()) return state.SkipWithError("openssl s_server did not start");
  const mbedtls_md_type_t md = suite == 0xC027 ? MBEDTLS_MD_SHA256 : MBEDTLS_MD_SHA1;
  Transfer total, reference;
  double floor_cpu_seconds = 0;
  for (auto _ : state) {
    Transfer one;
    if (!receive_bulk(suite, &one)) return state.SkipWithError("bulk transfer failed");
    state.SetIterationTime(one.seconds);
    floor_cpu_seconds += crypto_floor_cpu_seconds(md, one.bytes);
    std::string out = command_output(reference_program() + " bulk " + std::to_string(p.server.port()) + " " +
                                     p.pki.ca_crt + " " + hex_list({suite}) + " /bulk.bin 2>&1");
    if (field(out, "bytes") < kBulkBytes) return state.SkipWithError(("reference client failed: " + out).c_str());
    reference.bytes += static_cast<size_t>(field(out, "bytes"));
    reference.cpu_seconds += field(out, "cpu_seconds");
    total.bytes += one.bytes;
    total.seconds += one.seconds;
    total.cpu_seconds += one.cpu_seconds;
  }
  const double floor = static_cast<double>(total.bytes) / 1e6 / floor_cpu_seconds;
  const double mbps = static_cast<double>(total.bytes) / 1e6 / total.seconds;
  const double cpu_mbps = static_cast<double>(total.bytes) / 1e6 / total.cpu_seconds;
  state.counters["MBps"] = mbps;
  state.counters["cpu_MBps"] = cpu_mbps;
  state.counters["floor_MBps"] = floor;
  state.counters["vs_floor"] = cpu_mbps / floor;
  const double reference_cpu_mbps = static_cast<double>(reference.bytes) / 1e6 / reference.cpu_seconds;
  state.counters["mbedtls_ref_cpu_MBps"] = reference_cpu_mbps;
  state.counters["ref_vs_floor"] = reference_cpu_mbps / floor;
  state.SetLabel(std::string(mbedtls_ssl_get_ciphersuite_name(suite)) + "; target: vs_floor >= 0.8");
}

BENCHMARK(BM_ClientHandshakes)->ArgName("p256")->Arg(1)->Arg(0)->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkReceive)
    ->ArgName("suite")
    ->Arg(0xC027)
    ->Arg(0xC013)
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
