// Digests against published vectors, a bitwise CRC and mbed TLS; error texts; the
// MESSAGE-INTEGRITY checks of requests and responses.
#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <random>

#include "p2p/src/stun/zubo_stun_auth.h"
#include "tests/p2p_stun/stun_test_util.h"

using namespace stun_test;

namespace {

// Runs the module's own MD5 over a string in one init, update and final pass, and returns the
// 16-byte digest as hex so that tests can compare it with known-answer strings.
std::string md5_hex(const std::string& s) {
  zubo_p2p_md5_ctx_t ctx;
  zubo_p2p_md5_init(&ctx);
  zubo_p2p_md5_update(&ctx, s.data(), s.size());
  uint8_t d[16];
  zubo_p2p_md5_final(&ctx, d);
  return to_hex(d, 16);
}

// Does the same as md5_hex with SHA-1, which gives a 20-byte digest, so 40 hex characters.
std::string sha1_hex(const std::string& s) {
  zubo_p2p_sha1_ctx_t ctx;
  zubo_p2p_sha1_init(&ctx);
  zubo_p2p_sha1_update(&ctx, s.data(), s.size());
  uint8_t d[20];
  zubo_p2p_sha1_final(&ctx, d);
  return to_hex(d, 20);
}

// Computes a one-shot HMAC-SHA1. The call takes data before key, the reverse of this helper's
// parameters, and always writes 20 bytes.
std::string hmac_hex(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  uint8_t d[20];
  zubo_p2p_hmac_sha1(data.data(), data.size(), key.data(), key.size(), d);
  return to_hex(d, 20);
}

// Copies the characters of a string byte by byte, with no terminator, so that text vectors can
// serve as HMAC keys and data.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(StunDigests, PublishedVectors) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The "123456789" input and its value 0xCBF43926 are the standard check value of the reflected
  // CRC-32. This pins down the polynomial, the initial value and the final inversion together.
  EXPECT_EQ(zubo_p2p_crc32_calc(abc, 3), 0x352441C2u);
  EXPECT_EQ(zubo_p2p_crc32_calc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // This 56-byte input crosses the 64-byte SHA-1 block boundary once the padding is added, so it
  // tests the two-block finalisation path.
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(StunDigests, HmacSha1Rfc2202) {
  struct Case {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* mac;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      // Keys longer than a block are hashed first.
      {std::vector<uint8_t>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::vector<uint8_t>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  // Each vector runs through the one-shot HMAC. The 80-byte keys are longer than the 64-byte
  // block, so they test the path that hashes the key down to 20 bytes first.
  for (const Case& c : cases) EXPECT_EQ(hmac_hex(c.key, c.data), c.mac);
}

// Reference CRC-32 that works one bit at a time: start at all ones, XOR in each byte, shift right
// eight times while folding in the reflected polynomial on each set low bit, then invert. It has
// no tables and no word reads, so any alignment shortcut in zubo_p2p_crc32_calc must agree with
// it.
uint32_t bitwise_crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = c & 1 ? (c >> 1) ^ 0xEDB88320 : c >> 1;
  }
  return ~c;
}

TEST(StunDigests, CrcAtEveryAlignmentMatchesABitwiseCrc) {
  std::mt19937 rng(7);
  // Four spare bytes let every length up to 70000 start at offsets 0 to 3 and still stay inside
  // the buffer.
  std::vector<uint8_t> buf(70000 + 4);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  // The lengths sit around word boundaries (0, 1, 3, 4, 5) and around common packet sizes. They
  // also include a long run, so both the head and tail handling of any word-at-a-time path are
  // covered.
  for (size_t len : {0u, 1u, 3u, 4u, 5u, 63u, 548u, 1500u, 70000u}) {
    for (size_t off = 0; off < 4; ++off) {
      EXPECT_EQ(zubo_p2p_crc32_calc(buf.data() + off, len), bitwise_crc(buf.data() + off, len))
          << "len " << len << " offset " << off;
    }
  }
  // Streaming in uneven pieces gives the one-shot value.
  uint32_t crc;
  // Streaming starts at offset 1 with pieces of 7 and 1493 bytes, ending at offset 1501. Together
  // they cover the same 1500 bytes as the one-shot reference, split at a point that is not
  // word-aligned.
  zubo_p2p_crc32_init(&crc);
  zubo_p2p_crc32_update(&crc, buf.data() + 1, 7);
  zubo_p2p_crc32_update(&crc, buf.data() + 8, 1493);
  EXPECT_EQ(zubo_p2p_crc32_final(&crc), bitwise_crc(buf.data() + 1, 1500));
}

TEST(StunDigests, RandomInputsMatchMbedTls) {
  std::mt19937 rng(11);
  const mbedtls_md_info_t* md5 = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
  const mbedtls_md_info_t* sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  for (int round = 0; round < 40; ++round) {
    // Data lengths range over 0 to 2999 bytes and key lengths over 0 to 139 bytes. Keys above 64
    // bytes therefore also test the key-hashing branch of HMAC.
    std::vector<uint8_t> data(rng() % 3000), key(rng() % 140);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    const size_t off = static_cast<size_t>(round % 4);
    // The round number picks a start offset from 0 to 3 to test unaligned input. When the data is
    // no longer than that offset, the pointer stays at the start and the length becomes 0, so
    // empty input is covered too.
    const uint8_t* p = data.size() > off ? data.data() + off : data.data();
    const size_t n = data.size() > off ? data.size() - off : 0;
    // Both buffers are 20 bytes so they can also hold the SHA-1 and HMAC results. For MD5 only the
    // first 16 bytes are compared.
    uint8_t want[20], got[20];
    ASSERT_EQ(mbedtls_md(md5, p, n, want), 0);
    zubo_p2p_md5_ctx_t mc;
    zubo_p2p_md5_init(&mc);
    zubo_p2p_md5_update(&mc, p, n);
    zubo_p2p_md5_final(&mc, got);
    EXPECT_EQ(to_hex(got, 16), to_hex(want, 16));
    ASSERT_EQ(mbedtls_md(sha1, p, n, want), 0);
    zubo_p2p_sha1_ctx_t sc;
    zubo_p2p_sha1_init(&sc);
    zubo_p2p_sha1_update(&sc, p, n);
    zubo_p2p_sha1_final(&sc, got);
    EXPECT_EQ(to_hex(got, 20), to_hex(want, 20));
    ASSERT_EQ(mbedtls_md_hmac(sha1, key.data(), key.size(), p, n, want), 0);
    // Streaming HMAC in two pieces.
    zubo_p2p_hmac_sha1_ctx_t hc;
    zubo_p2p_hmac_sha1_init(&hc, key.data(), key.size());
    // Splitting at n/3 gives pieces of uneven length, and when n is under 3 the first piece is
    // empty. The streaming HMAC must still match mbed TLS's one-shot value.
    zubo_p2p_hmac_sha1_update(&hc, p, n / 3);
    zubo_p2p_hmac_sha1_update(&hc, p + n / 3, n - n / 3);
    zubo_p2p_hmac_sha1_final(&hc, got);
    EXPECT_EQ(to_hex(got, 20), to_hex(want, 20)) << "key " << key.size() << " data " << n;
  }
}

TEST(StunAuth, ErrorTexts) {
  char buf[128];
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, "Success"},
      {10060, "STUN object has been destoyed (ZUBO_P2P_ESTUNDESTROYED)"},
      {10004, "STUN transaction has timed out (ZUBO_P2P_ESTUNTIMEDOUT)"},
      {10120, "Invalid or unsupported TURN transport (ZUBO_P2P_ETURNINTP)"},
      {777, "Unknown zubo p2p error 777"},
      {401, "Unknown zubo p2p error 401"},
  };
  for (const Case& c : cases) {
    // The return value is the length of the text written, without the terminator. Both checks
    // below depend on this.
    const int n = zubo_p2p_strerror(c.code, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
  }
  // With no buffer, or a buffer of size zero, nothing is written and the function returns the
  // error code itself instead of a length.
  EXPECT_EQ(zubo_p2p_strerror(10001, nullptr, 10), 10001);
  EXPECT_EQ(zubo_p2p_strerror(10001, buf, 0), 10001);
  // A short buffer is cut and terminated.
  EXPECT_EQ(zubo_p2p_strerror(10001, buf, 8), 7);
  EXPECT_STREQ(buf, "Invalid");
}

TEST(StunAuth, LongTermKeyTakesEveryPartWhole) {
  // The realm and password are longer than a typical fixed field. The key must equal MD5 over the
  // full "user:realm:pass" string, so no part may be cut short.
  const std::string realm(120, 'r');
  const std::string pass(70, 'p');
  uint8_t key[16];
  zubo_p2p_stun_create_long_term_key(key, "user", realm.c_str(), pass.c_str());
  EXPECT_EQ(to_hex(key, 16), md5_hex("user:" + realm + ":" + pass));
}

// Builds a Binding error response whose transaction id starts with 9 and is zero after that. A
// non-zero code adds an ERROR-CODE attribute with the default reason, and code 0 leaves the
// message without one.
MsgPtr error_response(int code) {
  uint8_t id[12] = {9};
  stun_msg_t* m = nullptr;
  EXPECT_EQ(zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_BINDING_ERROR_RESPONSE, ZUBO_P2P_STUN_MAGIC, id, &m), 0);
  if (code != 0) zubo_p2p_stun_msg_add_errcode_attr(m, code, nullptr);
  return MsgPtr(m);
}

TEST(StunAuth, WhichMessagesCarryIntegrity) {
  struct Case {
    uint16_t type;
    int code;
    int want;
  };
  // Requests (0x0001) and success responses (0x0101) carry integrity, and an indication (0x0016)
  // does not. Error responses carry it unless their code is 400, 401, 420 or 438. An error
  // response with no ERROR-CODE attribute also counts as carrying it.
  const Case cases[] = {{0x0001, 0, 1},   {0x0101, 0, 1},   {0x0016, 0, 0},   {0x0111, 400, 0}, {0x0111, 401, 0},
                        {0x0111, 420, 0}, {0x0111, 438, 0}, {0x0111, 437, 1}, {0x0111, 500, 1}, {0x0111, 0, 1}};
  for (const Case& c : cases) {
    MsgPtr m = error_response(c.code);
    // The type is overwritten after creation, so one helper covers every case. Only the 0x0111
    // cases have an ERROR-CODE attribute, because all the others use code 0.
    m->type = c.type;
    EXPECT_EQ(zubo_p2p_stun_auth_valid_for_msg(m.get()), c.want) << std::hex << c.type << " " << std::dec << c.code;
  }
}

// A request with USERNAME and integrity (and optionally FINGERPRINT) keyed with "pw".
std::vector<uint8_t> signed_request(const char* user, bool fingerprint, MsgPtr* decoded) {
  // The encoder fills in the MESSAGE-INTEGRITY and FINGERPRINT values, so both are added as
  // placeholders. The attribute order is USERNAME, PRIORITY, MESSAGE-INTEGRITY, then the optional
  // FINGERPRINT. RequestChecks relies on this order when it indexes attr[0] and attr[2].
  uint8_t id[12] = {1, 1, 1};
  stun_msg_t* m = nullptr;
  EXPECT_EQ(zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_BINDING_REQUEST, ZUBO_P2P_STUN_MAGIC, id, &m), 0);
  MsgPtr owned(m);
  zubo_p2p_str_t u = cstr(user);
  zubo_p2p_stun_msg_add_string_attr(m, ZUBO_P2P_STUN_ATTR_USERNAME, &u);
  zubo_p2p_stun_msg_add_uint_attr(m, ZUBO_P2P_STUN_ATTR_PRIORITY, 5);
  zubo_p2p_stun_msg_add_msgint_attr(m);
  if (fingerprint) zubo_p2p_stun_msg_add_uint_attr(m, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0);
  std::vector<uint8_t> buf(1500);
  unsigned len = 1500;
  zubo_p2p_str_t key = cstr("pw");
  EXPECT_EQ(zubo_p2p_stun_msg_encode(m, buf.data(), &len, 0, &key), 0);
  buf.resize(len);
  stun_msg_t* d = nullptr;
  // The packet is decoded again so that callers receive both the exact wire bytes and a parsed
  // record. The authentication calls need both, and the caller's MsgPtr takes ownership of the
  // record.
  EXPECT_EQ(zubo_p2p_stun_msg_decode(buf.data(), buf.size(), 3, &d, nullptr, nullptr), 0);
  decoded->reset(d);
  return buf;
}

TEST(StunAuth, RequestChecks) {
  const auto* pw = reinterpret_cast<const uint8_t*>("pw");
  zubo_p2p_str_t alice = cstr("alice");
  for (bool fp : {false, true}) {
    MsgPtr m;
    std::vector<uint8_t> pkt = signed_request("alice", fp, &m);
    // The last two arguments are the password bytes and their length. Passing length 1 makes the
    // key "p" instead of "pw", so the digest fails with 401. A username that is one character
    // short also gives 401.
    EXPECT_EQ(zubo_p2p_stun_authenticate_request(pkt.data(), pkt.size(), m.get(), &alice, pw, 2), 0) << fp;
    EXPECT_EQ(zubo_p2p_stun_authenticate_request(pkt.data(), pkt.size(), m.get(), &alice, pw, 1), 401) << fp;
    zubo_p2p_str_t alic = cstr("alic");
    EXPECT_EQ(zubo_p2p_stun_authenticate_request(pkt.data(), pkt.size(), m.get(), &alic, pw, 2), 401) << fp;
    // A flipped bit in PRIORITY breaks the digest.
    pkt[20 + 12 + 7] ^= 1;
    EXPECT_EQ(zubo_p2p_stun_authenticate_request(pkt.data(), pkt.size(), m.get(), &alice, pw, 2), 401) << fp;
  }
  MsgPtr m;
  std::vector<uint8_t> pkt = signed_request("alice", false, &m);
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(pkt.data(), pkt.size(), m.get(), nullptr, pw, 2), ZUBO_P2P_EINVAL);
  // No USERNAME: 400; no MESSAGE-INTEGRITY: 400.
  stun_attr_hdr_t* user = m->attr[0];
  m->attr[0]->type = ZUBO_P2P_STUN_ATTR_REALM;
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(pkt.data(), pkt.size(), m.get(), &alice, pw, 2), 400);
  user->type = ZUBO_P2P_STUN_ATTR_USERNAME;
  m->attr[2]->type = ZUBO_P2P_STUN_ATTR_ICMP;
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(pkt.data(), pkt.size(), m.get(), &alice, pw, 2), 400);
  m->attr[2]->type = ZUBO_P2P_STUN_ATTR_MESSAGE_INTEGRITY;
}

TEST(StunAuth, ResponseChecks) {
  const auto* pw = reinterpret_cast<const uint8_t*>("pw");
  MsgPtr m;
  std::vector<uint8_t> pkt = signed_request("alice", true, &m);
  EXPECT_EQ(zubo_p2p_stun_authenticate_response(pkt.data(), pkt.size(), m.get(), pw, 2), 0);
  EXPECT_EQ(zubo_p2p_stun_authenticate_response(pkt.data(), pkt.size(), m.get(), pw, 1), 401);
  // A record length of 20 does not match the length of the wire packet, and the length error takes
  // priority over the digest check.
  m->length = 20;
  EXPECT_EQ(zubo_p2p_stun_authenticate_response(pkt.data(), pkt.size(), m.get(), pw, 2), ZUBO_P2P_EINSTUNMSGLEN);
  MsgPtr bare = error_response(437);
  // A 437 error response counts as carrying integrity, but this one has no MESSAGE-INTEGRITY
  // attribute, so it is rejected with 401 instead of being accepted.
  EXPECT_EQ(zubo_p2p_stun_authenticate_response(pkt.data(), pkt.size(), bare.get(), pw, 2), 401);
}

}  // namespace
