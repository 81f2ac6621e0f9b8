// Our SSL server against `openssl s_client` and against our own client, over
// TLS and DTLS (with DTLS-SRTP key export), and its ClientHello checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/base_crypto/hex.h"
#include "tests/ssl/ssl_fixture.h"
#include "tests/support/tree_paths.h"

using namespace ssltest;

namespace {

// Upper-case hex, as openssl prints key material.
std::string hex(const unsigned char *p, size_t n) {
  // Relies on to_hex returning two characters per byte, so 60 bytes of SRTP key material become
  // the 120-character string the DTLS tests check for; only the case is changed here.
  std::string out = to_hex(p, n);
  for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Session cache of the tests: sessions by id, through the layer's callbacks.
struct TestCache {
  std::mutex lock;
  std::map<std::string, mbedtls_ssl_session> sessions;
  int hits = 0;
  // The map key is the raw session id bytes turned into a string, so ids that differ in any byte
  // or in length are kept apart.
  static std::string key(const mbedtls_ssl_session *s) { return std::string(reinterpret_cast<const char *>(s->id), s->id_len); }
  // Lookup callback given to the layer: it returns 1 when the id is unknown or was stored under
  // another ciphersuite, so that the handshake goes on as a full one. On a hit it copies only the
  // master secret into the session, and it counts the hit for cache_hits().
  static int get(void *ctx, mbedtls_ssl_session *session) {
    auto *cache = static_cast<TestCache *>(ctx);
    std::lock_guard<std::mutex> guard(cache->lock);
    auto it = cache->sessions.find(key(session));
    if (it == cache->sessions.end() || it->second.ciphersuite != session->ciphersuite) return 1;
    std::memcpy(session->master, it->second.master, sizeof(session->master));
    ++cache->hits;
    return 0;
  }
  // Store callback: it overwrites any entry with the same id. The stored copy has its peer_cert
  // pointer cleared, so the cache keeps no pointer to the connection's certificate.
  static int set(void *ctx, const mbedtls_ssl_session *session) {
    auto *cache = static_cast<TestCache *>(ctx);
    std::lock_guard<std::mutex> guard(cache->lock);
    mbedtls_ssl_session copy = *session;
    copy.peer_cert = nullptr;
    cache->sessions[key(session)] = copy;
    return 0;
  }
};

// Settings read once by the TestServer constructor and then by serve() for every connection. The
// defaults give a TLS server with no client authentication, no cache, no SNI and no greeting.
struct ServerOptions {
  bool datagram = false;
  int authmode = MBEDTLS_SSL_VERIFY_NONE;
  std::vector<int> srtp;  // DTLS-SRTP profiles
  bool cache = false;
  bool sni = false;  // only "localhost" is served
  bool cookies = false;  // DTLS HelloVerifyRequest with a cookie bound to the client address
  std::string greeting;  // written to each client after the handshake
};

// Builds stream-transport options; every other field keeps its default.
ServerOptions tls_options(int authmode = MBEDTLS_SSL_VERIFY_NONE, bool cache = false, bool sni = false) {
  ServerOptions options;
  options.authmode = authmode;
  options.cache = cache;
  options.sni = sni;
  return options;
}

// Datagram options; an empty profile list means SRTP is never configured on the server.
ServerOptions dtls_srtp_options(std::vector<int> profiles) {
  ServerOptions options;
  options.datagram = true;
  options.srtp = std::move(profiles);
  return options;
}

// Our server on a loopback port; serves connections one after the other on a
// thread, echoes what it reads and records the outcome of each handshake.
class TestServer {
 public:
  // One record per connection, appended in accept order by serve(). ret is the last handshake
  // return, so 0 means success. The other fields are filled only on success, and srtp_profile
  // stays 0 and keymat empty when no SRTP profile was agreed.
  struct Outcome {
    int ret = 0;
    std::string suite, version;
    int srtp_profile = 0;
    std::string keymat;
    uint32_t verify_result = 0;
    bool peer_cert = false;
  };

  // Parses the test PKI, builds one shared config and binds a loopback socket. The serving thread
  // starts only when every step succeeded, and ok() reports that. Tests must assert ok() before
  // connecting.
  explicit TestServer(const ServerOptions &options) : options_(options) {
    mbedtls_x509_crt_init(&ca_);
    mbedtls_x509_crt_init(&rsa_);
    mbedtls_x509_crt_init(&ec_);
    mbedtls_pk_init(&rsa_key_);
    mbedtls_pk_init(&ec_key_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER,
                                options.datagram ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    // Major 3 minor 1 is TLS 1.0, which lets the -tls1, -tls1_1 and DTLS 1.0 cases negotiate at
    // all.
    mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
    mbedtls_ssl_conf_rng(&conf_, Rng::callback, rng_.context());
    // The && chain stops at the first failing parse, so later files are not read once one fails.
    // The EC certificate is registered before the RSA one, so suites usable with either get the EC
    // identity.
    ok_ = pki_.ok && mbedtls_x509_crt_parse_file(&ca_, pki_.ca_crt.c_str()) == 0 &&
          mbedtls_x509_crt_parse_file(&rsa_, pki_.rsa_crt.c_str()) == 0 &&
          mbedtls_x509_crt_parse_file(&ec_, pki_.ec_crt.c_str()) == 0 &&
          mbedtls_pk_parse_keyfile(&rsa_key_, pki_.rsa_key.c_str(), nullptr) == 0 &&
          mbedtls_pk_parse_keyfile(&ec_key_, pki_.ec_key.c_str(), nullptr) == 0 &&
          mbedtls_ssl_conf_own_cert(&conf_, &ec_, &ec_key_) == 0 &&
          mbedtls_ssl_conf_own_cert(&conf_, &rsa_, &rsa_key_) == 0;
    mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
    mbedtls_ssl_conf_authmode(&conf_, options.authmode);
    // count_verify only counts calls, so the verify result still comes from the library's own
    // checks against ca_.
    mbedtls_ssl_conf_verify(&conf_, count_verify, &verify_calls_);
    if (!options.srtp.empty())
      ok_ = ok_ && mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf_, options.srtp.data(), options.srtp.size()) == 0;
    if (options.cache) mbedtls_ssl_conf_session_cache(&conf_, &cache_, TestCache::get, TestCache::set);
    if (options.sni) mbedtls_ssl_conf_sni(&conf_, sni, this);
    // Without cookies the callbacks are cleared, so a datagram server answers the first
    // ClientHello directly with no HelloVerifyRequest.
    if (options.datagram && options.cookies)
      mbedtls_ssl_conf_dtls_cookies(&conf_, cookie_write, cookie_check, &cookie_checks_);
    else if (options.datagram)
      mbedtls_ssl_conf_dtls_cookies(&conf_, nullptr, nullptr, nullptr);
    // The port is picked before the socket exists, so bind can still fail if something else takes
    // it; ok_ then stays false.
    port_ = free_port();
    listen_fd_ = socket(AF_INET, options.datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port_);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Only TCP needs listen; UDP goes straight to recvfrom on the bound socket.
    ok_ = ok_ && bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
          (options.datagram || listen(listen_fd_, 8) == 0);
    if (ok_) thread_ = std::thread([this] { serve(); });
  }

  ~TestServer() {
    // stop_ is set before the shutdown so that serve(), woken out of accept or recvfrom, sees it
    // and returns instead of handling another connection.
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    // Joined only if the constructor started the thread, which happens only when ok_ was true.
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_x509_crt_free(&ca_);
    mbedtls_x509_crt_free(&rsa_);
    mbedtls_x509_crt_free(&ec_);
    mbedtls_pk_free(&rsa_key_);
    mbedtls_pk_free(&ec_key_);
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  const TestPki &pki() const { return pki_; }
  int verify_calls() const { return verify_calls_; }
  int cookie_checks() const { return cookie_checks_; }
  // Hits are written by TestCache::get on the server thread, hence the cache's own mutex.
  int cache_hits() {
    std::lock_guard<std::mutex> guard(cache_.lock);
    return cache_.hits;
  }
  std::string sni_seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return sni_seen_;
  }
  // Waits for the n-th handshake outcome.
  Outcome outcome(size_t n) {
    // Polls up to 1000 times at 10 ms, so about 10 seconds. If the connection never completes, the
    // caller gets an Outcome with ret -1 instead of blocking.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Outcomes are indexed from 0 in connection order, so outcome(1) is the second
        // connection's handshake.
        if (outcomes_.size() > n) return outcomes_[n];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Outcome none;
    none.ret = -1;
    return none;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  // Always returns 0 and leaves the flags unchanged; its only effect is the call count that tests
  // read through verify_calls().
  static int count_verify(void *ctx, mbedtls_x509_crt *, int, uint32_t *) {
    ++*static_cast<std::atomic<int> *>(ctx);
    return 0;
  }
  // The cookie is the client's transport id, reversed.
  static int cookie_write(void *, unsigned char **p, unsigned char *end, const unsigned char *id, size_t len) {
    // Fails when the output space is shorter than the id. Example: id bytes 01 02 03 are written
    // as 03 02 01 and *p advances by 3.
    if (static_cast<size_t>(end - *p) < len) return -1;
    for (size_t i = 0; i < len; ++i) *(*p)++ = id[len - 1 - i];
    return 0;
  }
  static int cookie_check(void *ctx, const unsigned char *cookie, size_t cookie_len, const unsigned char *id,
                          size_t len) {
    // Counted before any check, so a ClientHello with an empty cookie also counts. That is why one
    // cookie exchange gives two checks.
    ++*static_cast<std::atomic<int> *>(ctx);
    // An empty cookie or a length mismatch is refused; otherwise every byte must equal the id read
    // backwards, which is the inverse of cookie_write.
    if (cookie_len != len || len == 0) return -1;
    for (size_t i = 0; i < len; ++i)
      if (cookie[i] != id[len - 1 - i]) return -1;
    return 0;
  }
  // Records the name sent by the client whatever it is, and accepts only the exact string
  // "localhost". Any other name makes the callback fail, which the SNI test sees as a refused
  // ClientHello.
  static int sni(void *ctx, mbedtls_ssl_context *, const unsigned char *name, size_t len) {
    auto *self = static_cast<TestServer *>(ctx);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->sni_seen_.assign(reinterpret_cast<const char *>(name), len);
    return self->sni_seen_ == "localhost" ? 0 : -1;
  }

  // Next connection: a TCP accept, or for DTLS the peer of the first datagram.
  int next_connection() {
    // TCP: a new socket per client. A null fd after shutdown ends the serve loop.
    if (!options_.datagram) return accept(listen_fd_, nullptr, nullptr);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    char byte;
    // MSG_PEEK leaves the first datagram queued, so the handshake later reads the same
    // ClientHello. A failure, or a wake-up caused by shutdown with stop_ set, ends serving.
    if (recvfrom(listen_fd_, &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr *>(&peer), &len) < 0 || stop_) return -1;
    // The dup shares the underlying socket, so the connect below also connects listen_fd_ to this
    // peer; serve() undoes that after the connection.
    int fd = dup(listen_fd_);
    connect(fd, reinterpret_cast<sockaddr *>(&peer), len);
    // The peer address bytes become the client transport id that the cookie callbacks reverse and
    // compare.
    peer_ = peer;
    return fd;
  }

  void serve() {
    // Connections are served strictly one at a time. A second client waits until the current one
    // has been echoed and closed.
    while (!stop_) {
      int fd = next_connection();
      if (fd < 0) return;
      mbedtls_ssl_context ssl;
      mbedtls_ssl_init(&ssl);
      DelayTimer timer;
      Outcome out;
      out.ret = mbedtls_ssl_setup(&ssl, &conf_);
      // The timeout-aware receive is given only for DTLS, where the handshake must be able to
      // retransmit and give up.
      mbedtls_ssl_set_bio(&ssl, &fd, net_send, net_recv, options_.datagram ? net_recv_timeout : nullptr);
      mbedtls_ssl_set_timer_cb(&ssl, &timer, DelayTimer::set, DelayTimer::get);
      // Bounds each datagram read to 3000 ms, so a silent peer ends the handshake with a timeout
      // instead of stalling the thread.
      if (options_.datagram) mbedtls_ssl_conf_read_timeout(&conf_, 3000);
      const auto *peer_id = reinterpret_cast<const unsigned char *>(&peer_);
      if (options_.datagram) mbedtls_ssl_set_client_transport_id(&ssl, peer_id, sizeof(peer_));
      do {
        out.ret = mbedtls_ssl_handshake(&ssl);
        // After a HelloVerifyRequest the context is reset for the client's second ClientHello. The
        // transport id is set again so that cookie_check compares against the same peer address;
        // the handshake then loops as if it only needed more data.
        if (out.ret == MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED) {
          mbedtls_ssl_session_reset(&ssl);
          mbedtls_ssl_set_client_transport_id(&ssl, peer_id, sizeof(peer_));
          out.ret = MBEDTLS_ERR_SSL_WANT_READ;
        }
      } while (out.ret == MBEDTLS_ERR_SSL_WANT_READ);
      if (out.ret == 0) {
        out.suite = mbedtls_ssl_get_ciphersuite(&ssl);
        out.version = mbedtls_ssl_get_version(&ssl);
        out.srtp_profile = mbedtls_ssl_get_dtls_srtp_profile(&ssl);
        unsigned char keys[60];
        size_t len = sizeof(keys);
        // 60 bytes is the size the DTLS tests expect. When no SRTP profile was agreed the export
        // fails and keymat stays empty.
        if (mbedtls_ssl_get_dtls_srtp_key_material(&ssl, keys, &len) == 0) out.keymat = hex(keys, len);
        out.verify_result = mbedtls_ssl_get_verify_result(&ssl);
        out.peer_cert = mbedtls_ssl_get_peer_cert(&ssl) != nullptr;
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Published before any data is written, so a test may read the outcome while the client is
        // still waiting for the echo.
        outcomes_.push_back(out);
      }
      // Writes in a loop because a single write can take less than the whole buffer. With a
      // 512-byte maximum fragment, the 1504-byte greeting goes out as 512, 512 and 480.
      for (size_t off = 0; out.ret == 0 && off < options_.greeting.size();) {
        int n = mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char *>(options_.greeting.data()) + off,
                                  options_.greeting.size() - off);
        if (n < 0) break;
        off += static_cast<size_t>(n);
      }
      // One read echoed, then the connection closes.
      unsigned char buf[1024];
      // Only one read is made, so only the first record the client sends is echoed. A failed
      // handshake skips both the read and the write.
      int n = out.ret == 0 ? mbedtls_ssl_read(&ssl, buf, sizeof(buf)) : 0;
      if (n > 0) mbedtls_ssl_write(&ssl, buf, static_cast<size_t>(n));
      mbedtls_ssl_close_notify(&ssl);
      mbedtls_ssl_free(&ssl);
      close(fd);
      if (options_.datagram) {  // the shared socket takes any peer again
        // Connecting to AF_UNSPEC removes the peer association that the dup'd fd put on the shared
        // socket, so the next recvfrom accepts datagrams from any address.
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        connect(listen_fd_, &unspec, sizeof(unspec));
      }
    }
  }

  ServerOptions options_;
  TempDir dir_;
  TestPki pki_{dir_};
  Rng rng_;
  mbedtls_x509_crt ca_, rsa_, ec_;
  mbedtls_pk_context rsa_key_, ec_key_;
  mbedtls_ssl_config conf_;
  TestCache cache_;
  std::atomic<int> verify_calls_{0};
  std::atomic<int> cookie_checks_{0};
  sockaddr_in peer_{};
  std::mutex lock_;
  std::vector<Outcome> outcomes_;
  std::string sni_seen_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `openssl s_client` against the port with the given arguments; its
// standard input is `input`, its output comes back.
std::string run_s_client(int port, const std::string &args, const std::string &input = "ping\n") {
  // The input is placed inside printf's single-quoted format. It must therefore hold no single
  // quote or percent sign, and a newline is passed as the two characters backslash and n. stderr
  // is merged in, so verify and alert messages can be searched, and timeout caps a hung client at
  // 20 seconds.
  return command_output("printf '" + input + "' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                        std::to_string(port) + " " + args + " 2>&1");
}

// ---------------------------------------------------------------- TLS against s_client

struct SClientSuite {
  // Extra s_client arguments, and the suite and version names the server must report for them.
  const char *args;
  const char *suite;
  const char *version;
};

class ServerAgainstSClient : public ::testing::TestWithParam<SClientSuite> {};

TEST_P(ServerAgainstSClient, NegotiatesVersionAndSuiteAndEchoes) {
  TestServer server(tls_options());
  ASSERT_TRUE(server.ok());
  // -ign_eof keeps s_client open after its input ends, so the server's echo of hello-server
  // reaches the output that is checked.
  std::string out = run_s_client(server.port(), std::string(GetParam().args) + " -CAfile " + server.pki().ca_crt +
                                                    " -verify_return_error -ign_eof",
                                 "hello-server\\n");
  TestServer::Outcome result = server.outcome(0);
  ASSERT_EQ(result.ret, 0) << out;
  EXPECT_EQ(result.suite, GetParam().suite);
  EXPECT_EQ(result.version, GetParam().version);
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("hello-server"), std::string::npos) << out;
}

// TLS 1.0 and 1.1 need SECLEVEL=0 for s_client to offer them. The first two cases expect the EC
// certificate because it was registered first.
INSTANTIATE_TEST_SUITE_P(
    Suites, ServerAgainstSClient,
    ::testing::Values(SClientSuite{"-tls1_2", "TLS-ECDHE-ECDSA-WITH-AES-256-CBC-SHA", "TLSv1.2"},
                      SClientSuite{"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "TLS-ECDHE-ECDSA-WITH-AES-256-CBC-SHA", "TLSv1.1"},
                      SClientSuite{"-tls1 -cipher ECDHE-RSA-AES128-SHA@SECLEVEL=0", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA",
                                "TLSv1.0"},
                      SClientSuite{"-tls1_2 -cipher ECDHE-RSA-AES128-SHA256 -no_etm", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256",
                                "TLSv1.2"}));

// openssl refuses records longer than the negotiated maximum fragment length.
TEST(SslServer, MaxFragmentLengthAskedByTheClientCutsOurRecords) {
  ServerOptions options = tls_options();
  // 1500 bytes plus a marker forces several records under a 512-byte limit; finding the whole
  // string intact shows the pieces arrived in order.
  options.greeting = std::string(1500, 'g') + "-end";
  TestServer server(options);
  ASSERT_TRUE(server.ok());
  std::string out = run_s_client(server.port(), "-tls1_2 -maxfraglen 512 -ign_eof");
  ASSERT_EQ(server.outcome(0).ret, 0) << out;
  EXPECT_NE(out.find(options.greeting), std::string::npos) << out;
  EXPECT_EQ(out.find("overflow"), std::string::npos) << out;
}

// The first connection presents a certificate issued by the test CA and must pass, calling the
// verify callback. The second presents none and must fail with the no-certificate error.
TEST(SslServer, ClientCertificateRequiredIsVerifiedThroughTheCallback) {
  TestServer server(tls_options(MBEDTLS_SSL_VERIFY_REQUIRED));
  ASSERT_TRUE(server.ok());
  std::string out = run_s_client(server.port(), "-tls1_2 -cert " + server.pki().client_ec_crt + " -key " +
                                                    server.pki().client_ec_key);
  TestServer::Outcome with_cert = server.outcome(0);
  ASSERT_EQ(with_cert.ret, 0) << out;
  EXPECT_TRUE(with_cert.peer_cert);
  EXPECT_EQ(with_cert.verify_result, 0u);
  EXPECT_GT(server.verify_calls(), 0);

  // Its output is ignored; only the server's second outcome matters.
  run_s_client(server.port(), "-tls1_2");
  EXPECT_EQ(server.outcome(1).ret, MBEDTLS_ERR_SSL_NO_CLIENT_CERTIFICATE);
}

// Under optional mode both connections succeed. With no certificate peer_cert is false, and with a
// certificate from another issuer the not-trusted flag is set in verify_result.
TEST(SslServer, OptionalClientCertificateMayBeMissingOrUntrusted) {
  TestServer server(tls_options(MBEDTLS_SSL_VERIFY_OPTIONAL));
  ASSERT_TRUE(server.ok());
  run_s_client(server.port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_EQ(server.outcome(0).ret, 0);
  EXPECT_FALSE(server.outcome(0).peer_cert);
  run_s_client(server.port(), "-tls1_2 -cert " + server.pki().other_crt + " -key " + server.pki().other_key);
  EXPECT_EQ(server.outcome(1).ret, 0);
  EXPECT_NE(server.outcome(1).verify_result & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0u);
}

TEST(SslServer, FallbackScsvBelowOurBestVersionIsRefused) {
  TestServer server(tls_options());
  ASSERT_TRUE(server.ok());
  // The server supports TLS 1.2, so a TLS 1.1 hello marked as a fallback must be rejected, and
  // s_client must report that.
  std::string out = run_s_client(server.port(), "-tls1_1 -fallback_scsv");
  EXPECT_EQ(server.outcome(0).ret, MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO);
  EXPECT_NE(out.find("inappropriate fallback"), std::string::npos) << out;
}

TEST(SslServer, ReconnectResumesFromTheCallerCache) {
  TestServer server(tls_options(MBEDTLS_SSL_VERIFY_NONE, true));
  ASSERT_TRUE(server.ok());
  // -reconnect makes s_client connect once and then five more times with the same session.
  // -no_ticket forces resumption through the id cache instead of tickets, so outcome(5) is the
  // sixth handshake and five cache hits are expected.
  std::string out = run_s_client(server.port(), "-tls1_2 -reconnect -no_ticket");
  EXPECT_EQ(server.outcome(5).ret, 0) << out;
  EXPECT_EQ(server.cache_hits(), 5);
  size_t reused = 0;
  // Counts every occurrence of the marker; each search restarts one character after the previous
  // match.
  for (size_t at = out.find("Reused,"); at != std::string::npos; at = out.find("Reused,", at + 1)) ++reused;
  EXPECT_EQ(reused, 5u) << out;
}

TEST(SslServer, ServerNameGoesToTheCallbackAndAnUnknownNameIsRefused) {
  TestServer server(tls_options(MBEDTLS_SSL_VERIFY_NONE, false, true));
  ASSERT_TRUE(server.ok());
  // Served because the callback accepts exactly this name.
  run_s_client(server.port(), "-servername localhost");
  EXPECT_EQ(server.outcome(0).ret, 0);
  EXPECT_EQ(server.sni_seen(), "localhost");
  std::string out = run_s_client(server.port(), "-servername elsewhere.example");
  EXPECT_EQ(server.outcome(1).ret, MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO);
  EXPECT_NE(out.find("unrecognized name"), std::string::npos) << out;
}

// ---------------------------------------------------------------- our client against our server

TEST(SslServer, OurClientResumesAgainstOurServer) {
  // VERIFY_REQUIRED makes the client send its RSA certificate. The cache lets the second
  // connection resume the session taken from the first.
  TestServer server(tls_options(MBEDTLS_SSL_VERIFY_REQUIRED, true));
  ASSERT_TRUE(server.ok());
  ClientOptions options;
  options.ca_file = server.pki().ca_crt;
  options.own_cert = server.pki().client_rsa_crt;
  options.own_key = server.pki().client_rsa_key;
  mbedtls_ssl_session session;
  mbedtls_ssl_session_init(&session);
  {
    TlsClient client(options);
    ASSERT_EQ(client.connect(server.port()), 0);
    ASSERT_EQ(client.write_all("round trip"), 0);
    EXPECT_EQ(client.read_exactly(10), "round trip");
    ASSERT_EQ(mbedtls_ssl_get_session(&client.ssl(), &session), 0);
  }
  TlsClient again(options);
  EXPECT_EQ(again.connect(server.port(), &session), 0);
  // One hit shows the second handshake took its master secret from TestCache::get.
  EXPECT_EQ(server.cache_hits(), 1);
  mbedtls_ssl_session_free(&session);
}

// Static ECDH has no ServerKeyExchange; openssl no longer offers it.
TEST(SslServer, OurClientGetsStaticEcdhAndEcdheSuites) {
  TestServer server(tls_options());
  ASSERT_TRUE(server.ok());
  // Each client offers a single suite, so the server has no choice; outcome n belongs to the n-th
  // client in this loop.
  const std::pair<int, const char *> cases[] = {{0xC004, "TLS-ECDH-ECDSA-WITH-AES-128-CBC-SHA"},
                                                {0xC027, "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256"}};
  size_t n = 0;
  for (const auto &[suite, name] : cases) {
    ClientOptions options;
    options.ca_file = server.pki().ca_crt;
    options.suites = {suite};
    TlsClient client(options);
    ASSERT_EQ(client.connect(server.port()), 0) << name;
    EXPECT_EQ(server.outcome(n++).suite, name);
    ASSERT_EQ(client.write_all("x"), 0);
    EXPECT_EQ(client.read_exactly(1), "x");
  }
}

// ---------------------------------------------------------------- DTLS and DTLS-SRTP

TEST(SslServer, DtlsSrtpKeyMaterialEqualsOpenSslExport) {
  // The server lists the 32-bit tag profile first, while s_client offers the 80-bit one first.
  // -mtu 300 limits s_client's datagram size, and keymatexport makes s_client print the 60-byte
  // SRTP export for comparison.
  TestServer server(dtls_srtp_options({MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_32, MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80}));
  ASSERT_TRUE(server.ok());
  std::string out = run_s_client(server.port(), "-dtls1_2 -mtu 300 -cert " + server.pki().client_ec_crt + " -key " +
                                                    server.pki().client_ec_key +
                                                    " -use_srtp SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32"
                                                    " -keymatexport EXTRACTOR-dtls_srtp -keymatexportlen 60");
  TestServer::Outcome result = server.outcome(0);
  ASSERT_EQ(result.ret, 0) << out;
  EXPECT_EQ(result.srtp_profile, MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80);  // the client's order wins
  // 60 bytes of key material give 120 hex characters.
  ASSERT_EQ(result.keymat.size(), 120u);
  // openssl prints the exported bytes in upper-case hex, the form hex() produces, so the strings
  // can be compared directly.
  EXPECT_NE(out.find("Keying material: " + result.keymat), std::string::npos) << out;
  EXPECT_TRUE(result.peer_cert);  // asked for although the verify mode is none
}

TEST(SslServer, OurDtlsClientAndServerExportTheSameSrtpKeys) {
  TestServer server(dtls_srtp_options({MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80}));
  ASSERT_TRUE(server.ok());
  ClientOptions options;
  options.ca_file = server.pki().ca_crt;
  options.datagram = true;
  options.min_minor = MBEDTLS_SSL_MINOR_VERSION_2;
  options.own_cert = server.pki().client_ec_crt;
  options.own_key = server.pki().client_ec_key;
  TlsClient client(options);
  // The server lists only the AES profile, so it must be chosen even though the client offers the
  // null-cipher one first.
  const int profiles[] = {MBEDTLS_SRTP_NULL_HMAC_SHA1_80, MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80};
  ASSERT_EQ(mbedtls_ssl_conf_dtls_srtp_protection_profiles(&client.conf(), profiles, 2), 0);
  ASSERT_EQ(client.connect(server.port()), 0);
  EXPECT_EQ(mbedtls_ssl_get_dtls_srtp_profile(&client.ssl()), MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80);
  unsigned char keys[60];
  // One byte short of the 60 needed must fail with BUFFER_TOO_SMALL instead of writing a partial
  // result.
  size_t len = 59;
  EXPECT_EQ(mbedtls_ssl_get_dtls_srtp_key_material(&client.ssl(), keys, &len), MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL);
  len = sizeof(keys);
  ASSERT_EQ(mbedtls_ssl_get_dtls_srtp_key_material(&client.ssl(), keys, &len), 0);
  ASSERT_EQ(len, 60u);
  // Both ends must derive identical bytes from the same handshake.
  EXPECT_EQ(server.outcome(0).keymat, hex(keys, len));
  ASSERT_EQ(client.write_all("datagram"), 0);
  EXPECT_EQ(client.read_exactly(8), "datagram");
}

TEST(SslServer, DtlsCookieExchangeThenHandshakeWithOpenSslAndOurClient) {
  ServerOptions options = dtls_srtp_options({});
  options.cookies = true;
  TestServer server(options);
  ASSERT_TRUE(server.ok());
  std::string out = run_s_client(server.port(), "-dtls1_2 -mtu 300");
  EXPECT_EQ(server.outcome(0).ret, 0) << out;
  // The first ClientHello has an empty cookie and fails cookie_check; the retry carries the
  // reversed address and passes.
  EXPECT_EQ(server.cookie_checks(), 2);  // the first ClientHello without, the second with the cookie

  ClientOptions client_options;
  client_options.ca_file = server.pki().ca_crt;
  client_options.datagram = true;
  client_options.min_minor = MBEDTLS_SSL_MINOR_VERSION_2;
  // The same server accepts a second peer after the first, because serve() disconnects the shared
  // socket between clients.
  TlsClient client(client_options);
  ASSERT_EQ(client.connect(server.port()), 0);
  ASSERT_EQ(client.write_all("cookie"), 0);
  EXPECT_EQ(client.read_exactly(6), "cookie");
}

TEST(SslServer, Dtls10WithOpenSsl) {
  TestServer server(dtls_srtp_options({}));
  ASSERT_TRUE(server.ok());
  // SECLEVEL=0 lets s_client use DTLS 1.0. The EC certificate is expected again.
  std::string out = run_s_client(server.port(), "-dtls1 -cipher DEFAULT@SECLEVEL=0 -CAfile " + server.pki().ca_crt);
  TestServer::Outcome result = server.outcome(0);
  ASSERT_EQ(result.ret, 0) << out;
  EXPECT_EQ(result.version, "DTLSv1.0");
  EXPECT_EQ(result.suite, "TLS-ECDHE-ECDSA-WITH-AES-256-CBC-SHA");
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
}

TEST(SslServer, DtlsClientWithoutCommonProfileGetsNoSrtp) {
  TestServer server(dtls_srtp_options({MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80}));
  ASSERT_TRUE(server.ok());
  // s_client offers only a profile the server lacks. The handshake still succeeds, but with no
  // SRTP, so the export fails and keymat stays empty.
  std::string out = run_s_client(server.port(), "-dtls1_2 -use_srtp SRTP_AES128_CM_SHA1_32");
  TestServer::Outcome result = server.outcome(0);
  ASSERT_EQ(result.ret, 0) << out;
  EXPECT_EQ(result.srtp_profile, 0);
  EXPECT_EQ(result.keymat, "");
}

TEST(SslServer, OurDtlsClientKeyMaterialEqualsOpenSslServerExport) {
  TempDir dir;
  TestPki pki(dir);
  ASSERT_TRUE(pki.ok);
  // Here openssl is the server: -listen enables its cookie exchange, -verify 1 asks for a client
  // certificate, and it prints the SRTP export.
  OpenSslServer server(dir, {"-cert", pki.ec_crt, "-key", pki.ec_key, "-dtls1_2", "-listen", "-mtu", "256", "-verify",
                             "1", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                             "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
  ASSERT_TRUE(server.ready());
  ClientOptions options;
  options.ca_file = pki.ca_crt;
  options.datagram = true;
  options.min_minor = MBEDTLS_SSL_MINOR_VERSION_2;
  options.own_cert = pki.client_ec_crt;
  options.own_key = pki.client_ec_key;
  TlsClient client(options);
  const int profiles[] = {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80, MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_32};
  ASSERT_EQ(mbedtls_ssl_conf_dtls_srtp_protection_profiles(&client.conf(), profiles, 2), 0);
  ASSERT_EQ(client.connect(server.port()), 0) << server.output();
  EXPECT_EQ(mbedtls_ssl_get_dtls_srtp_profile(&client.ssl()), MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80);
  unsigned char keys[60];
  size_t len = sizeof(keys);
  ASSERT_EQ(mbedtls_ssl_get_dtls_srtp_key_material(&client.ssl(), keys, &len), 0);
  std::string expected = "Keying material: " + hex(keys, len);
  // The server prints asynchronously, so its output is polled up to 200 times at 10 ms, about 2
  // seconds, before the final check.
  for (int i = 0; i < 200 && server.output().find(expected) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(server.output().find(expected), std::string::npos) << server.output();
}

TEST(SslServer, SslcliPrintsTheSrtpKeyMaterialOfOurServer) {
  TestServer server(dtls_srtp_options({MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80}));
  ASSERT_TRUE(server.ok());
  // Runs the command-line client from the build tree against our DTLS server. Its output must
  // contain the same hex that the server exported for outcome 0.
  std::string cmd = "printf 'x' | timeout 20 " + std::string(ZUBO_BINARY_DIR) + "/bin/sslcli --connect 127.0.0.1:" +
                    std::to_string(server.port()) + " --ca " + server.pki().ca_crt + " --servername localhost --dtls" +
                    " --srtp 1 --keymat --cert " + server.pki().client_ec_crt + " --key " + server.pki().client_ec_key;
  std::string out = command_output(cmd);
  ASSERT_EQ(server.outcome(0).keymat.size(), 120u) << out;
  EXPECT_NE(out.find(" keymat=" + server.outcome(0).keymat + "\n"), std::string::npos) << out;
}

// Under DTLS-SRTP a server asking for no client certificate is refused at once.
TEST(SslServer, OurDtlsSrtpClientRefusesAServerNotAskingForItsCertificate) {
  TempDir dir;
  TestPki pki(dir);
  ASSERT_TRUE(pki.ok);
  // This openssl server gets no -verify, so it never requests a client certificate.
  OpenSslServer server(dir, {"-cert", pki.ec_crt, "-key", pki.ec_key, "-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80"});
  ASSERT_TRUE(server.ready());
  ClientOptions options;
  options.ca_file = pki.ca_crt;
  options.datagram = true;
  options.min_minor = MBEDTLS_SSL_MINOR_VERSION_2;
  TlsClient client(options);
  const int profile = MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80;
  ASSERT_EQ(mbedtls_ssl_conf_dtls_srtp_protection_profiles(&client.conf(), &profile, 1), 0);
  // Expected to fail with the certificate error instead of finishing the handshake.
  EXPECT_EQ(client.connect(server.port()), MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE);
}

// ---------------------------------------------------------------- configuration

TEST(SslSrtpConfig, ProfileSetterRejectsBadInput) {
  mbedtls_ssl_config conf;
  mbedtls_ssl_config_init(&conf);
  // A list of five entries is rejected.
  const int five[] = {1, 2, 3, 4, 1};
  EXPECT_EQ(mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf, five, 5), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
  const int good[] = {2, 1};
  ASSERT_EQ(mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf, good, 2), 0);
  // A list holding an unsupported value is rejected. The checks below show that the rejected call
  // also drops the list set just before, leaving no profiles at all.
  const int bad[] = {1, 5};
  EXPECT_EQ(mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf, bad, 2), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
  EXPECT_EQ(conf.srtp_profiles, nullptr);
  EXPECT_EQ(conf.srtp_profiles_count, 0u);
  mbedtls_ssl_config_free(&conf);
}

// ---------------------------------------------------------------- malformed ClientHello

// A DTLS 1.2 ClientHello offering 0xC009 with secp256r1 and the given further extensions.
std::string dtls_client_hello(const std::string &extensions, size_t frag_len_delta = 0) {
  // Builds a single raw record for the table tests. The fixed extension bytes come first, then the
  // case's own bytes; fragment_short_by declares the message as a fragment shorter than the whole
  // ClientHello.
  ClientHelloFields fields;
  fields.datagram = true;
  fields.suites = {0xC009};
  fields.extensions = std::string("\x00\x0A\x00\x04\x00\x02\x00\x17", 8) + extensions;
  fields.fragment_short_by = frag_len_delta;
  return client_hello_record(fields);
}

// One malformed or valid ClientHello, with the handshake return it must produce and the fatal
// alert description expected in the server's reply.
struct HelloCase {
  const char *name;
  std::string extensions;
  size_t frag_len_delta;
  int expected;
  int alert;  // the fatal alert sent, -1 for none
};

class MalformedClientHello : public ::testing::TestWithParam<HelloCase> {};

// Drives a DTLS server config directly through a memory pipe, with no socket. Cookies are cleared,
// so the ClientHello is parsed at once.
TEST_P(MalformedClientHello, IsRefusedWithTheRightCodeAndAlert) {
  TempDir dir;
  TestPki pki(dir);
  ASSERT_TRUE(pki.ok);
  Rng rng;
  mbedtls_x509_crt crt;
  mbedtls_pk_context key;
  mbedtls_x509_crt_init(&crt);
  mbedtls_pk_init(&key);
  ASSERT_EQ(mbedtls_x509_crt_parse_file(&crt, pki.ec_crt.c_str()), 0);
  ASSERT_EQ(mbedtls_pk_parse_keyfile(&key, pki.ec_key.c_str(), nullptr), 0);
  mbedtls_ssl_config conf;
  mbedtls_ssl_config_init(&conf);
  mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT);
  mbedtls_ssl_conf_rng(&conf, Rng::callback, rng.context());
  mbedtls_ssl_conf_own_cert(&conf, &crt, &key);
  mbedtls_ssl_conf_dtls_cookies(&conf, nullptr, nullptr, nullptr);
  const int profiles[] = {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80};
  mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf, profiles, 1);
  mbedtls_ssl_context ssl;
  mbedtls_ssl_init(&ssl);
  ASSERT_EQ(mbedtls_ssl_setup(&ssl, &conf), 0);
  MemoryPipe pipe;
  pipe.to_layer = dtls_client_hello(GetParam().extensions, GetParam().frag_len_delta);
  DelayTimer timer;
  mbedtls_ssl_set_bio(&ssl, &pipe, MemoryPipe::send, MemoryPipe::recv, nullptr);
  mbedtls_ssl_set_timer_cb(&ssl, &timer, DelayTimer::set, DelayTimer::get);
  int ret;
  // Steps until an error or until the state moves past writing the ServerHello. A good hello
  // therefore produces output, and a bad one stops at its first failing step.
  do {
    ret = mbedtls_ssl_handshake_step(&ssl);
  } while (ret == 0 && ssl.state <= MBEDTLS_SSL_SERVER_HELLO);
  EXPECT_EQ(ret, GetParam().expected);
  if (GetParam().expected == 0) {
    ASSERT_FALSE(pipe.from_layer.empty());
    EXPECT_EQ(pipe.from_layer[0], 22);  // the ServerHello went out
  } else if (GetParam().alert < 0) {
    EXPECT_TRUE(pipe.from_layer.empty());
  } else {
    // A DTLS record header is 13 bytes, followed by the alert level at offset 13 and the
    // description at 14. At least 15 bytes are needed, and 21 is the alert record type.
    ASSERT_GE(pipe.from_layer.size(), 15u);
    EXPECT_EQ(pipe.from_layer[0], 21);
    EXPECT_EQ(static_cast<unsigned char>(pipe.from_layer[14]), GetParam().alert);
  }
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
  mbedtls_x509_crt_free(&crt);
  mbedtls_pk_free(&key);
}

// Extension-type prefix shared by the SRTP cases; each case appends its own length and body bytes.
const std::string kSrtp = std::string("\x00\x0E", 2);
// Each case's name field becomes the gtest parameter name, so the names must stay unique and be
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedClientHello,
    ::testing::Values(
        HelloCase{"SrtpShorterThanFive", kSrtp + std::string("\x00\x04\x00\x02\x00\x01", 6), 0,
                  MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO, -1},
        HelloCase{"SrtpOddList", kSrtp + std::string("\x00\x06\x00\x03\x00\x01\x00\x00", 8), 0,
                  MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO, 50},
        HelloCase{"SrtpListPastExtension", kSrtp + std::string("\x00\x05\x00\x04\x00\x01\x00", 7), 0,
                  MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO, 50},
        HelloCase{"SrtpMkiPastExtension", kSrtp + std::string("\x00\x05\x00\x02\x00\x01\x09", 7), 0,
                  MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO, 50},
        HelloCase{"BadMaxFragmentLength", std::string("\x00\x01\x00\x01\x07", 5), 0,
                  MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO, 47},
        HelloCase{"BadRenegotiationInfo", std::string("\xFF\x01\x00\x01\x01", 5), 0,
                  MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO, 40},
        HelloCase{"ExtensionOverrunsBlock", std::string("\x00\x17\x00\x09", 4), 0,
                  MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO, 50},
        HelloCase{"Fragmented", "", 10, MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE, -1},
        HelloCase{"GoodSrtpPasses", kSrtp + std::string("\x00\x05\x00\x02\x00\x01\x00", 7), 0, 0, -1}),
    [](const ::testing::TestParamInfo<HelloCase> &info) { return std::string(info.param.name); });

}  // namespace
