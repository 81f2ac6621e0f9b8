// Configuration defaults, setters and context functions of the SSL layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/ssl/ssl_fixture.h"
#include "zubo_middleware/tls/mbedtls/ssl_core.h"

using namespace ssltest;

namespace {

// Each test gets a freshly initialised config and context, and TearDown frees both. A test that
// frees the context itself must leave it ready for that second free, as the allocation test does
// by calling init again.
class SslApi : public ::testing::Test {
 protected:
  void SetUp() override {
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
  }
  void TearDown() override {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
  }
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
};

TEST_F(SslApi, ClientDefaults) {
  // Flags 0 selects the default preset. Every later check reads config fields directly, so this
  // call must succeed first.
  ASSERT_EQ(0, mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0));
  EXPECT_EQ(unsigned(MBEDTLS_SSL_VERIFY_REQUIRED), conf_.authmode);
  EXPECT_EQ(1u, conf_.arc4_disabled);
  EXPECT_EQ(1u, conf_.encrypt_then_mac);
  EXPECT_EQ(1u, conf_.extended_ms);
  EXPECT_EQ(1u, conf_.cert_req_ca_list);
  EXPECT_EQ(MBEDTLS_SSL_MINOR_VERSION_1, conf_.min_minor_ver);
  EXPECT_EQ(MBEDTLS_SSL_MINOR_VERSION_3, conf_.max_minor_ver);
  // These are the handshake timeout bounds in milliseconds. They are the 1000 and 60000 that the
  // scripted DTLS retransmission test sees as its first and last timer values.
  EXPECT_EQ(1000u, conf_.hs_timeout_min);
  EXPECT_EQ(60000u, conf_.hs_timeout_max);
  EXPECT_EQ(1024u, conf_.dhm_min_bitlen);
  // A client gets no Diffie-Hellman modulus by default, so its bit length is 0; the server case
  // below differs.
  EXPECT_EQ(0u, mbedtls_mpi_bitlen(&conf_.dhm_P));
  EXPECT_EQ(0u, conf_.read_timeout);
  EXPECT_EQ(0u, conf_.mfl_code);
  EXPECT_EQ(0u, conf_.srtp_profiles_count);
  // Every per-version slot holds the same default list pointer.
  for (const int *list : conf_.ciphersuite_list) EXPECT_EQ(mbedtls_ssl_list_ciphersuites(), list);
  // Both cookie callbacks are present and refuse until the caller sets its own.
  ASSERT_NE(nullptr, conf_.f_cookie_write);
  ASSERT_NE(nullptr, conf_.f_cookie_check);
  // Null pointers and zero lengths are enough here, since the default check returns its refusal
  // without the call failing on them.
  EXPECT_EQ(MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE, conf_.f_cookie_check(nullptr, nullptr, 0, nullptr, 0));
}

// Server defaults over datagram transport differ from the client ones: no peer verification,
// minimum minor version 2, and a 2048-bit modulus with generator 2.
TEST_F(SslApi, ServerDefaultsCarryTheRfc3526Group) {
  ASSERT_EQ(0, mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM, 0));
  EXPECT_EQ(unsigned(MBEDTLS_SSL_VERIFY_NONE), conf_.authmode);
  EXPECT_EQ(MBEDTLS_SSL_MINOR_VERSION_2, conf_.min_minor_ver);
  EXPECT_EQ(2048u, mbedtls_mpi_bitlen(&conf_.dhm_P));
  EXPECT_EQ(0, mbedtls_mpi_cmp_int(&conf_.dhm_G, 2));
}

TEST_F(SslApi, DefaultSuiteOrder) {
  const int expected[] = {0xC00A, 0xC014, 0xC023, 0xC027, 0xC009, 0xC013,
                          0xC00F, 0xC005, 0xC029, 0xC00E, 0xC025, 0xC004, 0};
  const int *list = mbedtls_ssl_list_ciphersuites();
  // The expected table ends in 0, so index 12 checks the terminator. The default list therefore
  // holds exactly these 12 suites, in this order.
  for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) EXPECT_EQ(expected[i], list[i]) << i;
  EXPECT_STREQ("TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256", mbedtls_ssl_get_ciphersuite_name(0xC027));
  // 0xC007 is not in the default list yet still resolves by name, so name lookup is not limited to
  // the offered suites.
  EXPECT_EQ(0xC007, mbedtls_ssl_get_ciphersuite_id("TLS-ECDHE-ECDSA-WITH-RC4-128-SHA"));
}

TEST_F(SslApi, SuiteBPresetLeavesNoSuiteToOffer) {
  ASSERT_EQ(0, mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                           MBEDTLS_SSL_PRESET_SUITEB));
  // The Suite B preset raises the minimum minor version to 3.
  EXPECT_EQ(MBEDTLS_SSL_MINOR_VERSION_3, conf_.min_minor_ver);
  Rng rng;
  mbedtls_ssl_conf_rng(&conf_, Rng::callback, rng.context());
  ASSERT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
  MemoryPipe pipe;
  mbedtls_ssl_set_bio(&ssl_, &pipe, MemoryPipe::send, MemoryPipe::recv, nullptr);
  // Nothing is queued for the client to read. The handshake ends with CONN_EOF after its
  // ClientHello has been written to the pipe.
  EXPECT_EQ(MBEDTLS_ERR_SSL_CONN_EOF, mbedtls_ssl_handshake(&ssl_));
  // Only the renegotiation signalling value is offered.
  ASSERT_GT(pipe.from_layer.size(), 49u);
  // Offset 44 is 5 record header bytes, 4 handshake header bytes, 2 version bytes, 32 random bytes
  // and a 1-byte empty session id length. At that offset, a suite list length of 2 is followed by
  // a single suite.
  EXPECT_EQ(std::string("\x00\x02\x00\xff", 4), pipe.from_layer.substr(44, 4));
}

TEST_F(SslApi, SetterBounds) {
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0);
  EXPECT_EQ(0, mbedtls_ssl_conf_max_frag_len(&conf_, MBEDTLS_SSL_MAX_FRAG_LEN_4096));
  // 5 is not an accepted code, so the call fails and mfl_code keeps the 4096 code set just before.
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, mbedtls_ssl_conf_max_frag_len(&conf_, 5));
  EXPECT_EQ(unsigned(MBEDTLS_SSL_MAX_FRAG_LEN_4096), conf_.mfl_code);

  static const int kOnly[] = {0xC013, 0};
  // A major other than 3, or a minor above 3, is ignored, so every slot still points at the
  // default list.
  mbedtls_ssl_conf_ciphersuites_for_version(&conf_, kOnly, 2, 3);
  mbedtls_ssl_conf_ciphersuites_for_version(&conf_, kOnly, 3, 4);
  for (const int *list : conf_.ciphersuite_list) EXPECT_EQ(mbedtls_ssl_list_ciphersuites(), list);
  mbedtls_ssl_conf_ciphersuites_for_version(&conf_, kOnly, 3, 2);
  // Slots are indexed by minor version: (3, 2) replaces only slot 2, storing the caller's array
  // pointer itself.
  EXPECT_EQ(kOnly, conf_.ciphersuite_list[2]);

  // A failed parse leaves the modulus empty.
  EXPECT_NE(0, mbedtls_ssl_conf_dh_param(&conf_, "not hex", "02"));
  EXPECT_EQ(0u, mbedtls_mpi_bitlen(&conf_.dhm_P));
  // Sixteen hex digits give a 64-bit modulus, and the setter accepts it even though dhm_min_bitlen
  // is 1024.
  EXPECT_EQ(0, mbedtls_ssl_conf_dh_param(&conf_, "FFFFFFFFFFFFFFC5", "05"));
  EXPECT_EQ(64u, mbedtls_mpi_bitlen(&conf_.dhm_P));
}

TEST_F(SslApi, HostNameLength) {
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0);
  ASSERT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
  // 255 characters is the longest accepted host name; 256 is refused.
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, mbedtls_ssl_set_hostname(&ssl_, std::string(256, 'h').c_str()));
  EXPECT_EQ(0, mbedtls_ssl_set_hostname(&ssl_, std::string(255, 'h').c_str()));
  EXPECT_EQ(255u, std::strlen(ssl_.hostname));
  // Passing null succeeds and clears the stored name.
  EXPECT_EQ(0, mbedtls_ssl_set_hostname(&ssl_, nullptr));
  EXPECT_EQ(nullptr, ssl_.hostname);
}

TEST_F(SslApi, HandshakeNeedsAConfigurationAndEndsAtOnceWhenOver) {
  // Before setup the context has no configuration, and each of these entry points rejects it with
  // BAD_INPUT_DATA.
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, mbedtls_ssl_handshake(&ssl_));
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, mbedtls_ssl_read(&ssl_, nullptr, 0));
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, mbedtls_ssl_write(&ssl_, nullptr, 0));
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, mbedtls_ssl_close_notify(&ssl_));
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0);
  ASSERT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
  // With the state forced to HANDSHAKE_OVER, handshake returns 0 at once, while a single step past
  // the end is refused.
  ssl_.state = MBEDTLS_SSL_HANDSHAKE_OVER;
  EXPECT_EQ(0, mbedtls_ssl_handshake(&ssl_));
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, mbedtls_ssl_handshake_step(&ssl_));
}

TEST_F(SslApi, VersionNames) {
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0);
  // The name depends on conf's transport and on minor_ver, so conf is pointed at the config
  // directly instead of calling setup. It is cleared again at the end.
  ssl_.conf = &conf_;
  const char *stream[] = {"SSLv3.0", "TLSv1.0", "TLSv1.1", "TLSv1.2", "unknown"};
  // Minors 0 to 3 name SSLv3.0 through TLSv1.2; 4 falls outside the table and gives "unknown".
  for (int minor = 0; minor < 5; ++minor) {
    ssl_.minor_ver = minor;
    EXPECT_STREQ(stream[minor], mbedtls_ssl_get_version(&ssl_));
  }
  // Over datagram transport, minors 3 and 2 name DTLS 1.2 and 1.0, and minor 1 has no DTLS name.
  mbedtls_ssl_conf_transport(&conf_, MBEDTLS_SSL_TRANSPORT_DATAGRAM);
  ssl_.minor_ver = MBEDTLS_SSL_MINOR_VERSION_3;
  EXPECT_STREQ("DTLSv1.2", mbedtls_ssl_get_version(&ssl_));
  ssl_.minor_ver = MBEDTLS_SSL_MINOR_VERSION_2;
  EXPECT_STREQ("DTLSv1.0", mbedtls_ssl_get_version(&ssl_));
  ssl_.minor_ver = MBEDTLS_SSL_MINOR_VERSION_1;
  EXPECT_STREQ("unknown (DTLS)", mbedtls_ssl_get_version(&ssl_));
  ssl_.conf = nullptr;
}

TEST_F(SslApi, DatagramVersionEncoding) {
  unsigned char wire[2];
  // Major 3 minor 2 is written as FE FF and minor 3 as FE FD; the first byte is FE both times.
  mbedtls_ssl_write_version(3, 2, MBEDTLS_SSL_TRANSPORT_DATAGRAM, wire);
  EXPECT_EQ(0xFE, wire[0]);
  EXPECT_EQ(0xFF, wire[1]);
  mbedtls_ssl_write_version(3, 3, MBEDTLS_SSL_TRANSPORT_DATAGRAM, wire);
  EXPECT_EQ(0xFD, wire[1]);
  int major = 0, minor = 0;
  // Reading FE FD back gives 3 and 3, and changing the second byte to FF gives minor 2, mirroring
  // the writes.
  mbedtls_ssl_read_version(&major, &minor, MBEDTLS_SSL_TRANSPORT_DATAGRAM, wire);
  EXPECT_EQ(3, major);
  EXPECT_EQ(3, minor);
  wire[1] = 0xFF;
  mbedtls_ssl_read_version(&major, &minor, MBEDTLS_SSL_TRANSPORT_DATAGRAM, wire);
  EXPECT_EQ(2, minor);
}

TEST_F(SslApi, QueriesBeforeAnyHandshake) {
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0);
  // Right after init, with no session, the verify result has all bits set; after setup it reads 0.
  EXPECT_EQ(0xFFFFFFFFu, mbedtls_ssl_get_verify_result(&ssl_));
  ASSERT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
  EXPECT_EQ(0u, mbedtls_ssl_get_verify_result(&ssl_));
  EXPECT_EQ(nullptr, mbedtls_ssl_get_ciphersuite(&ssl_));
  EXPECT_EQ(nullptr, mbedtls_ssl_get_peer_cert(&ssl_));
  // 5 is just the stream record header, since no transform is active yet. The fragment limit is
  // the full 16384 because no mfl code was set.
  EXPECT_EQ(5, mbedtls_ssl_get_record_expansion(&ssl_));
  EXPECT_EQ(16384u, mbedtls_ssl_get_max_frag_len(&ssl_));
  EXPECT_EQ(0u, mbedtls_ssl_get_bytes_avail(&ssl_));
  EXPECT_EQ(0, mbedtls_ssl_check_pending(&ssl_));
  // Both record buffers are allocated at the full MBEDTLS_SSL_BUFFER_LEN.
  EXPECT_EQ(size_t(MBEDTLS_SSL_BUFFER_LEN), ssl_.in_buf_len);
  EXPECT_EQ(size_t(MBEDTLS_SSL_BUFFER_LEN), ssl_.out_buf_len);
  // A stream client does not accept a client transport id.
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, mbedtls_ssl_set_client_transport_id(&ssl_, (const unsigned char *)"x", 1));
}

TEST_F(SslApi, FreeZeroesTheContextForANewSetup) {
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0);
  ASSERT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
  ASSERT_EQ(0, mbedtls_ssl_set_hostname(&ssl_, "localhost"));
  // Free wipes every byte of the context, as the memcmp checks, so setup can run on it again
  // without a new init.
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_context zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, std::memcmp(&zero, &ssl_, sizeof(zero)));
  EXPECT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
  EXPECT_EQ(0, mbedtls_ssl_session_reset(&ssl_));
  // After a reset the state machine starts again at HELLO_REQUEST.
  EXPECT_EQ(MBEDTLS_SSL_HELLO_REQUEST, ssl_.state);
}

// Allocation hook that fails after a number of successful calls.
int g_allocations_left = 0;
// The post-decrement lets exactly g_allocations_left calls succeed. With 2, the first two calls
// return memory and the third returns null.
void *limited_calloc(size_t n, size_t size) { return g_allocations_left-- > 0 ? std::calloc(n, size) : nullptr; }

TEST_F(SslApi, AllocationFailuresAreReportedAndLeaveNothingBehind) {
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0);
  mbedtls_platform_set_calloc_free(limited_calloc, std::free);
  // Setup makes five allocations here: allowing 0 to 4 fails with ALLOC_FAILED, and 5 succeeds.
  // Init before each try and free after it keep the tries independent.
  for (int allowed = 0; allowed <= 5; ++allowed) {
    g_allocations_left = allowed;
    mbedtls_ssl_init(&ssl_);
    int ret = mbedtls_ssl_setup(&ssl_, &conf_);
    EXPECT_EQ(allowed < 5 ? MBEDTLS_ERR_SSL_ALLOC_FAILED : 0, ret) << allowed;
    mbedtls_ssl_free(&ssl_);
  }
  g_allocations_left = 0;
  // With no allocations left, conf_own_cert reports ALLOC_FAILED even for a null certificate and
  // key.
  EXPECT_EQ(MBEDTLS_ERR_SSL_ALLOC_FAILED, mbedtls_ssl_conf_own_cert(&conf_, nullptr, nullptr));
  mbedtls_platform_set_calloc_free(nullptr, nullptr);
  mbedtls_ssl_init(&ssl_);
  // After the hooks are reset, setup on the same config succeeds again.
  EXPECT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
}

// Debug lines go to the callback only up to the process-wide threshold.
std::string g_lines;
void collect(void *, int level, const char *file, int, const char *text) {
  // Lines are appended with no separator between them, so the expected text is level, file and
  // text joined by single spaces, ending in the text's own newline.
  g_lines += std::to_string(level) + " " + file + " " + text;
}

TEST_F(SslApi, DebugThresholdFiltersLines) {
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0);
  mbedtls_ssl_conf_dbg(&conf_, collect, nullptr);
  ASSERT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
  MemoryPipe pipe;
  mbedtls_ssl_set_bio(&ssl_, &pipe, MemoryPipe::send, MemoryPipe::recv, nullptr);
  // No RNG is configured, so each handshake fails with NO_RNG. At threshold 0 the level-1 line
  // about it is filtered out; at threshold 1 it reaches the callback.
  mbedtls_debug_set_threshold(0);
  EXPECT_EQ(MBEDTLS_ERR_SSL_NO_RNG, mbedtls_ssl_handshake(&ssl_));
  EXPECT_EQ("", g_lines);
  mbedtls_debug_set_threshold(1);
  EXPECT_EQ(MBEDTLS_ERR_SSL_NO_RNG, mbedtls_ssl_handshake(&ssl_));
  EXPECT_EQ("1 zubo_middleware/tls/mbedtls/ssl_cli no RNG provided\n", g_lines);
}

TEST_F(SslApi, DatagramTransportNeedsTimerCallbacks) {
  mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_DATAGRAM, 0);
  Rng rng;
  mbedtls_ssl_conf_rng(&conf_, Rng::callback, rng.context());
  ASSERT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
  MemoryPipe pipe;
  mbedtls_ssl_set_bio(&ssl_, &pipe, MemoryPipe::send, MemoryPipe::recv, nullptr);
  // Without timer callbacks a datagram handshake fails with BAD_INPUT_DATA, but only after the
  // first ClientHello has been written.
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, mbedtls_ssl_handshake(&ssl_));
  // The ClientHello went out as a DTLS 1.0 record of epoch 0 with message_seq 0.
  ASSERT_GT(pipe.from_layer.size(), 25u);
  EXPECT_EQ(std::string("\x16\xfe\xff\x00\x00", 5), pipe.from_layer.substr(0, 5));
  EXPECT_EQ(std::string("\x01", 1), pipe.from_layer.substr(13, 1));
  // Bytes 17 to 21 are the message_seq and fragment offset of the handshake header, which starts
  // at byte 13, after the 13-byte DTLS record header.
  EXPECT_EQ(std::string("\x00\x00\x00\x00\x00", 5), pipe.from_layer.substr(17, 5));
}

}  // namespace
