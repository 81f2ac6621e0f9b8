// Our server's first flight for scripted ClientHellos: version floor, suite
// choice, ServerKeyExchange signature hash, CertificateRequest contents, the
// default cookie callbacks and the DTLS retransmission schedule.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mbedtls/md.h"
#include "tests/ssl/ssl_fixture.h"

using namespace ssltest;

namespace {

// Supported groups extension (type 10): extension length 4, list length 2, then the single group
// id 23, so ECDHE suites have a usable curve.
const std::string kCurves("\x00\x0A\x00\x04\x00\x02\x00\x17", 8);  // secp256r1
// Point formats extension (type 11): extension length 2, list length 1, then format 0
// (uncompressed).
const std::string kPointFormats("\x00\x0B\x00\x02\x01\x00", 6);
// Builds extension 13 around a list of hash/signature byte pairs; both length fields are single
// low bytes behind a zero high byte, so the pairs must stay under 254 bytes. For "\x04\x03" the
// result is 00 0D 00 04 00 02 04 03.
std::string signature_algorithms(const std::string &pairs) {
  return std::string("\x00\x0D", 2) + static_cast<char>(0) + static_cast<char>(pairs.size() + 2) +
         static_cast<char>(0) + static_cast<char>(pairs.size()) + pairs;
}

// One handshake message: its one-byte type and the body after the 4-byte header.
struct Message {
  int type;
  std::string body;
};

// Handshake messages and alerts in what a TLS server wrote (plaintext records).
struct Flight {
  std::vector<Message> messages;
  std::vector<int> alerts;  // descriptions
  // Returns the body of the first message of that type, or nullptr; the pointer aims into messages
  // and is invalidated when the Flight is replaced by the next run.
  const std::string *find(int type) const {
    for (const Message &m : messages)
      if (m.type == type) return &m.body;
    return nullptr;
  }
};

// Walks 5-byte record headers, taking the length from bytes 3 and 4. Alert records (type 21) with
// a 2-byte body contribute their description byte. Handshake records (type 22) are split into
// messages with 4-byte headers and 24-bit lengths. substr clamps at the end of the data, so a
// short final record or message yields a truncated body. The loop stops when fewer than 5 bytes
// remain.
Flight parse_flight(const std::string &out) {
  Flight flight;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(out[i]); };
  for (size_t at = 0; at + 5 <= out.size();) {
    size_t len = byte(at + 3) << 8 | byte(at + 4);
    std::string body = out.substr(at + 5, len);
    if (byte(at) == 21 && body.size() == 2) flight.alerts.push_back(static_cast<unsigned char>(body[1]));
    // A message claiming more than is left moves m past the body, which ends the inner loop.
    for (size_t m = 0; byte(at) == 22 && m + 4 <= body.size();) {
      size_t mlen = static_cast<unsigned char>(body[m + 1]) << 16 | static_cast<unsigned char>(body[m + 2]) << 8 |
                    static_cast<unsigned char>(body[m + 3]);
      flight.messages.push_back({static_cast<unsigned char>(body[m]), body.substr(m + 4, mlen)});
      m += 4 + mlen;
    }
    at += 5 + len;
  }
  return flight;
}

// Big-endian 16-bit read with no bounds check, so callers first assert that i + 1 is inside s;
// bytes 03 02 give 0x0302.
int u16_at(const std::string &s, size_t i) {
  return static_cast<unsigned char>(s[i]) << 8 | static_cast<unsigned char>(s[i + 1]);
}

class ServerFlight : public ::testing::Test {
 protected:
  // pki_ is built from dir_, which works because dir_ is declared first and members are
  // constructed in declaration order.
  ServerFlight() : pki_(dir_) {}
  void SetUp() override {
    ASSERT_TRUE(pki_.ok);
    // Every object is initialised before any parse, so TearDown can free all of them even after a
    // parse assertion aborts SetUp.
    mbedtls_x509_crt_init(&ca_);
    mbedtls_x509_crt_init(&ec_crt_);
    mbedtls_x509_crt_init(&rsa_crt_);
    mbedtls_pk_init(&ec_key_);
    mbedtls_pk_init(&rsa_key_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
    ASSERT_EQ(0, mbedtls_x509_crt_parse_file(&ca_, pki_.ca_crt.c_str()));
    ASSERT_EQ(0, mbedtls_x509_crt_parse_file(&ec_crt_, pki_.ec_crt.c_str()));
    ASSERT_EQ(0, mbedtls_x509_crt_parse_file(&rsa_crt_, pki_.rsa_crt.c_str()));
    ASSERT_EQ(0, mbedtls_pk_parse_keyfile(&ec_key_, pki_.ec_key.c_str(), nullptr));
    ASSERT_EQ(0, mbedtls_pk_parse_keyfile(&rsa_key_, pki_.rsa_key.c_str(), nullptr));
  }
  void TearDown() override {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_x509_crt_free(&ca_);
    mbedtls_x509_crt_free(&ec_crt_);
    mbedtls_x509_crt_free(&rsa_crt_);
    mbedtls_pk_free(&ec_key_);
    mbedtls_pk_free(&rsa_key_);
  }
  // Server defaults with the trust anchors and the chosen certificates.
  void configure(bool datagram, bool ec, bool rsa) {
    // A failing ASSERT here only returns from configure; the calling test carries on, and the
    // later handshake reports the problem.
    ASSERT_EQ(0, mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER,
                                             datagram ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT));
    mbedtls_ssl_conf_rng(&conf_, Rng::callback, rng_.context());
    mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
    // With both certificates added, the server can pick whichever key fits the chosen suite.
    if (ec) {
      ASSERT_EQ(0, mbedtls_ssl_conf_own_cert(&conf_, &ec_crt_, &ec_key_));
    }
    if (rsa) {
      ASSERT_EQ(0, mbedtls_ssl_conf_own_cert(&conf_, &rsa_crt_, &rsa_key_));
    }
  }
  // TLS: the server reads the ClientHello and writes up to its ServerHelloDone.
  int run_tls(const std::string &client_hello) {
    // Setup happens per run because configure must finish adjusting conf_ first.
    int ret = mbedtls_ssl_setup(&ssl_, &conf_);
    if (ret != 0) return ret;
    stream_.to_layer = client_hello;
    mbedtls_ssl_set_bio(&ssl_, &stream_, MemoryPipe::send, MemoryPipe::recv, nullptr);
    // Steps one state at a time. The loop ends once the state moves past ServerHelloDone, meaning
    // the whole first flight was written, or on the first nonzero return. The output is parsed in
    // both cases, so alerts from a failure are recorded too.
    do {
      ret = mbedtls_ssl_handshake_step(&ssl_);
    } while (ret == 0 && ssl_.state <= MBEDTLS_SSL_SERVER_HELLO_DONE);
    flight_ = parse_flight(stream_.from_layer);
    return ret;
  }
  // A TLS 1.x ClientHello offering the suites with secp256r1.
  static std::string tls_hello(int minor, std::vector<int> suites, const std::string &more_extensions = "") {
    ClientHelloFields fields;
    fields.minor = minor;
    fields.suites = std::move(suites);
    fields.extensions = kCurves + kPointFormats + more_extensions;
    return client_hello_record(fields);
  }

  TempDir dir_;
  TestPki pki_;
  Rng rng_;
  mbedtls_x509_crt ca_, ec_crt_, rsa_crt_;
  mbedtls_pk_context ec_key_, rsa_key_;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
  MemoryPipe stream_;
  // Parsed output of the most recent run_tls call.
  Flight flight_;
};

// ---------------------------------------------------------------- version floor

struct VersionCase {
  const char *name;
  int server_min_minor;
  int client_minor;
  int expected;
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

class ServerVersionFloor : public ServerFlight, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ServerVersionFloor, ClientBelowTheMinimumGetsProtocolVersionAlert) {
  const VersionCase &c = GetParam();
  configure(false, true, false);
  mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, c.server_min_minor);
  // Only suite 0xC00A is offered, an ECDSA suite that matches the EC certificate configured above.
  EXPECT_EQ(c.expected, run_tls(tls_hello(c.client_minor, {0xC00A})));
  // On refusal the server writes a protocol_version alert and no handshake messages.
  if (c.expected != 0) {
    EXPECT_EQ(std::vector<int>{MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION}, flight_.alerts);
    EXPECT_TRUE(flight_.messages.empty());
  } else {
    const std::string *hello = flight_.find(MBEDTLS_SSL_HS_SERVER_HELLO);
    ASSERT_NE(nullptr, hello);
    // The ServerHello starts with server_version; for a client at the floor the server answers
    // with the client's minor, e.g. 0x0302 for minor 2.
    EXPECT_EQ(0x0300 | c.client_minor, u16_at(*hello, 0));
  }
}

// Two clients one minor below the floor are refused, and one exactly at the floor is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerVersionFloor,
    ::testing::Values(VersionCase{"tls10_client_tls11_floor", MBEDTLS_SSL_MINOR_VERSION_2, MBEDTLS_SSL_MINOR_VERSION_1,
                                  MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION},
                      VersionCase{"ssl3_client_tls10_floor", MBEDTLS_SSL_MINOR_VERSION_1, MBEDTLS_SSL_MINOR_VERSION_0,
                                  MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION},
                      VersionCase{"tls11_client_tls11_floor", MBEDTLS_SSL_MINOR_VERSION_2, MBEDTLS_SSL_MINOR_VERSION_2, 0}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- suite choice

struct SuiteChoiceCase {
  const char *name;
  std::vector<int> offered;
  int minor;
  bool ec, rsa;  // the server's certificates
  int chosen;
};

void PrintTo(const SuiteChoiceCase &c, std::ostream *os) { *os << c.name; }

class ServerSuiteChoice : public ServerFlight, public ::testing::WithParamInterface<SuiteChoiceCase> {};

// The table expects the server's preference to decide among suites that the client offered and the
// server's key and version can serve.
TEST_P(ServerSuiteChoice, ServerOrderAmongUsableOfferedSuites) {
  const SuiteChoiceCase &c = GetParam();
  configure(false, c.ec, c.rsa);
  ASSERT_EQ(0, run_tls(tls_hello(c.minor, c.offered)));
  const std::string *hello = flight_.find(MBEDTLS_SSL_HS_SERVER_HELLO);
  ASSERT_NE(nullptr, hello);
  // version (2) + random (32) + session id length (1) + session id (32) = 67 bytes, so the suite
  // is at 67 and 68 and at least 69 bytes are needed.
  ASSERT_GE(hello->size(), 69u);
  // The session id length must be 32 for the suite to sit at offset 67.
  ASSERT_EQ(32, hello->at(34));  // a new session id
  EXPECT_EQ(c.chosen, u16_at(*hello, 67));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerSuiteChoice,
    ::testing::Values(SuiteChoiceCase{"ecdsa_client_order_ignored", {0xC009, 0xC00A}, 3, true, false, 0xC00A},
                      SuiteChoiceCase{"ecdsa_first_preference", {0xC00A, 0xC009}, 3, true, false, 0xC00A},
                      SuiteChoiceCase{"both_keys_first_preference", {0xC013, 0xC00A}, 3, true, true, 0xC00A},
                      SuiteChoiceCase{"rsa_only_skips_ecdsa_suite", {0xC013, 0xC027, 0xC00A}, 3, false, true, 0xC027},
                      SuiteChoiceCase{"tls11_skips_tls12_suite", {0xC013, 0xC027}, 2, false, true, 0xC013}),
    [](const ::testing::TestParamInfo<SuiteChoiceCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- ServerKeyExchange signature

struct SignatureCase {
  const char *name;
  int minor;
  std::string extension;  // signature_algorithms, or nothing
  mbedtls_md_type_t md;   // the hash the signature is made with
  // The TLS 1.1 case uses 0, because no hash/signature pair is written and the field is never
  // checked.
  int hash_code;          // its TLS 1.2 code (2 SHA-1, 4 SHA-256)
};

void PrintTo(const SignatureCase &c, std::ostream *os) { *os << c.name; }

class ServerKeyExchangeSignature : public ServerFlight, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(ServerKeyExchangeSignature, IsMadeWithTheExpectedHashAndVerifies) {
  const SignatureCase &c = GetParam();
  configure(false, true, false);
  ASSERT_EQ(0, run_tls(tls_hello(c.minor, {0xC00A}, c.extension)));
  const std::string *hello = flight_.find(MBEDTLS_SSL_HS_SERVER_HELLO);
  const std::string *ske = flight_.find(MBEDTLS_SSL_HS_SERVER_KEY_EXCHANGE);
  ASSERT_NE(nullptr, hello);
  ASSERT_NE(nullptr, ske);
  // Named curve secp256r1, then the point.
  ASSERT_GT(ske->size(), 4u);
  // curve_type 3 (named_curve), then group 0x0017; byte 3 is the point length, so a 65-byte point
  // gives params_len 69.
  ASSERT_EQ(std::string("\x03\x00\x17", 3), ske->substr(0, 3));
  size_t params_len = 4 + static_cast<unsigned char>(ske->at(3));
  size_t at = params_len;
  // Only TLS 1.2 puts a hash/signature pair between the parameters and the signature.
  if (c.minor == MBEDTLS_SSL_MINOR_VERSION_3) {
    ASSERT_GE(ske->size(), at + 2);
    EXPECT_EQ(c.hash_code, ske->at(at));
    EXPECT_EQ(3, ske->at(at + 1));  // ECDSA
    at += 2;
  }
  ASSERT_GE(ske->size(), at + 2);
  size_t sig_len = static_cast<size_t>(u16_at(*ske, at));
  // The signature must end the message exactly.
  ASSERT_EQ(ske->size(), at + 2 + sig_len);

  // The signed data is the client random, the server random and the ECDHE parameters. The client
  // random is taken to be 32 'r' bytes from client_hello_record, and the server random follows the
  // 2-byte version in the ServerHello.
  std::string signed_data = std::string(32, 'r') + hello->substr(2, 32) + ske->substr(0, params_len);
  const mbedtls_md_info_t *md = mbedtls_md_info_from_type(c.md);
  unsigned char hash[MBEDTLS_MD_MAX_SIZE];
  ASSERT_EQ(0, mbedtls_md(md, reinterpret_cast<const unsigned char *>(signed_data.data()), signed_data.size(), hash));
  EXPECT_EQ(0, mbedtls_pk_verify(&ec_crt_.pk, c.md, hash, mbedtls_md_get_size(md),
                                 reinterpret_cast<const unsigned char *>(ske->data()) + at + 2, sig_len));
}

// Without signature_algorithms, TLS 1.2 falls back to SHA-1. For the list 06 03, 02 03, 04 03 the
// table expects SHA-1, so pair 6 is passed over and the earliest acceptable hash is kept, not the
// strongest.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerKeyExchangeSignature,
    ::testing::Values(SignatureCase{"tls12_without_signature_algorithms", 3, "", MBEDTLS_MD_SHA1, 2},
                      SignatureCase{"tls12_sha256_offered", 3, signature_algorithms("\x04\x03"), MBEDTLS_MD_SHA256, 4},
                      SignatureCase{"tls12_first_acceptable_kept", 3,
                                    signature_algorithms(std::string("\x06\x03\x02\x03\x04\x03", 6)),
                                    MBEDTLS_MD_SHA1, 2},
                      SignatureCase{"tls11_sha1_for_ecdsa", 2, "", MBEDTLS_MD_SHA1, 0}),
    [](const ::testing::TestParamInfo<SignatureCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- CertificateRequest

struct RequestCase {
  const char *name;
  int minor;
  std::string types_and_algorithms;  // the body before the CA names
};

void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

class ServerCertificateRequest : public ServerFlight, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ServerCertificateRequest, ListsTypesAlgorithmsAndOurCaName) {
  configure(false, true, false);
  // Optional verification makes the server ask for a certificate; with the default none it does
  // not, as the test below checks.
  mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_OPTIONAL);
  ASSERT_EQ(0, run_tls(tls_hello(GetParam().minor, {0xC00A}, signature_algorithms("\x04\x03"))));
  const std::string *request = flight_.find(MBEDTLS_SSL_HS_CERTIFICATE_REQUEST);
  ASSERT_NE(nullptr, request);
  // The expected request names exactly one CA: the outer 16-bit length covers the inner 2-byte
  // length plus the raw subject DER.
  std::string dn(reinterpret_cast<const char *>(ca_.subject_raw.p), ca_.subject_raw.len);
  auto u16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  EXPECT_EQ(GetParam().types_and_algorithms + u16(dn.size() + 2) + u16(dn.size()) + dn, *request);
}

// 02 01 40 is one certificate type, 64. TLS 1.2 adds a 16-bit list length of 8 and four
// hash/signature pairs; TLS 1.1 has no algorithm list.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerCertificateRequest,
    ::testing::Values(RequestCase{"tls12", 3, std::string("\x02\x01\x40\x00\x08\x04\x01\x04\x03\x02\x01\x02\x03", 13)},
                      RequestCase{"tls11", 2, std::string("\x02\x01\x40", 3)}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return info.param.name; });

TEST_F(ServerFlight, NoCertificateRequestWhenTheVerifyModeIsNone) {
  configure(false, true, false);
  ASSERT_EQ(0, run_tls(tls_hello(3, {0xC00A})));
  EXPECT_NE(nullptr, flight_.find(MBEDTLS_SSL_HS_SERVER_HELLO_DONE));
  EXPECT_EQ(nullptr, flight_.find(MBEDTLS_SSL_HS_CERTIFICATE_REQUEST));
}

// ---------------------------------------------------------------- DTLS

class DtlsServerFlight : public ServerFlight {
 protected:
  // The server reads one ClientHello datagram and runs with the given timer
  // until it waits for the client or fails.
  template <class Timer>
  int run_dtls(Timer *timer, int max_calls = 20) {
    // The ClientHello is queued as one datagram before the handshake starts. Its extensions hold
    // only the curves; point formats are left out here.
    int ret = mbedtls_ssl_setup(&ssl_, &conf_);
    if (ret != 0) return ret;
    ClientHelloFields fields;
    fields.datagram = true;
    fields.suites = {0xC00A};
    fields.extensions = kCurves;
    datagrams_.to_layer.push_back(client_hello_record(fields));
    // Four IPv4 address bytes and a 16-bit port; the server stores them as the client's transport
    // id, which the cookie exchange depends on.
    const unsigned char id[] = {127, 0, 0, 1, 0x30, 0x39};
    mbedtls_ssl_set_client_transport_id(&ssl_, id, sizeof(id));
    mbedtls_ssl_set_bio(&ssl_, &datagrams_, DatagramPipe::send, DatagramPipe::recv, nullptr);
    // The timer callbacks decide when the server's flight is resent.
    mbedtls_ssl_set_timer_cb(&ssl_, timer, Timer::set, Timer::get);
    int calls = 0;
    // The ++calls < max_calls test allows at most max_calls handshake calls, so max_calls 1 allows
    // exactly one.
    do {
      ret = mbedtls_ssl_handshake(&ssl_);
    } while (ret == MBEDTLS_ERR_SSL_WANT_READ && ++calls < max_calls);
    return ret;
  }
  DatagramPipe datagrams_;
};

// Without any cookie configuration the first handshake fails with FEATURE_UNAVAILABLE and nothing
// is sent.
TEST_F(DtlsServerFlight, DefaultCookieCallbacksFailTheFirstHandshake) {
  configure(true, true, false);
  DelayTimer timer;
  EXPECT_EQ(MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE, run_dtls(&timer, 1));
  EXPECT_TRUE(datagrams_.from_layer.empty());
}

TEST_F(DtlsServerFlight, WithoutCookiesTheFlightGoesOut) {
  configure(true, true, false);
  // Null cookie callbacks switch the cookie exchange off, so the server answers the ClientHello
  // directly.
  mbedtls_ssl_conf_dtls_cookies(&conf_, nullptr, nullptr, nullptr);
  DelayTimer timer;
  EXPECT_EQ(MBEDTLS_ERR_SSL_WANT_READ, run_dtls(&timer, 1));
  ASSERT_FALSE(datagrams_.from_layer.empty());
  // Byte 13 is the first byte after the 13-byte DTLS record header: the handshake message type.
  EXPECT_EQ(MBEDTLS_SSL_HS_SERVER_HELLO, datagrams_.from_layer[0][13]);
}

// The server's flight is resent at each expiry, the delay doubling from the
// minimum to the maximum, then the handshake times out.
TEST_F(DtlsServerFlight, RetransmissionDoublesUpToTheMaximumThenTimesOut) {
  configure(true, true, false);
  mbedtls_ssl_conf_dtls_cookies(&conf_, nullptr, nullptr, nullptr);
  ExpiringTimer timer;
  EXPECT_EQ(MBEDTLS_ERR_SSL_TIMEOUT, run_dtls(&timer));
  // Delays double from 1000 up to 32000; the next 64000 is capped to the 60000 maximum, and when
  // that expires the handshake times out, giving seven sends.
  EXPECT_EQ((std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000}), timer.finals);
  // ServerHello, Certificate, ServerKeyExchange, ServerHelloDone, seven times,
  // the same messages in records with rising sequence numbers.
  const std::vector<std::string> &sent = datagrams_.from_layer;
  // Each of the four messages leaves as its own datagram, 28 in total.
  ASSERT_EQ(7u * 4u, sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    // Everything past the record header matches the first transmission of the same message.
    EXPECT_TRUE(sent[i].substr(13) == sent[i % 4].substr(13)) << i;
    // Byte 10 is the low byte of the 48-bit record sequence number, so datagram i carries sequence
    // number i (0 to 27).
    EXPECT_EQ(static_cast<char>(i), sent[i][10]) << i;
  }
}

TEST_F(DtlsServerFlight, CustomTimeoutRangeIsFollowed) {
  configure(true, true, false);
  mbedtls_ssl_conf_dtls_cookies(&conf_, nullptr, nullptr, nullptr);
  mbedtls_ssl_conf_handshake_timeout(&conf_, 300, 2000);
  ExpiringTimer timer;
  EXPECT_EQ(MBEDTLS_ERR_SSL_TIMEOUT, run_dtls(&timer));
  // 300, 600, 1200, then 2400 is capped to the 2000 maximum, after which the handshake times out.
  EXPECT_EQ((std::vector<uint32_t>{300, 600, 1200, 2000}), timer.finals);
}

}  // namespace
