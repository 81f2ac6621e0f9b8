// The DTLS-SRTP key material of our client and our server keys libsrtp2: a
// packet protected by one side is accepted by the other, a tampered one refused.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/ssl/ssl_fixture.h"
#include "zubo_middleware/tls/mbedtls/ssl_core.h"

using namespace ssltest;

namespace {

// One direction's SRTP master key and salt, split out of the 60 exported
// bytes as RFC 5764 section 4.2 lays them out: client key, server key,
// client salt, server salt.
std::vector<unsigned char> master_key_and_salt(const unsigned char *keys, size_t key_len, size_t salt_len,
                                               bool client_write) {
  const unsigned char *key = keys + (client_write ? 0 : key_len);
  const unsigned char *salt = keys + 2 * key_len + (client_write ? 0 : salt_len);
  std::vector<unsigned char> out(key_len + salt_len);
  std::memcpy(out.data(), key, key_len);
  std::memcpy(out.data() + key_len, salt, salt_len);
  return out;
}

// An SRTP session of one endpoint for one direction.
class SrtpSession {
 public:
  SrtpSession(srtp_profile_t profile, std::vector<unsigned char> key, bool outbound) : key_(std::move(key)) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    ok_ = srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, profile) == srtp_err_status_ok &&
          srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, profile) == srtp_err_status_ok;
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = key_.data();
    policy.window_size = 128;
    ok_ = ok_ && srtp_create(&session_, &policy) == srtp_err_status_ok;
  }
  ~SrtpSession() {
    if (session_ != nullptr) srtp_dealloc(session_);
  }
  bool ok() const { return ok_; }
  srtp_err_status_t protect(std::vector<unsigned char> *packet) {
    int len = static_cast<int>(packet->size());
    packet->resize(packet->size() + SRTP_MAX_TRAILER_LEN);
    srtp_err_status_t status = srtp_protect(session_, packet->data(), &len);
    packet->resize(static_cast<size_t>(len));
    return status;
  }
  srtp_err_status_t unprotect(std::vector<unsigned char> *packet) {
    int len = static_cast<int>(packet->size());
    srtp_err_status_t status = srtp_unprotect(session_, packet->data(), &len);
    packet->resize(static_cast<size_t>(len));
    return status;
  }

 private:
  std::vector<unsigned char> key_;
  srtp_t session_ = nullptr;
  bool ok_ = false;
};

// An RTP packet: version 2, payload type 96, the given sequence number and SSRC.
std::vector<unsigned char> rtp_packet(uint16_t seq, uint32_t ssrc, const std::string &payload) {
  std::vector<unsigned char> packet(12 + payload.size());
  packet[0] = 0x80;
  packet[1] = 96;
  packet[2] = static_cast<unsigned char>(seq >> 8);
  packet[3] = static_cast<unsigned char>(seq);
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));
  std::memcpy(packet.data() + 12, payload.data(), payload.size());
  return packet;
}

TEST(SrtpProfileWire, LayerValuesMapToTheRfc5764WireValues) {
  const std::pair<int, uint16_t> cases[] = {{0, 0},      {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80, 0x0001},
                                            {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_32, 0x0002},
                                            {MBEDTLS_SRTP_NULL_HMAC_SHA1_80, 0x0005},
                                            {MBEDTLS_SRTP_NULL_HMAC_SHA1_32, 0x0006}, {5, 0}, {-1, 0}};
  for (const auto &[profile, wire] : cases) {
    EXPECT_EQ(wire, ssl_srtp_profile_to_wire(profile)) << profile;
    if (wire != 0) {
      EXPECT_EQ(profile, ssl_srtp_profile_from_wire(wire)) << profile;
    }
  }
}

struct ProfileCase {
  const char *name;
  int profile;
  bool encrypted;  // the payload no longer shows in the protected packet
};

void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

class SrtpRoundTrip : public ::testing::TestWithParam<ProfileCase> {
 protected:
  void SetUp() override { ASSERT_EQ(srtp_err_status_ok, srtp_init()); }
  void TearDown() override { srtp_shutdown(); }
};

TEST_P(SrtpRoundTrip, ExportedKeysProtectOneWayAndUnprotectTheOther) {
  TempDir dir;
  TestPki pki(dir);
  DtlsPair pair(pki, {GetParam().profile});
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(0, pair.handshake());
  ASSERT_EQ(GetParam().profile, mbedtls_ssl_get_dtls_srtp_profile(&pair.server()));
  unsigned char client_keys[60], server_keys[60];
  size_t client_len = sizeof(client_keys), server_len = sizeof(server_keys);
  ASSERT_EQ(0, mbedtls_ssl_get_dtls_srtp_key_material(&pair.client(), client_keys, &client_len));
  ASSERT_EQ(0, mbedtls_ssl_get_dtls_srtp_key_material(&pair.server(), server_keys, &server_len));
  ASSERT_EQ(60u, client_len);
  ASSERT_EQ(60u, server_len);

  auto profile = static_cast<srtp_profile_t>(ssl_srtp_profile_to_wire(mbedtls_ssl_get_dtls_srtp_profile(&pair.client())));
  // Every profile has a 128-bit master key and a 112-bit master salt.
  const size_t key_len = 16, salt_len = 14;
  ASSERT_EQ(key_len, srtp_profile_get_master_key_length(profile));
  ASSERT_EQ(salt_len, srtp_profile_get_master_salt_length(profile));
  // Each endpoint keys its sending direction with its own write key and its
  // receiving direction with the peer's, both from its own copy of the export.
  for (bool client_sends : {true, false}) {
    const unsigned char *sender_keys = client_sends ? client_keys : server_keys;
    const unsigned char *receiver_keys = client_sends ? server_keys : client_keys;
    SrtpSession sender(profile, master_key_and_salt(sender_keys, key_len, salt_len, client_sends), true);
    SrtpSession receiver(profile, master_key_and_salt(receiver_keys, key_len, salt_len, client_sends), false);
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(receiver.ok());
    const std::string payload = client_sends ? "door bell rings" : "door opens now";
    std::vector<unsigned char> plain = rtp_packet(1000, 0x11223344, payload);
    std::vector<unsigned char> packet = plain;
    ASSERT_EQ(srtp_err_status_ok, sender.protect(&packet));
    EXPECT_GT(packet.size(), plain.size());
    std::string wire(packet.begin(), packet.end());
    EXPECT_EQ(!GetParam().encrypted, wire.find(payload) != std::string::npos);

    std::vector<unsigned char> tampered = packet;
    tampered[14] ^= 0x01;
    EXPECT_EQ(srtp_err_status_auth_fail, receiver.unprotect(&tampered));
    ASSERT_EQ(srtp_err_status_ok, receiver.unprotect(&packet));
    EXPECT_EQ(plain, packet);

    // The other direction's key does not open it.
    SrtpSession wrong(profile, master_key_and_salt(receiver_keys, key_len, salt_len, !client_sends), false);
    std::vector<unsigned char> again = rtp_packet(1001, 0x11223344, payload);
    ASSERT_EQ(srtp_err_status_ok, sender.protect(&again));
    EXPECT_EQ(srtp_err_status_auth_fail, wrong.unprotect(&again));
  }
}

// libsrtp2 has no NULL_HMAC_SHA1_32 session; its wire value is checked above.
INSTANTIATE_TEST_SUITE_P(
    Profiles, SrtpRoundTrip,
    ::testing::Values(ProfileCase{"aes128_cm_sha1_80", MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80, true},
                      ProfileCase{"aes128_cm_sha1_32", MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_32, true},
                      ProfileCase{"null_sha1_80", MBEDTLS_SRTP_NULL_HMAC_SHA1_80, false}),
    [](const ::testing::TestParamInfo<ProfileCase> &info) { return info.param.name; });

}  // namespace
