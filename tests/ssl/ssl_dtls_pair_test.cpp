// Our DTLS client against our DTLS server in one process: datagrams lost on
// the way or short forged datagrams in between, the handshake still completes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/ssl/ssl_fixture.h"

using namespace ssltest;

namespace {

// A fresh test PKI is built per test in a temporary directory. dir_ is declared before pki_, so it
// already exists when pki_ is constructed from it.
class DtlsInProcess : public ::testing::Test {
 protected:
  DtlsInProcess() : pki_(dir_) {}
  void SetUp() override { ASSERT_TRUE(pki_.ok); }
  // After the handshake: application data crosses both ways.
  static void expect_data_flows(DtlsPair &pair) {
    const unsigned char ping[] = "ping";
    ASSERT_EQ(4, mbedtls_ssl_write(&pair.client(), ping, 4));
    ASSERT_EQ(4, mbedtls_ssl_write(&pair.server(), ping, 4));
    // Both writes happen before any read; the server's side is read first, then the client's.
    for (mbedtls_ssl_context *ssl : {&pair.server(), &pair.client()}) {
      unsigned char buf[8] = {};
      EXPECT_EQ(4, mbedtls_ssl_read(ssl, buf, sizeof(buf)));
      EXPECT_EQ(std::string("ping"), std::string(reinterpret_cast<char *>(buf), 4));
    }
  }
  TempDir dir_;
  TestPki pki_;
};

TEST_F(DtlsInProcess, HandshakeWithoutLossNeedsNoRetransmission) {
  DtlsPair pair(pki_, {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80});
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(0, pair.handshake());
  // With no datagram lost, the retransmission timer never fires.
  EXPECT_EQ(0, pair.timer_expiries);
  expect_data_flows(pair);
}

struct LossCase {
  const char *name;
  std::vector<std::pair<bool, size_t>> dropped;  // (from the client, n-th datagram of that side)
};

void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

class LossyPipe : public DtlsInProcess, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossyPipe, HandshakeCompletesAfterRetransmission) {
  DtlsPair pair(pki_, {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80});
  ASSERT_TRUE(pair.ok());
  // The drop list is copied into a set for lookup. keep returns false, discarding the datagram,
  // when its side and per-side index match an entry.
  std::set<std::pair<bool, size_t>> dropped(GetParam().dropped.begin(), GetParam().dropped.end());
  pair.keep = [&](size_t n, bool from_client, const std::string &) { return dropped.count({from_client, n}) == 0; };
  ASSERT_EQ(0, pair.handshake());
  // At least one timer expiry shows that recovery went through retransmission.
  EXPECT_GT(pair.timer_expiries, 0);
  EXPECT_EQ(MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80, mbedtls_ssl_get_dtls_srtp_profile(&pair.client()));
  // Both sides export SRTP key material into 60-byte buffers. Equal lengths and bytes show they
  // derived the same keys despite the losses.
  unsigned char client_keys[60], server_keys[60];
  size_t client_len = sizeof(client_keys), server_len = sizeof(server_keys);
  ASSERT_EQ(0, mbedtls_ssl_get_dtls_srtp_key_material(&pair.client(), client_keys, &client_len));
  ASSERT_EQ(0, mbedtls_ssl_get_dtls_srtp_key_material(&pair.server(), server_keys, &server_len));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(client_keys), client_len),
            std::string(reinterpret_cast<char *>(server_keys), server_len));
  expect_data_flows(pair);
}

// Datagrams of a handshake without loss: client 0 ClientHello; server 0..4
// ServerHello, Certificate, ServerKeyExchange, CertificateRequest,
// ServerHelloDone; client 1..5 Certificate, ClientKeyExchange,
// CertificateVerify, ChangeCipherSpec, Finished; server 5..6 ChangeCipherSpec,
// Finished.
INSTANTIATE_TEST_SUITE_P(
    Table, LossyPipe,
    ::testing::Values(LossCase{"client_hello", {{true, 0}}},
                      LossCase{"client_hello_twice", {{true, 0}, {true, 1}}},
                      LossCase{"server_hello", {{false, 0}}},
                      LossCase{"server_certificate_and_hello_done", {{false, 1}, {false, 4}}},
                      LossCase{"client_key_exchange", {{true, 2}}},
                      LossCase{"client_finished", {{true, 5}}},
                      LossCase{"server_finished", {{false, 6}}},
                      LossCase{"server_change_cipher_spec_and_finished", {{false, 5}, {false, 6}}}),
    [](const ::testing::TestParamInfo<LossCase> &info) { return info.param.name; });

struct ForgeryCase {
  const char *name;
  bool to_server;
  size_t after;  // injected ahead of that side's n-th received datagram
  std::string bytes;
};

void PrintTo(const ForgeryCase &c, std::ostream *os) { *os << c.name; }

class ForgedDatagram : public DtlsInProcess, public ::testing::WithParamInterface<ForgeryCase> {};

TEST_P(ForgedDatagram, DoesNotStopTheHandshake) {
  const ForgeryCase &c = GetParam();
  // No SRTP profile is offered in these cases.
  DtlsPair pair(pki_, {});
  ASSERT_TRUE(pair.ok());
  pair.keep = [&](size_t n, bool from_client, const std::string &) {
    // Client datagrams travel to the server, so with to_server set the forgery is injected as the
    // client's after-th datagram passes. keep still returns true, so the genuine datagram is
    // delivered as well.
    if (from_client == c.to_server && n == c.after) pair.inject(c.to_server, c.bytes);
    return true;
  };
  ASSERT_EQ(0, pair.handshake());
  expect_data_flows(pair);
}

// 11 bytes: record type 22, version FE FD, epoch 0 and a 48-bit sequence number of 9, without the
// two length bytes that each case appends. kEpoch1Header differs only in its epoch of 1.
const std::string kHandshakeHeader("\x16\xfe\xfd\x00\x00\x00\x00\x00\x00\x00\x09", 11);
const std::string kEpoch1Header("\x16\xfe\xfd\x00\x01\x00\x00\x00\x00\x00\x09", 11);

// header_only claims 0x40 body bytes and carries none. header_cut_short takes substr(0, 12) of an
// 11-byte string, giving the whole header with no length. length_past_datagram claims 0x100 bytes
// but carries one.
INSTANTIATE_TEST_SUITE_P(
    Table, ForgedDatagram,
    ::testing::Values(
        ForgeryCase{"three_bytes_to_server", true, 1, std::string("\x16\xfe\xfd", 3)},
        ForgeryCase{"header_only_to_client", false, 2, kHandshakeHeader + std::string("\x00\x40", 2)},
        ForgeryCase{"one_byte_to_client", false, 3, std::string(1, '\x16')},
        ForgeryCase{"header_cut_short_to_client", false, 4, kHandshakeHeader.substr(0, 12)},
        ForgeryCase{"short_epoch1_record_to_server", true, 4, kEpoch1Header + std::string("\x00\x04zzzz", 6)},
        ForgeryCase{"length_past_datagram_to_server", true, 2, kHandshakeHeader + std::string("\x01\x00\x01", 3)}),
    [](const ::testing::TestParamInfo<ForgeryCase> &info) { return info.param.name; });

}  // namespace
