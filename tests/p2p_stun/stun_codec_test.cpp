// Encoder, packet check and decoder of STUN messages: the wire forms, the order
// rules, the decoder's error responses and the transport-address helpers.
#include <gtest/gtest.h>

#include <functional>

#include "p2p/src/stun/zubo_stun_auth.h"
#include "tests/p2p_stun/stun_test_util.h"

using namespace stun_test;

namespace {

// Fixed transaction id shared by the helpers and the expected bytes. Tests compare response ids
// and header bytes against it.
const uint8_t kId[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

MsgPtr make(uint16_t type, uint32_t magic = ZUBO_P2P_STUN_MAGIC) {
  uint8_t id[12];
  // Works on a copy so that the shared constant is never handed to create as a writable id buffer.
  std::memcpy(id, kId, 12);
  stun_msg_t* m = nullptr;
  EXPECT_EQ(zubo_p2p_stun_msg_create(type, magic, id, &m), 0);
  return MsgPtr(m);
}

// Encodes into a buffer of the given capacity, 1500 bytes by default. A null key means no key is
// passed at all. On failure it returns an empty vector and reports the status through rc_out, so
// error tests can check the code and success tests can check the bytes.
std::vector<uint8_t> encode(stun_msg_t* m, const char* key = nullptr, int* rc_out = nullptr, unsigned cap = 1500) {
  std::vector<uint8_t> buf(cap);
  unsigned len = cap;
  zubo_p2p_str_t k = key != nullptr ? cstr(key) : zubo_p2p_str_t{};
  const int rc = zubo_p2p_stun_msg_encode(m, buf.data(), &len, 0, key != nullptr ? &k : nullptr);
  if (rc_out != nullptr) *rc_out = rc;
  buf.resize(rc == 0 ? len : 0);
  return buf;
}

// ---- Encoder: the wire form of each kind ----

struct EncodeCase {
  const char* name;
  std::function<void(stun_msg_t*)> add;
  // Spaces in the hex only group the bytes visually. The first group is always the 4-byte
  // attribute header: type, then the length before padding.
  const char* attr_hex;  // the attribute bytes after the 20-byte header
};

class StunEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(StunEncode, WritesTheAttributeAndDecodesBack) {
  MsgPtr m = make(ZUBO_P2P_STUN_BINDING_REQUEST);
  GetParam().add(m.get());
  int rc = -1;
  std::vector<uint8_t> pkt = encode(m.get(), nullptr, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_GE(pkt.size(), 20u);
  EXPECT_EQ(to_hex(pkt.data() + 20, pkt.size() - 20), to_hex(from_hex(GetParam().attr_hex).data(),
                                                             from_hex(GetParam().attr_hex).size()));
  // The header length field must equal the attribute bytes after the 20-byte header. With a single
  // attribute, that is its 4-byte header plus its padded value.
  EXPECT_EQ(pkt[2] << 8 | pkt[3], static_cast<int>(pkt.size() - 20));
  stun_msg_t* back = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_decode(pkt.data(), pkt.size(), 3, &back, nullptr, nullptr), 0);
  MsgPtr owned(back);
  // Exactly one attribute must come back. Re-encoding the decoded record must then reproduce the
  // packet byte for byte, including the padding.
  ASSERT_EQ(back->attr_count, 1);
  // Re-encoding the decoded record gives the same bytes.
  std::vector<uint8_t> again = encode(back);
  EXPECT_EQ(to_hex(again.data(), again.size()), to_hex(pkt.data(), pkt.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StunEncode,
    testing::Values(
        EncodeCase{"software_rounded_up",
                   [](stun_msg_t* m) {
                     // This is 19 characters, written with length 0x14 = 20, so it is rounded up
                     // to a multiple of 4 and padded with one zero byte. USERNAME in the next case
                     // keeps its true length of 5 and gets three pad bytes.
                     zubo_p2p_str_t s = cstr("zubo_p2p_sdk_v3.3.1");
                     zubo_p2p_stun_msg_add_string_attr(m, ZUBO_P2P_STUN_ATTR_SOFTWARE, &s);
                   },
                   "80220014 7a75626f5f7032705f73646b5f76332e332e3100"},
        EncodeCase{"username_zero_padded",
                   [](stun_msg_t* m) {
                     zubo_p2p_str_t s = cstr("abcde");
                     zubo_p2p_stun_msg_add_string_attr(m, ZUBO_P2P_STUN_ATTR_USERNAME, &s);
                   },
                   "00060005 6162636465000000"},
        EncodeCase{"xor_mapped_ipv4",
                   [](stun_msg_t* m) {
                     // Port 32853 = 0x8055, which XOR 0x2112 gives 0xa147. The address c0000201
                     // XOR the magic 2112a442 gives e112a643.
                     p2p_sockaddr_t a = addr("192.0.2.1", 32853);
                     zubo_p2p_stun_msg_add_sockaddr_attr(m, ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &a);
                   },
                   "00200008 0001a147e112a643"},
        EncodeCase{"mapped_ipv6",
                   [](stun_msg_t* m) {
                     p2p_sockaddr_t a = addr("2001:db8::7", 4000);
                     zubo_p2p_stun_msg_add_sockaddr_attr(m, ZUBO_P2P_STUN_ATTR_MAPPED_ADDR, 0, &a);
                   },
                   "00010014 00020fa0 20010db8000000000000000000000007"},
        EncodeCase{"xor_peer_ipv6_masks_with_the_id",
                   [](stun_msg_t* m) {
                     // Port 4000 = 0x0fa0, which XOR 0x2112 gives 0x2eb2. The first address word
                     // 20010db8 is XORed with the magic, giving 0113a9fa, and the remaining 12
                     // bytes with kId. The zero middle words reproduce kId, and the final word
                     // 00000007 XOR 090a0b0c gives 090a0b0b.
                     p2p_sockaddr_t a = addr("2001:db8::7", 4000);
                     zubo_p2p_stun_msg_add_sockaddr_attr(m, ZUBO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &a);
                   },
                   "00120014 00022eb2 0113a9fa 01020304 05060708 090a0b0b"},
        EncodeCase{"error_code_with_standard_reason",
                   [](stun_msg_t* m) { zubo_p2p_stun_msg_add_errcode_attr(m, 438, nullptr); },
                   "0009000f 00000426 5374616c65204e6f6e636500"},
        EncodeCase{"error_code_unknown_number",
                   [](stun_msg_t* m) { zubo_p2p_stun_msg_add_errcode_attr(m, 499, nullptr); },
                   "00090015 00000463 556e6b6e6f776e206572726f7220343939000000"},
        EncodeCase{"unknown_attributes_odd_count_zero_padded",
                   [](stun_msg_t* m) {
                     // Three two-byte types make a length of 6, which is padded with two zero
                     // bytes to a 4-byte boundary.
                     const uint16_t t[3] = {0x26, 0x27, 0x28};
                     zubo_p2p_stun_msg_add_unknown_attr(m, 3, t);
                   },
                   "000a0006 002600270028 0000"},
        EncodeCase{"data_zero_padded",
                   [](stun_msg_t* m) {
                     const uint8_t d[5] = {0xde, 0xad, 0xbe, 0xef, 0x01};
                     zubo_p2p_stun_msg_add_binary_attr(m, ZUBO_P2P_STUN_ATTR_DATA, d, 5);
                   },
                   "00130005 deadbeef01000000"},
        EncodeCase{"ice_controlling_high_word_first",
                   [](stun_msg_t* m) {
                     // The 64-bit value is written big-endian, with the high 32-bit word first.
                     const uint64_t v = 0x0102030405060708ull;
                     zubo_p2p_stun_msg_add_uint64_attr(m, ZUBO_P2P_STUN_ATTR_ICE_CONTROLLING, &v);
                   },
                   "802a0008 0102030405060708"},
        EncodeCase{"use_candidate_empty",
                   [](stun_msg_t* m) { zubo_p2p_stun_msg_add_empty_attr(m, ZUBO_P2P_STUN_ATTR_USE_CANDIDATE); },
                   "00250000"},
        EncodeCase{"requested_transport",
                   [](stun_msg_t* m) {
                     // The value is written as a 32-bit big-endian word exactly as given, so the
                     // protocol number takes the top byte.
                     zubo_p2p_stun_msg_add_uint_attr(m, ZUBO_P2P_STUN_ATTR_REQ_TRANSPORT, 0x11000000);
                   },
                   "00190004 11000000"}),
    [](const testing::TestParamInfo<EncodeCase>& i) { return i.param.name; });

TEST(StunEncodeClassic, StringsOfAForeignMagicCarryTheRoundedLength) {
  // With a magic other than the standard one, the string's length field carries the padded length
  // 8 instead of 5. The expected hex starts at byte 4, so it covers the magic, the id and the
  // attribute.
  MsgPtr m = make(ZUBO_P2P_STUN_BINDING_REQUEST, 0x01020304);
  zubo_p2p_str_t s = cstr("abcde");
  ASSERT_EQ(zubo_p2p_stun_msg_add_string_attr(m.get(), ZUBO_P2P_STUN_ATTR_USERNAME, &s), 0);
  std::vector<uint8_t> pkt = encode(m.get());
  EXPECT_EQ(to_hex(pkt.data() + 4, pkt.size() - 4), "01020304" + to_hex(kId, 12) + "000600086162636465000000");
}

TEST(StunEncode, IntegrityAndFingerprintCoverTheRightLengths) {
  MsgPtr m = make(ZUBO_P2P_STUN_BINDING_REQUEST);
  zubo_p2p_str_t user = cstr("abcde");
  ASSERT_EQ(zubo_p2p_stun_msg_add_string_attr(m.get(), ZUBO_P2P_STUN_ATTR_USERNAME, &user), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_msgint_attr(m.get()), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_uint_attr(m.get(), ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0), 0);
  std::vector<uint8_t> pkt = encode(m.get(), "secret");
  // The total is 64 bytes: a 20-byte header, USERNAME at 4+8, MESSAGE-INTEGRITY at 4+20 and
  // FINGERPRINT at 4+4. The header length is the 44 bytes that follow the header.
  ASSERT_EQ(pkt.size(), 20u + 12 + 24 + 8);
  EXPECT_EQ(pkt[2] << 8 | pkt[3], 44);
  // Digest: header with a length counting MESSAGE-INTEGRITY (36) but not FINGERPRINT.
  std::vector<uint8_t> covered(pkt.begin(), pkt.begin() + 32);
  // The HMAC covers the header and USERNAME, which is 32 bytes. The length byte is rewritten to 36
  // = 12+24, as if the message ended at MESSAGE-INTEGRITY, and the digest value follows its 4-byte
  // header at offset 36.
  covered[3] = 36;
  uint8_t digest[20];
  zubo_p2p_hmac_sha1(covered.data(), covered.size(), reinterpret_cast<const uint8_t*>("secret"), 6, digest);
  EXPECT_EQ(to_hex(pkt.data() + 36, 20), to_hex(digest, 20));
  // CRC: everything before FINGERPRINT with the final length (44).
  const uint32_t crc = zubo_p2p_crc32_calc(pkt.data(), 56) ^ 0x5354554E;
  EXPECT_EQ(uint32_t{pkt[60]} << 24 | uint32_t{pkt[61]} << 16 | uint32_t{pkt[62]} << 8 | pkt[63], crc);
  EXPECT_EQ(zubo_p2p_stun_msg_check(pkt.data(), pkt.size(), 1), 0);
}

struct EncodeErrorCase {
  const char* name;
  std::function<void(stun_msg_t*)> add;
  const char* key;
  unsigned cap;
  int rc;
};

class StunEncodeErrors : public testing::TestWithParam<EncodeErrorCase> {};

TEST_P(StunEncodeErrors, RefusesTheMessage) {
  MsgPtr m = make(ZUBO_P2P_STUN_BINDING_REQUEST);
  GetParam().add(m.get());
  int rc = 0;
  // The encoded bytes are discarded, because only the status matters. Each case sets its own key
  // and buffer capacity.
  encode(m.get(), GetParam().key, &rc, GetParam().cap);
  EXPECT_EQ(rc, GetParam().rc);
}

void add_fp(stun_msg_t* m) { zubo_p2p_stun_msg_add_uint_attr(m, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0); }
void add_mi(stun_msg_t* m) { zubo_p2p_stun_msg_add_msgint_attr(m); }
void add_prio(stun_msg_t* m) { zubo_p2p_stun_msg_add_uint_attr(m, ZUBO_P2P_STUN_ATTR_PRIORITY, 1); }

INSTANTIATE_TEST_SUITE_P(
    Rules, StunEncodeErrors,
    testing::Values(
        EncodeErrorCase{"fingerprint_not_last",
                        [](stun_msg_t* m) {
                          // FINGERPRINT must be the last attribute. Anything added after it is
                          // refused at encode time, not when it is added.
                          add_fp(m);
                          add_prio(m);
                        },
                        nullptr, 1500, ZUBO_P2P_ESTUNFINGERPOS},
        EncodeErrorCase{"two_integrities",
                        [](stun_msg_t* m) {
                          add_mi(m);
                          add_mi(m);
                        },
                        "k", 1500, ZUBO_P2P_ESTUNMSGINTPOS},
        EncodeErrorCase{"attribute_after_integrity",
                        [](stun_msg_t* m) {
                          add_mi(m);
                          add_prio(m);
                        },
                        "k", 1500, ZUBO_P2P_ESTUNMSGINTPOS},
        EncodeErrorCase{"integrity_without_key", add_mi, nullptr, 1500, ZUBO_P2P_ENOKEY},
        EncodeErrorCase{"no_room_for_header", add_prio, nullptr, 19, ZUBO_P2P_ETOOSMALL},
        EncodeErrorCase{"no_room_for_attribute", add_prio, nullptr, 27, ZUBO_P2P_ETOOSMALL},
        EncodeErrorCase{"no_room_for_integrity", add_mi, "k", 43, ZUBO_P2P_ETOOSMALL},
        EncodeErrorCase{"no_room_for_fingerprint", add_fp, nullptr, 27, ZUBO_P2P_ETOOSMALL},
        EncodeErrorCase{"address_without_family",
                        [](stun_msg_t* m) {
                          p2p_sockaddr_t none{};
                          // A zeroed address has no family. Adding it is accepted, and the encoder
                          // reports EINVAF.
                          zubo_p2p_stun_msg_add_sockaddr_attr(m, ZUBO_P2P_STUN_ATTR_MAPPED_ADDR, 0, &none);
                        },
                        nullptr, 1500, ZUBO_P2P_EINVAF}),
    [](const testing::TestParamInfo<EncodeErrorCase>& i) { return i.param.name; });

TEST(StunMessage, ThirtyThirdAttributeIsRefused) {
  MsgPtr m = make(ZUBO_P2P_STUN_BINDING_REQUEST);
  // The record holds at most 32 attributes. The failed 33rd add returns ETOOMANY and leaves the
  // count at 32.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(zubo_p2p_stun_msg_add_uint_attr(m.get(), ZUBO_P2P_STUN_ATTR_PRIORITY, i), 0);
  EXPECT_EQ(zubo_p2p_stun_msg_add_uint_attr(m.get(), ZUBO_P2P_STUN_ATTR_PRIORITY, 33), ZUBO_P2P_ETOOMANY);
  EXPECT_EQ(m->attr_count, 32);
}

TEST(StunMessage, GeneratedIdsBeginWithTheTagAndDiffer) {
  uint8_t a[12] = {}, b[12] = {};
  stun_msg_t* m1 = nullptr;
  stun_msg_t* m2 = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_BINDING_REQUEST, ZUBO_P2P_STUN_MAGIC, a, &m1), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_BINDING_REQUEST, ZUBO_P2P_STUN_MAGIC, b, &m2), 0);
  MsgPtr o1(m1), o2(m2);
  // Each generated id starts with the same 4-byte tag and is written back into the caller's
  // buffer. The remaining 8 bytes are what makes two ids differ.
  EXPECT_EQ(std::memcmp(a, "OBUZ", 4), 0);
  EXPECT_EQ(std::memcmp(b, "OBUZ", 4), 0);
  EXPECT_EQ(std::memcmp(m1->tsx_id, a, 12), 0);
  EXPECT_NE(std::memcmp(a + 4, b + 4, 8), 0);
  // A given id is kept; none given still generates one.
  stun_msg_t* m3 = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_BINDING_REQUEST, ZUBO_P2P_STUN_MAGIC, a, &m3), 0);
  MsgPtr o3(m3);
  EXPECT_EQ(std::memcmp(m3->tsx_id, a, 12), 0);
  // Type 0 is refused with EINSTUNMSG. The passed record pointer is not checked after this call.
  EXPECT_EQ(zubo_p2p_stun_msg_create(0, ZUBO_P2P_STUN_MAGIC, nullptr, &m3), ZUBO_P2P_EINSTUNMSG);
}

TEST(StunMessage, ResponsesOnlyToRequests) {
  MsgPtr req = make(ZUBO_P2P_STUN_ALLOCATE_REQUEST);
  stun_msg_t* r = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_create_response(req.get(), 401, nullptr, &r), 0);
  MsgPtr resp(r);
  // An Allocate request becomes an Allocate error response, 0x0113, with the request's transaction
  // id. With a null reason, the standard text for 401 is filled in.
  EXPECT_EQ(resp->type, 0x0113);
  EXPECT_EQ(std::memcmp(resp->tsx_id, kId, 12), 0);
  const auto* e = attr_as<stun_errcode_attr_t>(resp.get(), ZUBO_P2P_STUN_ATTR_ERROR_CODE);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->reason.str, e->reason.len), "Unauthorized");
  MsgPtr ind = make(ZUBO_P2P_STUN_SEND_INDICATION);
  // Only requests can be answered. An indication is refused with EINSTUNMSGTYPE.
  EXPECT_EQ(zubo_p2p_stun_msg_create_response(ind.get(), 0, nullptr, &r), ZUBO_P2P_EINSTUNMSGTYPE);
}

// ---- Packet check and decoder ----

// A Binding request of the given attribute bytes (header length from them unless given).
std::vector<uint8_t> packet(const char* attrs_hex, int length = -1, uint16_t type = 0x0001) {
  // A length argument of 0 or more overrides only the header's length field and does not change
  // the bytes, so tests can build packets that claim more or fewer bytes than they carry. The
  // magic bytes are written directly after the length.
  std::vector<uint8_t> attrs = from_hex(attrs_hex);
  const int l = length >= 0 ? length : static_cast<int>(attrs.size());
  std::vector<uint8_t> pkt(20 + attrs.size());
  const uint8_t head[8] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(l >> 8),
                           static_cast<uint8_t>(l), 0x21, 0x12, 0xa4, 0x42};
  std::copy(head, head + 8, pkt.begin());
  std::copy(kId, kId + 12, pkt.begin() + 8);
  std::copy(attrs.begin(), attrs.end(), pkt.begin() + 20);
  return pkt;
}

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> pkt;
  int rc;
  int response_code;  // 0: no error response
};

class StunDecodeErrors : public testing::TestWithParam<DecodeCase> {};

TEST_P(StunDecodeErrors, FailsWithTheCodeAndResponse) {
  const DecodeCase& c = GetParam();
  stun_msg_t* m = nullptr;
  stun_msg_t* resp = nullptr;
  // Decoding runs with option 0 and asks for an error response. On any failure the output message
  // must stay null. An error response is expected only for requests that fail after the header
  // could be trusted.
  EXPECT_EQ(zubo_p2p_stun_msg_decode(c.pkt.data(), c.pkt.size(), 0, &m, nullptr, &resp), c.rc);
  EXPECT_EQ(m, nullptr);
  MsgPtr owned(resp);
  if (c.response_code == 0) {
    EXPECT_EQ(resp, nullptr);
    return;
  }
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->type, 0x0111);
  EXPECT_EQ(std::memcmp(resp->tsx_id, kId, 12), 0);
  const auto* e = attr_as<stun_errcode_attr_t>(resp, ZUBO_P2P_STUN_ATTR_ERROR_CODE);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->err_code, c.response_code);
  // The response itself encodes.
  EXPECT_FALSE(encode(resp).empty());
}

// Each copy is attribute 0x0024 with a 4-byte integer value, 8 bytes in all. Thirty-three copies
// exceed the 32-attribute limit.
std::string many_attrs(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "0024000400000001";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StunDecodeErrors,
    testing::Values(
        DecodeCase{"comprehension_required_unknown", packet("00260004 00000000"), 420, 420},
        DecodeCase{"thirty_third_attribute", packet(many_attrs(33).c_str()), ZUBO_P2P_ESTUNTOOMANYATTR, 500},
        DecodeCase{"error_code_of_0_bytes", packet("00090000"), ZUBO_P2P_ESTUNINATTRLEN, 400},
        DecodeCase{"error_code_of_3_bytes", packet("00090003 00000400"), ZUBO_P2P_ESTUNINATTRLEN, 400},
        DecodeCase{"attribute_runs_past_the_message", packet("00060010 61626364"), ZUBO_P2P_ESTUNINATTRLEN, 400},
        DecodeCase{"address_of_family_3", packet("00010008 0003000001020304"), ZUBO_P2P_EINVAF, 400},
        DecodeCase{"ipv4_address_of_20_bytes", packet("00010014 0001000001020304 0000000000000000 00000000"),
                   ZUBO_P2P_ESTUNINATTRLEN, 400},
        DecodeCase{"uint_of_8_bytes", packet("00240008 0000000000000001"), ZUBO_P2P_ESTUNINATTRLEN, 400},
        DecodeCase{"unknown_attributes_of_33", packet(("000a0042" + std::string(136, '0')).c_str()),
                   ZUBO_P2P_ETOOMANY, 400},
        DecodeCase{"header_length_beyond_packet", packet("00240004 00000001", 16), ZUBO_P2P_EINSTUNMSGLEN, 0},
        DecodeCase{"shorter_than_a_header", std::vector<uint8_t>(12, 0), ZUBO_P2P_EINSTUNMSGLEN, 0},
        DecodeCase{"response_gets_no_error_response", packet("00260004 00000000", -1, 0x0101), 420, 0}),
    [](const testing::TestParamInfo<DecodeCase>& i) { return i.param.name; });

TEST(StunDecode, UnknownComprehensionRequiredListsTheType) {
  std::vector<uint8_t> pkt = packet("00260004 00000000");
  stun_msg_t* m = nullptr;
  stun_msg_t* resp = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_decode(pkt.data(), pkt.size(), 0, &m, nullptr, &resp), 420);
  MsgPtr owned(resp);
  const auto* u = attr_as<stun_unknown_attr_t>(resp, ZUBO_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->attr_count, 1);
  EXPECT_EQ(u->attrs[0], 0x0026);
  const auto* e = attr_as<stun_errcode_attr_t>(resp, ZUBO_P2P_STUN_ATTR_ERROR_CODE);
  EXPECT_EQ(std::string(e->reason.str, e->reason.len), "Unknown Attribute");
}

TEST(StunDecode, TrailingBytesInsideTheLengthAreAnError) {
  // A length that is not a multiple of 4 passes no check; decoding alone sees 2 bytes left.
  std::vector<uint8_t> pkt = packet("00240004 00000001 0000", 10);
  stun_msg_t* m = nullptr;
  EXPECT_EQ(zubo_p2p_stun_msg_decode(pkt.data(), pkt.size(), 0, &m, nullptr, nullptr), ZUBO_P2P_EINSTUNMSGLEN);
  EXPECT_EQ(zubo_p2p_stun_msg_decode(pkt.data(), pkt.size(), 2, &m, nullptr, nullptr), ZUBO_P2P_EINSTUNMSGLEN);
}

TEST(StunDecode, ComprehensionOptionalUnknownIsKeptAsBinary) {
  // Type 0x8030 is at or above 0x8000, so it is optional to understand. Its 3-byte value is
  // followed by one pad byte and then a PRIORITY attribute, which shows that parsing continues
  // past the unknown attribute.
  std::vector<uint8_t> pkt = packet("80300003 616263 00 00240004 00000007");
  stun_msg_t* m = nullptr;
  size_t parsed = 0;
  ASSERT_EQ(zubo_p2p_stun_msg_decode(pkt.data(), pkt.size(), 3, &m, &parsed, nullptr), 0);
  MsgPtr owned(m);
  EXPECT_EQ(parsed, pkt.size());
  const auto* b = attr_as<stun_binary_attr_t>(m, 0x8030);
  ASSERT_NE(b, nullptr);
  // The kept binary record stores the message's magic, which the encoder uses to decide how to
  // write its length.
  EXPECT_EQ(b->magic, ZUBO_P2P_STUN_MAGIC);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->length), "abc");
  EXPECT_STREQ(zubo_p2p_stun_get_attr_name(0x8030), "???");
  // Kept records encode again with zero padding.
  std::vector<uint8_t> again = encode(m);
  EXPECT_EQ(to_hex(again.data(), again.size()), to_hex(pkt.data(), pkt.size()));
}

TEST(StunDecode, AttributesAfterIntegrityAreUnseenButFingerprint) {
  // USERNAME, MESSAGE-INTEGRITY, then XOR-MAPPED-ADDRESS and an unknown
  // comprehension-required type that must both be skipped, then FINGERPRINT.
  std::vector<uint8_t> pkt = packet(
      "00060004 75736572 00080014 0000000000000000000000000000000000000000 "
      "00200008 0001a147e112a643 00270004 00000000 80280004 00000000");
  stun_msg_t* m = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_decode(pkt.data(), pkt.size(), 0, &m, nullptr, nullptr), 0);
  MsgPtr owned(m);
  // Only USERNAME, MESSAGE-INTEGRITY and FINGERPRINT are kept. Attributes between integrity and
  // FINGERPRINT are skipped without a 420, even when they are required types.
  EXPECT_EQ(m->attr_count, 3);
  EXPECT_EQ(zubo_p2p_stun_msg_find_attr(m, ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0), nullptr);
  EXPECT_NE(zubo_p2p_stun_msg_find_attr(m, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0), nullptr);
}

struct CheckCase {
  const char* name;
  std::vector<uint8_t> pkt;
  unsigned options;
  int rc;
};

class StunCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(StunCheck, ClassifiesTheDatagram) {
  // The options value passed here selects the checks. In these cases 1 rejects bytes beyond the
  // header length and checks FINGERPRINT, while 0 allows trailing bytes.
  EXPECT_EQ(zubo_p2p_stun_msg_check(GetParam().pkt.data(), GetParam().pkt.size(), GetParam().options), GetParam().rc);
}

std::vector<uint8_t> with_bad_fingerprint() {
  // The FINGERPRINT value is left at zero, and the check reports this packet as a mismatch under
  // option 1.
  std::vector<uint8_t> p = packet("80280004 00000000");
  return p;
}

std::vector<uint8_t> rtp_like() {
  std::vector<uint8_t> p(40, 0);
  // A first byte of 0x80 sets the top bits that must be zero in a STUN header, so the check
  // rejects the packet by type before looking at the length.
  p[0] = 0x80;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StunCheck,
    testing::Values(CheckCase{"valid", packet("00240004 00000001"), 1, 0},
                    CheckCase{"length_says_8_more", packet("00240004 00000001", 16), 1, ZUBO_P2P_EINSTUNMSGLEN},
                    CheckCase{"extra_bytes_in_a_datagram", packet("00240004 00000001", 0), 1, ZUBO_P2P_EINSTUNMSGLEN},
                    CheckCase{"extra_bytes_in_a_stream", packet("00240004 00000001", 0), 0, 0},
                    CheckCase{"length_not_multiple_of_4", packet("00240004 00000001", 6), 0, ZUBO_P2P_EINSTUNMSGLEN},
                    CheckCase{"not_stun", rtp_like(), 1, ZUBO_P2P_EINSTUNMSGTYPE},
                    CheckCase{"short", std::vector<uint8_t>(19, 0), 1, ZUBO_P2P_EINSTUNMSGLEN},
                    CheckCase{"bad_fingerprint", with_bad_fingerprint(), 1, ZUBO_P2P_ESTUNFINGERPRINT},
                    CheckCase{"bad_fingerprint_unchecked", with_bad_fingerprint(), 9, 0},
                    CheckCase{"fingerprint_of_8_bytes", packet("0024000400000001 80280008 0000000000000000", 16), 0,
                              ZUBO_P2P_ESTUNINATTRLEN}),
    [](const testing::TestParamInfo<CheckCase>& i) { return i.param.name; });

TEST(StunNames, TablesAndDescriptors) {
  for (unsigned t : {0x8020u, 0x8021u, 0x0031u, 0x0026u, 0x0000u, 0x802Bu}) {
    // These types get no descriptor, so lookups return null instead of a placeholder entry.
    EXPECT_EQ(find_attr_desc(t), nullptr) << std::hex << t;
  }
  EXPECT_STREQ(find_attr_desc(0x0025)->name, "USE-CANDIDATE");
  EXPECT_STREQ(find_attr_desc(0x802A)->name, "ICE-CONTROLLING");
  EXPECT_STREQ(zubo_p2p_stun_get_method_name(0x0113), "Allocate");
  EXPECT_STREQ(zubo_p2p_stun_get_method_name(0x0017), "Data");
  EXPECT_STREQ(zubo_p2p_stun_get_method_name(0x000A), "???");
  EXPECT_STREQ(zubo_p2p_stun_get_class_name(0x0111), "error response");
  EXPECT_STREQ(zubo_p2p_stun_get_class_name(0x0016), "indication");
  EXPECT_STREQ(zubo_p2p_stun_get_err_reason(300), "Try Alternate");
  EXPECT_STREQ(zubo_p2p_stun_get_err_reason(600), "Global Failure");
  EXPECT_STREQ(zubo_p2p_stun_get_err_reason(487), "Role Conflict");
  // Codes missing from the reason table, such as 402, return null instead of a generic text.
  EXPECT_EQ(zubo_p2p_stun_get_err_reason(402), nullptr);
}

TEST(StunDump, DescribesEachAttribute) {
  MsgPtr m = make(ZUBO_P2P_STUN_BINDING_RESPONSE);
  p2p_sockaddr_t a = addr("192.0.2.1", 32853);
  zubo_p2p_stun_msg_add_sockaddr_attr(m.get(), ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &a);
  zubo_p2p_stun_msg_add_uint_attr(m.get(), ZUBO_P2P_STUN_ATTR_CHANNEL_NUMBER, 0x40000000);
  zubo_p2p_stun_msg_add_errcode_attr(m.get(), 401, nullptr);
  char text[512];
  unsigned n = 0;
  // Dumping writes readable text and returns its length in n, without the terminator. The expected
  // lines include the method and class names and each attribute's decoded fields.
  ASSERT_EQ(zubo_p2p_stun_msg_dump(m.get(), text, sizeof text, &n), 0);
  const std::string s(text, n);
  EXPECT_NE(s.find("STUN Binding success response\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  XOR-MAPPED-ADDRESS: length=8, IPv4 addr=192.0.2.1:32853\n"), std::string::npos) << s;
  // CHANNEL-NUMBER keeps the channel in the high 16 bits of its value, so 0x40000000 is printed as
  // 0x4000 = 16384.
  EXPECT_NE(s.find("chnum=16384 (0x4000)"), std::string::npos) << s;
  EXPECT_NE(s.find("err_code=401, reason=\"Unauthorized\""), std::string::npos) << s;
  // A small buffer is filled and terminated, never overrun.
  char small[16];
  // A 16-byte buffer gets 15 characters plus a terminator, and the call still returns 0 instead of
  // an error.
  ASSERT_EQ(zubo_p2p_stun_msg_dump(m.get(), small, sizeof small, &n), 0);
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(small[15], 0);
}

// ---- Transport addresses ----

TEST(StunSockaddr, ParseCompareAndPrint) {
  // IPv4 addresses print as address:port and report a length of 16. IPv6 addresses print in
  // brackets and report 28. A print flag of 0 leaves out the brackets and the port.
  p2p_sockaddr_t a = addr("192.0.2.1", 3478);
  EXPECT_EQ(print(a), "192.0.2.1:3478");
  EXPECT_EQ(zubo_p2p_sockaddr_get_len(&a), 16);
  // A host name that is not a literal address gives an IPv4-family record with no address and the
  // requested port.
  p2p_sockaddr_t host = addr("stun.example.net", 3478);
  EXPECT_EQ(host.family, ZUBO_P2P_AF_INET);
  EXPECT_EQ(zubo_p2p_sockaddr_has_addr(&host), 0);
  EXPECT_EQ(zubo_p2p_sockaddr_get_port(&host), 3478);
  p2p_sockaddr_t untouched = a;
  // When parsing fails with EINVAL, the target keeps its old contents. cmp returns 1 for equal
  // records and 0 otherwise.
  EXPECT_EQ(zubo_p2p_sockaddr_parse(&untouched, "localhost", 1), ZUBO_P2P_EINVAL);
  EXPECT_EQ(zubo_p2p_sockaddr_cmp(&untouched, &a), 1);
  p2p_sockaddr_t b = a;
  // A different port is enough to make cmp return 0, and a null operand also compares as unequal.
  zubo_p2p_sockaddr_set_port(&b, 3479);
  EXPECT_EQ(zubo_p2p_sockaddr_cmp(&a, &b), 0);
  EXPECT_EQ(zubo_p2p_sockaddr_cmp(&a, nullptr), 0);
  p2p_sockaddr_t v6 = addr("2001:db8::1", 80);
  EXPECT_EQ(print(v6), "[2001:db8::1]:80");
  char buf[64];
  EXPECT_STREQ(zubo_p2p_sockaddr_print(&v6, buf, sizeof buf, 0), "2001:db8::1");
  EXPECT_EQ(zubo_p2p_sockaddr_get_len(&v6), 28);
  p2p_sockaddr_t none{};
  // A zeroed record with no family reports port 0xFFFF and no address.
  EXPECT_EQ(zubo_p2p_sockaddr_get_port(&none), 0xFFFF);
  EXPECT_EQ(zubo_p2p_sockaddr_get_addr(&none), nullptr);
  EXPECT_STREQ(zubo_p2p_sockaddr_ntop(zubo_p2p_sockaddr_get_addr(&v6)), "2001:db8::1");
}

TEST(StunSockaddr, Nat64SynthesisAndMappedCheck) {
  p2p_sockaddr_t v4 = addr("192.0.2.7", 4000);
  p2p_sockaddr_t prefix = addr("64:ff9b::a00:1", 3478);
  p2p_sockaddr_t out = addr("::1", 1);
  // The IPv4 address c0000207 replaces the last 32 bits of the prefix, including the prefix's own
  // low bits a00:1. The port comes from the IPv4 source, so the result is 64:ff9b::c000:207 port
  // 4000.
  zubo_p2p_sockaddr_synthesize_nat64(&out, &v4, &prefix);
  EXPECT_EQ(print(out), "[64:ff9b::c000:207]:4000");
  EXPECT_EQ(zubo_p2p_sockaddr_is_mapped_from(&out, &v4), 1);
  EXPECT_EQ(zubo_p2p_sockaddr_is_mapped_from(&prefix, &v4), 0);
  // Wrong roles leave the output as it was.
  p2p_sockaddr_t kept = out;
  // With the arguments swapped, the source is IPv6 and the prefix is IPv4, so the output is left
  // unchanged.
  zubo_p2p_sockaddr_synthesize_nat64(&out, &prefix, &v4);
  EXPECT_EQ(zubo_p2p_sockaddr_cmp(&out, &kept), 1);
}

}  // namespace
