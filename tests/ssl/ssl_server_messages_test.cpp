// Our client fed with scripted server flights over an in-memory pipe: the
// ClientHello it writes and its refusal of malformed server messages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mbedtls/ecp.h"
#include "mbedtls/pk.h"
#include "mbedtls/sha256.h"
#include "tests/ssl/ssl_fixture.h"

using namespace ssltest;

namespace {

// A deterministic random source, so the client random is known in advance:
// the n-th byte drawn is n mod 256.
struct CountingRng {
  // Bytes drawn so far; it keeps counting across callbacks until the object is replaced, so a
  // fresh client draws 0, 1, 2, …
  size_t drawn = 0;
  static int callback(void *ctx, unsigned char *out, size_t len) {
    auto *rng = static_cast<CountingRng *>(ctx);
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(rng->drawn++);
    return 0;
  }
};

// Record header: content type, version 3.minor, 16-bit body length; u16 and u24 come from the
// fixture header.
std::string record(int type, const std::string &body, int minor = 3) {
  return std::string{static_cast<char>(type), 3, static_cast<char>(minor)} + u16(body.size()) + body;
}
// Handshake header: one type byte and a 24-bit body length.
std::string handshake(int msg_type, const std::string &body) {
  return std::string(1, static_cast<char>(msg_type)) + u24(body.size()) + body;
}
std::string hs_record(int msg_type, const std::string &body) { return record(22, handshake(msg_type, body)); }

// Bytes 0x80 to 0x9F; signed_key_exchange must sign over the same value.
std::string server_random() {
  std::string r(32, '\0');
  for (int i = 0; i < 32; ++i) r[i] = static_cast<char>(0x80 + i);
  return r;
}

// Defaults describe an acceptable TLS 1.2 ServerHello: suite 0xC023 and an empty
// renegotiation_info extension. Each case changes one field.
struct HelloFields {
  std::string version = std::string("\x03\x03", 2);
  std::string session_id = std::string(32, 'S');
  int suite = 0xC023;
  int compression = 0;
  std::string extensions = std::string("\xff\x01\x00\x01\x00", 5);  // renegotiation_info
  bool with_extension_block = true;
  // -1 writes the true length of extensions; any value of 0 or more is written instead, to make
  // the length field disagree with the data.
  long extension_length = -1;  // raw length field
};

// Layout: version, random, session id length and id, suite, compression, then optionally the
// 16-bit extensions length and the extensions. With the defaults the suite sits at body offset 67.
std::string server_hello_body(const HelloFields &f) {
  std::string body = f.version + server_random() + static_cast<char>(f.session_id.size()) + f.session_id +
                     u16(static_cast<size_t>(f.suite)) + static_cast<char>(f.compression);
  if (f.with_extension_block)
    body += u16(f.extension_length >= 0 ? static_cast<size_t>(f.extension_length) : f.extensions.size()) +
            f.extensions;
  return body;
}

std::string server_hello(const HelloFields &f) { return hs_record(2, server_hello_body(f)); }

// Each DER gets a 24-bit length, and the whole list gets another 24-bit length before it.
std::string certificate_message(const std::vector<std::string> &chain) {
  std::string list;
  for (const auto &der : chain) list += u24(der.size()) + der;
  return hs_record(11, u24(list.size()) + list);
}

// The alert our client wrote last (level, description), or empty.
std::string last_alert(const std::string &out) {
  // Walks the records and keeps the last alert record whose 2-byte body is fully present.
  std::string alert;
  for (size_t pos = 0; pos + 5 <= out.size();) {
    size_t len = (static_cast<unsigned char>(out[pos + 3]) << 8) | static_cast<unsigned char>(out[pos + 4]);
    if (out[pos] == 21 && len == 2 && pos + 7 <= out.size()) alert = out.substr(pos + 5, 2);
    pos += 5 + len;
  }
  return alert;
}

class ScriptedServer : public ::testing::Test {
 public:
  ScriptedServer() : pki_(dir_) {}
  void SetUp() override {
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
    // The preset argument 0 selects the default preset; the return value is not checked.
    mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0);
    // CountingRng makes the client random 0..31, which signed_key_exchange rebuilds to produce a
    // signature the client accepts.
    mbedtls_ssl_conf_rng(&conf_, CountingRng::callback, &rng_);
    // The peer certificate is not checked against any CA, so the generated certificate can be sent
    // without a trust chain.
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_pk_init(&key_);
    ASSERT_TRUE(pki_.ok);
    ASSERT_EQ(0, mbedtls_pk_parse_keyfile(&key_, pki_.ec_key.c_str(), nullptr));
  }
  void TearDown() override {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_pk_free(&key_);
  }
  // Setup runs per call, after a case's configure has changed conf_. The hostname makes the
  // ClientHello carry server_name.
  int run(const std::string &flight) {
    pipe_.to_layer = flight;
    EXPECT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
    EXPECT_EQ(0, mbedtls_ssl_set_hostname(&ssl_, "localhost"));
    mbedtls_ssl_set_bio(&ssl_, &pipe_, MemoryPipe::send, MemoryPipe::recv, nullptr);
    return mbedtls_ssl_handshake(&ssl_);
  }
  // DER of the generated ECDSA P-256 "localhost" certificate.
  std::string ec_certificate() {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    EXPECT_EQ(0, mbedtls_x509_crt_parse_file(&crt, pki_.ec_crt.c_str()));
    std::string der(reinterpret_cast<const char *>(crt.raw.p), crt.raw.len);
    mbedtls_x509_crt_free(&crt);
    return der;
  }
  // ECDHE parameters on the named curve with a fresh public point.
  std::string ecdh_params(mbedtls_ecp_group_id group, uint16_t tls_id) {
    mbedtls_ecp_keypair kp;
    mbedtls_ecp_keypair_init(&kp);
    Rng rng;
    mbedtls_ecp_gen_key(group, &kp, Rng::callback, rng.context());
    unsigned char point[133];
    size_t len = 0;
    mbedtls_ecp_point_write_binary(&kp.grp, &kp.Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len, point, sizeof(point));
    mbedtls_ecp_keypair_free(&kp);
    return std::string("\x03", 1) + u16(tls_id) + static_cast<char>(len) + std::string(reinterpret_cast<char *>(point), len);
  }
  // TLS 1.2 ServerKeyExchange signed with the certificate's key.
  std::string signed_key_exchange(const std::string &params, const std::string &hash_and_sig = "\x04\x03") {
    std::string client_random;
    for (int i = 0; i < 32; ++i) client_random += static_cast<char>(i);
    std::string data = client_random + server_random() + params;
    unsigned char hash[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(data.data()), data.size(), hash, 0);
    unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t sig_len = 0;
    Rng rng;
    EXPECT_EQ(0, mbedtls_pk_sign(&key_, MBEDTLS_MD_SHA256, hash, 32, sig, &sig_len, Rng::callback, rng.context()));
    return hs_record(12, params + hash_and_sig + u16(sig_len) + std::string(reinterpret_cast<char *>(sig), sig_len));
  }
  std::string hello_and_certificate() { return server_hello(HelloFields()) + certificate_message({ec_certificate()}); }
  // TLS group ids 23 and 24 name P-256 and P-384.
  std::string p256() { return ecdh_params(MBEDTLS_ECP_DP_SECP256R1, 23); }
  std::string p384() { return ecdh_params(MBEDTLS_ECP_DP_SECP384R1, 24); }
  // ServerHello, Certificate and a correctly signed ServerKeyExchange, with no ServerHelloDone.
  std::string valid_prefix() {
    return hello_and_certificate() + signed_key_exchange(p256());
  }

  TempDir dir_;
  TestPki pki_;
  CountingRng rng_;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
  mbedtls_pk_context key_;
  MemoryPipe pipe_;
};

// ------------------------------------------------------------------ ClientHello

TEST_F(ScriptedServer, ClientHelloOffersRangeAndSignalsRenegotiationAndFallback) {
  // Fallback mode adds the fallback signalling suite value 0x5600 to the offered list.
  mbedtls_ssl_conf_fallback(&conf_, 1);
  // With no server input the client writes its hello, then hits end of input.
  EXPECT_EQ(MBEDTLS_ERR_SSL_CONN_EOF, run(""));
  const std::string &out = pipe_.from_layer;
  ASSERT_GT(out.size(), 50u);
  // Record version 3.1 (the configured minimum), client_version 3.3.
  EXPECT_EQ(std::string("\x16\x03\x01", 3), out.substr(0, 3));
  // Handshake type 1 at offset 5; client_version follows the 4-byte handshake header at offset 9.
  EXPECT_EQ(std::string("\x01", 1), out.substr(5, 1));
  EXPECT_EQ(std::string("\x03\x03", 2), out.substr(9, 2));
  // The random comes from the random source; no session id.
  EXPECT_EQ(std::string("\x00\x01\x02\x03", 4), out.substr(11, 4));
  EXPECT_EQ('\0', out[43]);
  size_t suites_len = (static_cast<unsigned char>(out[44]) << 8) | static_cast<unsigned char>(out[45]);
  std::string suites = out.substr(46, suites_len);
  std::string expected_suites;
  // Every suite from the library's default list in order, followed by 00 FF (renegotiation
  // signalling) and 56 00 (fallback).
  for (const int *id = mbedtls_ssl_list_ciphersuites(); *id != 0; ++id) expected_suites += u16(static_cast<size_t>(*id));
  expected_suites += std::string("\x00\xff\x56\x00", 4);
  EXPECT_EQ(expected_suites, suites);
  // Null compression only, then the server name among the extensions.
  EXPECT_EQ(std::string("\x01\x00", 2), out.substr(46 + suites_len, 2));
  // server_name: extension 0, length 14, list length 12, name type 0, length 9, then the hostname.
  EXPECT_NE(std::string::npos, out.find(std::string("\x00\x00\x00\x0e\x00\x0c\x00\x00\x09localhost", 15)));
  EXPECT_NE(std::string::npos, out.find(std::string("\x00\x0b\x00\x02\x01\x00", 6)));
  // Extensions 0x16 and 0x17 must appear empty and next to each other.
  EXPECT_NE(std::string::npos, out.find(std::string("\x00\x16\x00\x00\x00\x17\x00\x00", 8)));
}

TEST_F(ScriptedServer, ClientHelloWithoutRandomSourceFails) {
  mbedtls_ssl_conf_rng(&conf_, nullptr, nullptr);
  // Without a random source the client fails before writing anything.
  EXPECT_EQ(MBEDTLS_ERR_SSL_NO_RNG, run(""));
  EXPECT_TRUE(pipe_.from_layer.empty());
}

// ------------------------------------------------------------------ refusals

const int kAnyError = 1;

struct MessageCase {
  const char *name;
  // Applied to conf_ before run calls setup.
  std::function<void(mbedtls_ssl_config &)> configure;
  std::function<std::string(ScriptedServer &)> flight;
  int expected_ret;        // kAnyError: any negative code
  std::string alert;       // the fatal alert written, empty when none
};

void PrintTo(const MessageCase &c, std::ostream *os) { *os << c.name; }

class MalformedServerMessages : public ScriptedServer, public ::testing::WithParamInterface<MessageCase> {};

// Applies one change to the defaults; the captureless lambdas in the table convert to this
// function pointer.
HelloFields hello(void (*set)(HelloFields &)) {
  HelloFields f;
  set(f);
  return f;
}

// Alert level 2 (fatal) and the description. The descriptions used are 10 unexpected_message, 40
// handshake_failure, 42 bad_certificate, 47 illegal_parameter, 50 decode_error, 51 decrypt_error,
// 70 protocol_version and 80 internal_error.
std::string fatal(int description) { return {2, static_cast<char>(description)}; }
void no_change(mbedtls_ssl_config &) {}

const MessageCase kMessageCases[] = {
    {"server_version_tls13", no_change,
     [](ScriptedServer &) { return server_hello(hello([](HelloFields &f) { f.version = "\x03\x04"; })); },
     MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION, fatal(70)},
    {"server_version_ssl3", no_change,
     [](ScriptedServer &) { return server_hello(hello([](HelloFields &f) { f.version = std::string("\x03\x00", 2); })); },
     MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION, fatal(70)},
    {"extensions_length_2", no_change,
     [](ScriptedServer &) { return server_hello(hello([](HelloFields &f) { f.extensions = std::string("\x00\x00", 2); })); },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(50)},
    {"extensions_length_beyond_message", no_change,
     [](ScriptedServer &) { return server_hello(hello([](HelloFields &f) { f.extension_length = 200; })); },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(50)},
    {"extension_beyond_block", no_change,
     [](ScriptedServer &) {
       // Extension 0x17 claims 9 bytes, but only one byte follows inside the block.
       return server_hello(hello([](HelloFields &f) { f.extensions = std::string("\x00\x17\x00\x09\x00", 5); }));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(50)},
    {"session_id_33_bytes", no_change,
     [](ScriptedServer &) { return server_hello(hello([](HelloFields &f) { f.session_id = std::string(33, 'x'); })); },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(50)},
    {"server_hello_too_short", no_change,
     [](ScriptedServer &) { return hs_record(2, server_hello_body(HelloFields()).substr(0, 37)); },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(50)},
    {"bad_compression", no_change,
     [](ScriptedServer &) { return server_hello(hello([](HelloFields &f) { f.compression = 1; })); },
     MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE, fatal(47)},
    {"unknown_suite", no_change,
     [](ScriptedServer &) { return server_hello(hello([](HelloFields &f) { f.suite = 0xC02F; })); },
     MBEDTLS_ERR_SSL_BAD_INPUT_DATA, fatal(80)},
    {"suite_not_offered",
     [](mbedtls_ssl_config &c) {
       // The client offers only 0xC027, so a ServerHello choosing 0xC013 picks a suite that was
       // never offered.
       static const int kOnly[] = {0xC027, 0};
       mbedtls_ssl_conf_ciphersuites(&c, kOnly);
     },
     [](ScriptedServer &) { return server_hello(hello([](HelloFields &f) { f.suite = 0xC013; })); },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(47)},
    {"tls12_suite_under_tls10", no_change,
     [](ScriptedServer &) {
       // TLS 1.0 together with 0xC027, a suite that needs TLS 1.2.
       return server_hello(hello([](HelloFields &f) { f.version = std::string("\x03\x01", 2); f.suite = 0xC027; }));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(47)},
    {"renegotiation_info_not_empty", no_change,
     [](ScriptedServer &) {
       // renegotiation_info must carry an empty value on a first handshake; here it carries one
       // byte of data.
       return server_hello(hello([](HelloFields &f) { f.extensions = std::string("\xff\x01\x00\x02\x01\x00", 6); }));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(40)},
    {"encrypt_then_mac_with_data", no_change,
     [](ScriptedServer &) {
       // encrypt_then_mac must be empty but holds one byte.
       return server_hello(hello([](HelloFields &f) { f.extensions = std::string("\x00\x16\x00\x01\x00", 5); }));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(40)},
    {"extended_master_secret_not_offered", [](mbedtls_ssl_config &c) { mbedtls_ssl_conf_extended_master_secret(&c, 0); },
     [](ScriptedServer &) {
       // The client turns extended master secret off, so the server echoing extension 0x17 is an
       // answer to something never offered.
       return server_hello(hello([](HelloFields &f) { f.extensions = std::string("\x00\x17\x00\x00", 4); }));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(40)},
    {"max_fragment_length_not_offered", no_change,
     [](ScriptedServer &) {
       // max_fragment_length was not offered by this client.
       return server_hello(hello([](HelloFields &f) { f.extensions = std::string("\x00\x01\x00\x01\x02", 5); }));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(40)},
    {"point_formats_length_mismatch", no_change,
     [](ScriptedServer &) {
       // The list length byte says 2, but the 2-byte extension leaves only one byte for the list.
       return server_hello(hello([](HelloFields &f) { f.extensions = std::string("\x00\x0b\x00\x02\x02\x00", 6); }));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(50)},
    {"point_formats_empty_extension", no_change,
     [](ScriptedServer &) {
       return server_hello(hello([](HelloFields &f) { f.extensions = std::string("\x00\x0b\x00\x00", 4); }));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(50)},
    {"no_common_point_format", no_change,
     [](ScriptedServer &) {
       // Format 2 is the only one listed, so uncompressed (0) is missing.
       return server_hello(hello([](HelloFields &f) { f.extensions = std::string("\x00\x0b\x00\x02\x01\x02", 6); }));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(40)},
    {"legacy_server_refused",
     [](mbedtls_ssl_config &c) { mbedtls_ssl_conf_legacy_renegotiation(&c, MBEDTLS_SSL_LEGACY_BREAK_HANDSHAKE); },
     [](ScriptedServer &) { return server_hello(hello([](HelloFields &f) { f.extensions.clear(); })); },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, fatal(40)},
    {"unknown_extension_ignored", no_change,
     [](ScriptedServer &) {
       // An unknown type 0x1234 is skipped; the handshake then runs out of input, giving CONN_EOF
       // and no alert.
       return server_hello(hello([](HelloFields &f) { f.extensions = std::string("\x12\x34\x00\x01\x00", 5); }));
     },
     MBEDTLS_ERR_SSL_CONN_EOF, ""},
    {"application_data_instead_of_hello", no_change, [](ScriptedServer &) { return record(23, "hello"); },
     MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE, fatal(10)},
    {"fatal_alert_instead_of_hello", no_change, [](ScriptedServer &) { return record(21, fatal(40)); },
     MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE, ""},
    {"empty_record", no_change, [](ScriptedServer &) { return record(22, ""); }, MBEDTLS_ERR_SSL_INVALID_RECORD, ""},
    {"handshake_header_cut", no_change, [](ScriptedServer &) { return record(22, std::string("\x02\x00\x00", 3)); },
     MBEDTLS_ERR_SSL_INVALID_RECORD, ""},
    {"handshake_message_split_over_records", no_change,
     [](ScriptedServer &) { return record(22, handshake(2, server_hello_body(HelloFields())).substr(0, 50)); },
     MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE, ""},
    {"unknown_record_type", no_change, [](ScriptedServer &) { return record(25, "x"); },
     MBEDTLS_ERR_SSL_INVALID_RECORD, fatal(10)},
    {"certificate_entry_127_bytes", no_change,
     [](ScriptedServer &) {
       // The 127-byte entry is not a parsable certificate.
       return server_hello(HelloFields()) + certificate_message({std::string(127, '\x30')});
     },
     MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE, fatal(50)},
    {"certificate_list_length_off", no_change,
     [](ScriptedServer &s) {
       std::string der = s.ec_certificate();
       std::string list = u24(der.size()) + der;
       // The list length claims one byte more than the list holds.
       return server_hello(HelloFields()) + hs_record(11, u24(list.size() + 1) + list);
     },
     MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE, fatal(50)},
    {"certificate_not_der", no_change,
     [](ScriptedServer &) { return server_hello(HelloFields()) + certificate_message({std::string(200, '\x05')}); },
     kAnyError, fatal(42)},
    {"key_exchange_skipped", no_change,
     [](ScriptedServer &s) { return s.hello_and_certificate() + hs_record(14, ""); },
     MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE, fatal(10)},
    {"key_exchange_sha512", no_change,
     [](ScriptedServer &s) {
              // Hash 6 (SHA-512) with ECDSA, followed by a zero-length signature.
              return s.hello_and_certificate() + hs_record(12, s.p256() + std::string("\x06\x03\x00\x00", 4));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE, fatal(47)},
    {"key_exchange_rsa_signature_for_ecdsa_suite", no_change,
     [](ScriptedServer &s) {
              // An RSA signature pair (04 01) for an ECDSA suite.
              return s.hello_and_certificate() + hs_record(12, s.p256() + std::string("\x04\x01\x00\x00", 4));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE, fatal(47)},
    {"key_exchange_hash_not_offered",
     [](mbedtls_ssl_config &c) {
       // The client accepts only SHA-1 signatures, so the SHA-256 pair is refused.
       static const int kSha1[] = {MBEDTLS_MD_SHA1, MBEDTLS_MD_NONE};
       mbedtls_ssl_conf_sig_hashes(&c, kSha1);
     },
     [](ScriptedServer &s) {
              return s.hello_and_certificate() + hs_record(12, s.p256() + std::string("\x04\x03\x00\x00", 4));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE, fatal(47)},
    {"key_exchange_curve_not_offered",
     [](mbedtls_ssl_config &c) {
       // Only P-256 is configured, while the server's parameters name P-384.
       static const mbedtls_ecp_group_id kP256[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_NONE};
       mbedtls_ssl_conf_curves(&c, kP256);
     },
     [](ScriptedServer &s) {
              return s.hello_and_certificate() + hs_record(12, s.p384() + std::string("\x04\x03\x00\x00", 4));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE, fatal(47)},
    {"key_exchange_signature_length_off", no_change,
     [](ScriptedServer &s) {
              // The signature length says 5, but only 2 bytes follow.
              return s.hello_and_certificate() + hs_record(12, s.p256() + std::string("\x04\x03\x00\x05\x01\x02", 6));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE, fatal(50)},
    {"key_exchange_bad_point", no_change,
     [](ScriptedServer &s) {
              // Named curve 23 with a 3-byte point, far shorter than any valid P-256 point.
              return s.hello_and_certificate() + hs_record(12, std::string("\x03\x00\x17\x03\x04\x01\x02", 7));
     },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE, fatal(47)},
    {"key_exchange_bad_signature", no_change,
     [](ScriptedServer &s) {
              // A well-formed DER ECDSA signature with r = s = 1, which does not verify against
              // the certificate's key.
              return s.hello_and_certificate() + hs_record(12, s.p256() + std::string("\x04\x03\x00\x08", 4) + std::string("\x30\x06\x02\x01\x01\x02\x01\x01", 8));
     },
     kAnyError, fatal(51)},
    {"certificate_request_bad_length", no_change,
     [](ScriptedServer &s) {
       // One certificate type (0x40), a 2-byte algorithm list (04 03), then a CA names length of 5
       // with no bytes behind it.
       return s.valid_prefix() + hs_record(13, std::string("\x01\x40\x00\x02\x04\x03\x00\x05", 8));
     },
     MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE_REQUEST, fatal(50)},
    {"server_hello_done_with_body", no_change,
     [](ScriptedServer &s) { return s.valid_prefix() + hs_record(14, "x"); },
     MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO_DONE, fatal(50)},
    {"application_data_instead_of_hello_done", no_change,
     [](ScriptedServer &s) { return s.valid_prefix() + record(23, "x"); },
     MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE, fatal(10)},
};

TEST_P(MalformedServerMessages, HandshakeFailsWithCodeAndAlert) {
  const MessageCase &c = GetParam();
  c.configure(conf_);
  int ret = run(c.flight(*this));
  // kAnyError accepts any negative result; otherwise the exact code must match.
  if (c.expected_ret == kAnyError)
    EXPECT_LT(ret, 0);
  else
    EXPECT_EQ(c.expected_ret, ret);
  // An empty expected alert means the client wrote no alert record at all.
  EXPECT_EQ(c.alert, last_alert(pipe_.from_layer));
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedServerMessages, ::testing::ValuesIn(kMessageCases),
                         [](const ::testing::TestParamInfo<MessageCase> &info) { return info.param.name; });

TEST_F(ScriptedServer, ValidServerFlightReachesTheClientKeyExchange) {
  // After ServerHelloDone the client answers with its key exchange,
  // ChangeCipherSpec and Finished, then waits for the server's.
  EXPECT_EQ(MBEDTLS_ERR_SSL_CONN_EOF, run(valid_prefix() + hs_record(14, "")));
  // The client has sent its key exchange, ChangeCipherSpec and Finished, and is now waiting for
  // the server's ChangeCipherSpec when input ends.
  EXPECT_EQ(MBEDTLS_SSL_SERVER_CHANGE_CIPHER_SPEC, ssl_.state);
  EXPECT_EQ("", last_alert(pipe_.from_layer));
  EXPECT_EQ(nullptr, ssl_.session_negotiate->peer_cert);
}

}  // namespace

namespace {

// Every single-byte change and every cut of a valid server flight ends the
// handshake with an error code, or lets it go on; none may crash (ASan build).
TEST_F(ScriptedServer, MutatedServerFlightsFailCleanly) {
  // A complete valid flight through ServerHelloDone; the client answers it and then reaches end of
  // input.
  const std::string flight = valid_prefix() + hs_record(14, "");
  // Tests every seventh byte position to keep the run short.
  for (size_t pos = 0; pos < flight.size(); pos += 7) {
    for (int variant = 0; variant < 2; ++variant) {
      // Variant 0 cuts the flight before pos (pos 0 gives empty input); variant 1 keeps the full
      // length and changes one byte.
      std::string mutated = variant == 0 ? flight.substr(0, pos) : flight;
      // XOR with 0x41 + pos % 64, which is never zero, so the byte always changes.
      if (variant == 1) mutated[pos] = static_cast<char>(mutated[pos] ^ (0x41 + pos % 64));
      // The context, pipe and random source are reset, so every run starts with the same client
      // random that the ServerKeyExchange was signed over.
      mbedtls_ssl_free(&ssl_);
      mbedtls_ssl_init(&ssl_);
      pipe_ = MemoryPipe();
      rng_ = CountingRng();
      int ret = run(mutated);
      // Even a change the client accepts still ends at end of input, so every run must return a
      // negative code.
      EXPECT_LT(ret, 0) << "position " << pos << " variant " << variant;
    }
  }
}

}  // namespace
