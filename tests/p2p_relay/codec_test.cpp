// Relay TLV codec and handshake record against the stand-in's golden units.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mbedtls/aes.h"
#include "p2p/src/relay/zubo_relay_session.h"
#include "p2p/src/relay/zubo_tlv.h"
#include "relay_peer.h"

using relay_test::from_hex;
using relay_test::to_hex;

namespace {

using Bytes = std::vector<uint8_t>;

// Expected values read from the golden JSON: session keying, the IVs the units were written with,
// the plaintext JSON of each handshake step, and the exact unit bytes.
struct Golden {
  std::string sid, user, credential, local, remote, own_random;
  std::vector<Bytes> ivs;
  std::string json_request, json_response, json_ack, json_complete;
  Bytes heartbeat, data1, zero_attr, request, response, ack, complete;
};

// Returns "" when the item is absent or not a string.
std::string str(const cJSON* obj, const char* name) {
  const cJSON* it = cJSON_GetObjectItem(obj, name);
  return cJSON_IsString(it) ? it->valuestring : "";
}

const Golden& golden() {
  // Built once on first use and kept in a function-local static. If the output does not parse, an
  // empty Golden results, which the first test reports through its empty request.
  static Golden g = [] {
    Golden out;
    const std::string text = relay_test::run_output({"golden"});
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) return out;
    const cJSON* token = cJSON_GetObjectItem(root, "token");
    out.sid = str(token, "sessionId");
    out.user = str(token, "username");
    out.credential = str(token, "credential");
    out.local = str(root, "local_id");
    out.remote = str(root, "remote_id");
    out.own_random = str(root, "own_random");
    for (const cJSON* iv = cJSON_GetObjectItem(root, "ivs")->child; iv; iv = iv->next) {
      out.ivs.push_back(from_hex(iv->valuestring));
    }
    const cJSON* js = cJSON_GetObjectItem(root, "json");
    out.json_request = str(js, "request");
    out.json_response = str(js, "response");
    out.json_ack = str(js, "ack");
    out.json_complete = str(js, "complete");
    const cJSON* u = cJSON_GetObjectItem(root, "units");
    out.heartbeat = from_hex(str(u, "heartbeat"));
    out.data1 = from_hex(str(u, "data1"));
    out.zero_attr = from_hex(str(u, "zero_attr"));
    out.request = from_hex(str(u, "request"));
    out.response = from_hex(str(u, "response"));
    out.ack = from_hex(str(u, "ack"));
    out.complete = from_hex(str(u, "complete"));
    cJSON_Delete(root);
    return out;
  }();
  return g;
}

// A handshake record keyed like the golden token, with the golden random.
struct Record {
  relay_session_t rec{};
  // Keys come from the credential before begin takes the ids. The golden random then replaces
  // own_random, terminator included, so units built from it match the golden bytes.
  explicit Record(const Golden& g, int client_type = 0) : g_(g) {
    EXPECT_EQ(relay_session_setup_keys(&rec, g.credential.c_str()), 0);
    EXPECT_EQ(relay_session_begin(&rec, g_.sid.c_str(), g_.user.c_str(), client_type, g_.local.c_str(),
                                  g_.remote.c_str()),
              0);
    std::memcpy(rec.own_random, g.own_random.c_str(), RELAY_RANDOM_LEN + 1);
  }
  ~Record() { relay_session_release(&rec); }
  // A server unit of step with json, signed with this record's TLV key.
  Bytes server_unit(uint16_t step, const std::string& json, const Bytes& iv) {
    relay_hs_msg_t msg{};
    msg.step = step;
    std::memcpy(msg.iv, iv.data(), 16);
    msg.json = json.c_str();
    msg.json_len = json.size();
    Bytes buf(2048);
    size_t off = 0;
    // Encrypts the JSON under the given IV, signs the unit with the record's TLV key, and stores
    // the written length in off.
    EXPECT_EQ(relay_session_wrap_handshake(&rec, &msg, buf.data(), buf.size(), &off), 0);
    buf.resize(off);
    return buf;
  }
  const Golden& g_;
};

// The decrypted message of a handshake unit written by us.
std::string open_unit(relay_session_t* rec, const Bytes& unit) {
  // The unit must pass signature checks under the record's key before its IV and payload are read
  // and decrypted in CBC mode.
  root_tlv_t t{};
  t.hmac = &rec->hmac;
  t.md_info = rec->md_info;
  t.key = rec->tlv_key;
  t.key_len = rec->tlv_key_len;
  if (zubo_p2p_tlv_decode_verify(&t, unit.data(), unit.size()) != 0) return "<unverified>";
  const tlv_attr_t* iv = zubo_p2p_tlv_find(&t, ZUBO_TLV_ATTR_IV);
  const tlv_attr_t* body = zubo_p2p_tlv_find(&t, ZUBO_TLV_ATTR_PAYLOAD);
  if (iv == nullptr || body == nullptr) return "<missing>";
  uint8_t ivc[16];
  // The IV is copied because Mbed TLS CBC updates the IV buffer in place.
  std::memcpy(ivc, iv->value, 16);
  Bytes plain(body->length);
  mbedtls_aes_crypt_cbc(&rec->aes_dec, MBEDTLS_AES_DECRYPT, plain.size(), ivc,
                        static_cast<const uint8_t*>(body->value), plain.data());
  // Padding is removed by dropping as many trailing bytes as the last byte's value.
  return std::string(plain.begin(), plain.end() - plain.back());
}

// Builds a handshake root under the record's key and lets add supply the attributes. With sign
// false it encodes the unit without a signature.
Bytes signed_unit(relay_session_t* rec, const std::function<void(root_tlv_t*)>& add, bool sign = true) {
  root_tlv_t* u = zubo_p2p_tlv_root_new(ZUBO_TLV_ROOT_HANDSHAKE, &rec->hmac, rec->md_info, rec->tlv_key,
                                        rec->tlv_key_len);
  add(u);
  Bytes buf(2048);
  size_t off = 0;
  EXPECT_EQ(sign ? zubo_p2p_tlv_encode_signed(u, buf.data(), buf.size(), &off)
                 : zubo_p2p_tlv_encode(u, buf.data(), buf.size(), &off),
            0);
  zubo_p2p_tlv_free(u);
  buf.resize(off);
  return buf;
}

TEST(RelayCodec, WritesTheGoldenDeviceUnits) {
  const Golden& g = golden();
  ASSERT_FALSE(g.request.empty()) << "relay.py golden gave no table";
  Record r(g);
  Bytes buf(2048);
  size_t off = 0;
  ASSERT_EQ(zubo_p2p_tlv_encode_empty(ZUBO_TLV_ROOT_HEARTBEAT, buf.data(), buf.size(), &off), 0);
  EXPECT_EQ(to_hex(buf.data(), off), to_hex(g.heartbeat.data(), g.heartbeat.size()));

  const uint8_t one = 0x5a;
  // A one-byte payload and an empty one both go through encode_data. The empty payload still
  // writes its 4-byte attribute header, giving an 8-byte unit.
  for (const auto& [len, want] : {std::pair<size_t, Bytes>{1, g.data1}, {0, g.zero_attr}}) {
    std::fill(buf.begin(), buf.end(), 0);
    off = 0;
    ASSERT_EQ(relay_session_encode_data(&r.rec, &one, len, buf.data(), buf.size(), &off), 0);
    EXPECT_EQ(to_hex(buf.data(), off), to_hex(want.data(), want.size())) << len;
  }
  EXPECT_EQ(g.data1[3], 8) << "1-byte payload: root length 8";
  EXPECT_EQ(g.zero_attr.size(), 8u) << "zero-length attribute takes 4 bytes";

  // Request and ack written with the golden IVs are the golden bytes.
  EXPECT_EQ(r.server_unit(RELAY_STEP_REQUEST, g.json_request, g.ivs[0]), g.request);
  EXPECT_EQ(r.server_unit(RELAY_STEP_ACK, g.json_ack, g.ivs[2]), g.ack);

  // The request operation writes the golden JSON, each time with a fresh IV.
  Bytes req1(2048), req2(2048);
  // Two request calls must draw different IVs, compared over the 16 bytes from offset 12.
  size_t o1 = 0, o2 = 0;
  ASSERT_EQ(relay_session_handshake_request(&r.rec, req1.data(), req1.size(), &o1), 0);
  ASSERT_EQ(relay_session_handshake_request(&r.rec, req2.data(), req2.size(), &o2), 0);
  req1.resize(o1);
  req2.resize(o2);
  EXPECT_EQ(open_unit(&r.rec, req1), g.json_request);
  // Only the IV and ciphertext differ between runs, so the length must match the golden request.
  EXPECT_EQ(req1.size(), g.request.size());
  EXPECT_NE(Bytes(req1.begin() + 12, req1.begin() + 28), Bytes(req2.begin() + 12, req2.begin() + 28));

  // Accepting the golden response yields the golden ack.
  ASSERT_EQ(relay_session_on_handshake(&r.rec, g.response.data(), g.response.size()), RELAY_HS_RESPONSE_OK);
  Bytes ack(2048);
  off = 0;
  ASSERT_EQ(relay_session_handshake_ack(&r.rec, ack.data(), ack.size(), &off), 0);
  ack.resize(off);
  EXPECT_EQ(open_unit(&r.rec, ack), g.json_ack);
  EXPECT_EQ(relay_session_on_handshake(&r.rec, g.complete.data(), g.complete.size()), RELAY_HS_COMPLETE_OK);
}

TEST(RelayCodec, CallerSwapsTheIdsButProvesWithItsLocalId) {
  const Golden& g = golden();
  Record r(g, 1);
  Bytes buf(2048);
  size_t off = 0;
  ASSERT_EQ(relay_session_handshake_request(&r.rec, buf.data(), buf.size(), &off), 0);
  buf.resize(off);
  const std::string json = open_unit(&r.rec, buf);
  EXPECT_NE(json.find("\"clientType\":1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"devId\":\"" + g.remote + "\",\"uId\":\"" + g.local + "\""), std::string::npos) << json;
  // The golden response proves the local id, which stays the local id for a caller.
  EXPECT_EQ(relay_session_on_handshake(&r.rec, g.response.data(), g.response.size()), RELAY_HS_RESPONSE_OK);
}

// Flipping bit 0x20 in any single byte, or using a key whose first byte differs, must fail
// verification.
TEST(RelayCodec, AnyChangedByteBeforeTheSignatureValueFailsVerification) {
  const Golden& g = golden();
  Record r(g);
  root_tlv_t t{};
  t.hmac = &r.rec.hmac;
  t.md_info = r.rec.md_info;
  t.key = r.rec.tlv_key;
  t.key_len = r.rec.tlv_key_len;
  ASSERT_EQ(zubo_p2p_tlv_decode_verify(&t, g.response.data(), g.response.size()), 0);
  EXPECT_EQ(t.attr_count, 5) << "the signature is not entered";
  EXPECT_EQ(t.length + 4u, g.response.size()) << "root length counts the 36-byte signature attribute";
  for (size_t i = 0; i < g.response.size(); ++i) {
    Bytes bad = g.response;
    bad[i] ^= 0x20;
    EXPECT_NE(zubo_p2p_tlv_decode_verify(&t, bad.data(), bad.size()), 0) << "byte " << i;
  }
  Record other(g);
  other.rec.tlv_key[0] ^= 1;
  t.key = other.rec.tlv_key;
  EXPECT_NE(zubo_p2p_tlv_decode_verify(&t, g.response.data(), g.response.size()), 0) << "other key";
}

TEST(RelayCodec, DecodeBoundsAndRefusals) {
  const Golden& g = golden();
  Record r(g);
  // Builds an attribute: big-endian type and length, then the value padded with 0xAB to a multiple
  // of 4. A length of 1 takes 4 + 1 + 3 = 8 bytes.
  const auto attr = [](uint16_t type, uint16_t len) {
    Bytes a = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
               static_cast<uint8_t>(len)};
    a.resize(a.size() + len + (4 - len % 4) % 4, 0xAB);
    return a;
  };
  // Builds a root with header F6 00 and a 16-bit length that counts every byte after the 4-byte
  // header.
  const auto unit = [](const std::vector<Bytes>& attrs) {
    Bytes u = {0xF6, 0x00, 0, 0};
    for (const auto& a : attrs) u.insert(u.end(), a.begin(), a.end());
    u[2] = static_cast<uint8_t>((u.size() - 4) >> 8);
    u[3] = static_cast<uint8_t>(u.size() - 4);
    return u;
  };
  // Twenty one-byte attributes are accepted and twenty-one refused, 8 bytes each.
  std::vector<Bytes> twenty(20, attr(7, 1)), twenty_one(21, attr(7, 1));
  Bytes past = unit({attr(7, 8)});
  // The header claims 12 bytes of body, but the 8-byte value ends 4 bytes short.
  past.resize(past.size() - 4);  // value runs past the given length
  Bytes pad_cut = unit({attr(7, 1)});
  pad_cut.resize(pad_cut.size() - 1);  // padding runs past
  // Two bytes beyond the stated root length, half an attribute header, make the unit fail.
  Bytes half_header = unit({attr(7, 4)});
  half_header.insert(half_header.end(), {0x00, 0x07});
  struct Row {
    const char* name;
    Bytes data;
    int result;
    int attrs;
  } rows[] = {
      {"three bytes", {0xF5, 0x00, 0x00}, -1, 0},
      {"four bytes", {0xF5, 0x00, 0x00, 0x00}, 0, 0},
      {"twenty attributes", unit(twenty), 0, 20},
      {"twenty-one attributes", unit(twenty_one), -1, 0},
      {"attribute past the length", past, -1, 0},
      {"padding past the length", pad_cut, -1, 0},
      {"half an attribute header", half_header, -1, 0},
      {"zero-length attribute", unit({attr(7, 0), attr(3, 2)}), 0, 2},
  };
  for (const Row& row : rows) {
    root_tlv_t t{};
    EXPECT_EQ(zubo_p2p_tlv_decode(&t, row.data.data(), row.data.size()), row.result) << row.name;
    if (row.result == 0) {
      EXPECT_EQ(t.attr_count, row.attrs) << row.name;
    }
  }

  // Verification needs a last signature attribute of 32 bytes.
  const auto body = [](root_tlv_t* u) {
    static const uint16_t step = 1;
    zubo_p2p_tlv_add_attr(u, ZUBO_TLV_ATTR_STEP, 2, &step, ZUBO_TLV_KIND_U16);
  };
  Bytes good = signed_unit(&r.rec, body);
  Bytes unsigned_unit = signed_unit(&r.rec, body, false);
  // An extra attribute after the signature; only the low length byte is updated, which holds while
  // the unit stays under 256 bytes.
  Bytes trailing = good;
  for (uint8_t b : attr(7, 4)) trailing.push_back(b);
  trailing[3] = static_cast<uint8_t>(trailing.size() - 4);
  // A 31-byte signature attribute is added without signing, so verification meets a signature one
  // byte short.
  Bytes short_sig = signed_unit(&r.rec, [](root_tlv_t* u) {
    static const uint8_t sig[31] = {};
    zubo_p2p_tlv_add_attr(u, ZUBO_TLV_ATTR_SIGNATURE, 31, sig, ZUBO_TLV_KIND_BYTES);
  }, false);
  struct VRow {
    const char* name;
    Bytes data;
    int result;
  } vrows[] = {
      {"signed", good, 0},
      {"no signature", unsigned_unit, -1},
      {"header only", {0xF4, 0x00, 0x00, 0x00}, -1},
      {"signature not last", trailing, -1},
      {"31-byte signature", short_sig, -1},
  };
  for (const VRow& row : vrows) {
    root_tlv_t t{};
    t.hmac = &r.rec.hmac;
    t.md_info = r.rec.md_info;
    t.key = r.rec.tlv_key;
    t.key_len = r.rec.tlv_key_len;
    EXPECT_EQ(zubo_p2p_tlv_decode_verify(&t, row.data.data(), row.data.size()), row.result) << row.name;
  }
}

// add_attr refuses one attribute past ZUBO_TLV_MAX_ATTRS and leaves the count unchanged.
TEST(RelayCodec, EncodersRefuseWhatDoesNotFit) {
  const Golden& g = golden();
  Record r(g);
  root_tlv_t t{};
  t.type = ZUBO_TLV_ROOT_DATA;
  const uint8_t v[9] = {};
  for (int i = 0; i < ZUBO_TLV_MAX_ATTRS; ++i) ASSERT_EQ(zubo_p2p_tlv_add_attr(&t, 7, 1, v, ZUBO_TLV_KIND_BYTES), 0);
  EXPECT_EQ(zubo_p2p_tlv_add_attr(&t, 7, 1, v, ZUBO_TLV_KIND_BYTES), -1);
  EXPECT_EQ(t.attr_count, ZUBO_TLV_MAX_ATTRS);

  // A 9-byte payload makes a 20-byte unit: 19 bytes of room refuse it untouched.
  Bytes buf(19, 0xEE);
  // The unit is 4 + 4 + 9 + 3 padding = 20 bytes. With one byte too few, encode_data writes
  // nothing and leaves off at 0.
  size_t off = 0;
  EXPECT_EQ(relay_session_encode_data(&r.rec, v, sizeof v, buf.data(), buf.size(), &off), -1);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(buf, Bytes(19, 0xEE));
  buf.assign(20, 0);
  EXPECT_EQ(relay_session_encode_data(&r.rec, v, sizeof v, buf.data(), buf.size(), &off), 0);
  EXPECT_EQ(off, 20u);
  // A signed unit needs room for its 36-byte signature too.
  off = 0;
  // One byte less than the golden request refuses the signed wrap with off still 0.
  Bytes small(g.request.size() - 1);
  relay_hs_msg_t msg{};
  msg.json = g.json_request.c_str();
  msg.json_len = g.json_request.size();
  EXPECT_EQ(relay_session_wrap_handshake(&r.rec, &msg, small.data(), small.size(), &off), -1);
  EXPECT_EQ(off, 0u);
}

TEST(RelayCodec, SixteenByteJsonIsThirtyTwoBytesOfCiphertext) {
  const Golden& g = golden();
  Record r(g);
  // Padding is always added: 15 bytes of JSON give 16 bytes of ciphertext, while 16 and 17 bytes
  // both give 32.
  for (const auto& [json, cipher] : {std::pair<std::string, size_t>{"{\"a\":\"0123456\"}", 16},
                                     {"{\"a\":\"01234567\"}", 32}, {"{\"ab\":\"01234567\"}", 32}}) {
    const Bytes u = r.server_unit(RELAY_STEP_COMPLETE, json, g.ivs[0]);
    root_tlv_t t{};
    ASSERT_EQ(zubo_p2p_tlv_decode(&t, u.data(), u.size()), 0);
    EXPECT_EQ(zubo_p2p_tlv_find(&t, ZUBO_TLV_ATTR_PAYLOAD)->length, cipher) << json.size();
  }
}

TEST(RelayCodec, HandshakeResultTable) {
  const Golden& g = golden();
  // The server proof of the golden token, taken from the golden response.
  const std::string auth_key = "\"authorization\":\"";
  // The proof is the 64 characters after "signature=", which is 10 characters long.
  const size_t at = g.json_response.find("signature=") + 10;
  const std::string sig = g.json_response.substr(at, 64);
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong = sig;
  // Changing character 10 to another letter makes the proof differ in exactly one place.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::string rnd = ",random=RAND";
  const auto resp = [&](const std::string& status, const std::string& auth) {
    return "{" + status + auth_key + auth + "\"}";
  };
  struct Row {
    const char* name;
    uint16_t step;
    std::string json;
    // A correct proof gives 2 unless statuscode is 400, 1000 or 1001. A wrong, case-changed, short
    // or long proof, or one without a random, gives 0. No authorization, or non-JSON, gives -1.
    // Step 3 gives 3, -3 or -1, and steps 0 and 2 give -4.
    int result;
  } rows[] = {
      {"good", 1, resp("\"statuscode\":200,", "signature=" + sig + rnd), 2},
      {"without statuscode", 1, resp("", "signature=" + sig + rnd), 2},
      {"other statuscode", 1, resp("\"statuscode\":201,", "signature=" + sig + rnd), 2},
      {"status 400", 1, resp("\"statuscode\":400,", "signature=" + sig + rnd), -1},
      {"status 1000", 1, resp("\"statuscode\":1000,", "signature=" + sig + rnd), -1},
      {"status 1001", 1, resp("\"statuscode\":1001,", "signature=" + sig + rnd), -1},
      {"upper-case proof", 1, resp("", "signature=" + upper + rnd), 0},
      {"wrong proof", 1, resp("", "signature=" + wrong + rnd), 0},
      {"short proof", 1, resp("", "signature=" + sig.substr(0, 63) + rnd), 0},
      {"long proof", 1, resp("", "signature=" + sig + "0" + rnd), 0},
      {"no random", 1, resp("", "signature=" + sig), 0},
      {"no signature", 1, resp("", "random=RAND"), 0},
      {"authorization a number", 1, "{\"authorization\":5}", 0},
      {"no authorization", 1, "{\"statuscode\":200}", -1},
      {"not JSON", 1, "signature=", -1},
      {"complete", 3, "{\"method\":\"complete\",\"statuscode\":200}", 3},
      {"complete, method done", 3, "{\"method\":\"done\",\"statuscode\":200}", -3},
      {"complete, status 500", 3, "{\"method\":\"complete\",\"statuscode\":500}", -3},
      {"complete without statuscode", 3, "{\"method\":\"complete\"}", -1},
      {"complete not JSON", 3, "complete", -1},
      {"step ack", 2, "{}", -4},
      {"step request", 0, "{}", -4},
  };
  for (const Row& row : rows) {
    Record r(g);
    // A fresh record per row, since a step closes after one decrypted message.
    const Bytes u = r.server_unit(row.step, row.json, g.ivs[1]);
    EXPECT_EQ(relay_session_on_handshake(&r.rec, u.data(), u.size()), row.result) << row.name;
    if (row.step == 1 || row.step == 3) {
      // The step is closed once its message was decrypted: a good one now is a duplicate.
      const Bytes again = row.step == 1 ? g.response : g.complete;
      EXPECT_EQ(relay_session_on_handshake(&r.rec, again.data(), again.size()), RELAY_HS_DUPLICATE) << row.name;
    }
  }
}

TEST(RelayCodec, UnusableUnitsLeaveTheStepOpen) {
  const Golden& g = golden();
  Record r(g);
  static const uint16_t one = 1;
  const Bytes iv = g.ivs[0];
  const Bytes body(32, 0x11);
  // Builds a signed unit with an optional step, an IV and a payload of the given lengths.
  const auto with = [&](bool step, size_t iv_len, size_t body_len) {
    return signed_unit(&r.rec, [&](root_tlv_t* u) {
      if (step) zubo_p2p_tlv_add_attr(u, ZUBO_TLV_ATTR_STEP, 2, &one, ZUBO_TLV_KIND_U16);
      if (iv_len) zubo_p2p_tlv_add_attr(u, ZUBO_TLV_ATTR_IV, static_cast<uint16_t>(iv_len), iv.data(), 2);
      if (body_len) zubo_p2p_tlv_add_attr(u, ZUBO_TLV_ATTR_PAYLOAD, static_cast<uint16_t>(body_len), body.data(), 2);
    });
  };
  Bytes bad_sig = g.response;
  bad_sig.back() ^= 1;
  Bytes zero_pad(16, 0);
  uint8_t ivc[16];
  // Encrypting one block of zeros under the golden IV means decryption ends in a padding byte of
  // 0.
  std::memcpy(ivc, g.ivs[0].data(), 16);
  mbedtls_aes_crypt_cbc(&r.rec.aes_enc, MBEDTLS_AES_ENCRYPT, 16, ivc, zero_pad.data(), zero_pad.data());
  const Bytes pad0 = signed_unit(&r.rec, [&](root_tlv_t* u) {
    zubo_p2p_tlv_add_attr(u, ZUBO_TLV_ATTR_STEP, 2, &one, ZUBO_TLV_KIND_U16);
    zubo_p2p_tlv_add_attr(u, ZUBO_TLV_ATTR_IV, 16, g.ivs[0].data(), 2);
    zubo_p2p_tlv_add_attr(u, ZUBO_TLV_ATTR_PAYLOAD, 16, zero_pad.data(), 2);
  });
  struct Row {
    const char* name;
    Bytes unit;
  } rows[] = {
      {"bad unit signature", bad_sig},
      {"no step", with(false, 16, 32)},
      {"no IV", with(true, 0, 32)},
      {"8-byte IV", with(true, 8, 32)},
      {"no ciphertext", with(true, 16, 0)},
      {"ciphertext not of whole blocks", with(true, 16, 20)},
      {"padding byte 0", pad0},
      {"truncated", Bytes(g.response.begin(), g.response.end() - 5)},
  };
  for (const Row& row : rows) {
    // Each unit fails before its step closes, so the golden response is still accepted afterwards.
    EXPECT_EQ(relay_session_on_handshake(&r.rec, row.unit.data(), row.unit.size()), RELAY_HS_FAILED) << row.name;
  }
  // None of them closed the response step.
  EXPECT_EQ(relay_session_on_handshake(&r.rec, g.response.data(), g.response.size()), RELAY_HS_RESPONSE_OK);
  EXPECT_EQ(relay_session_on_handshake(&r.rec, g.response.data(), g.response.size()), RELAY_HS_DUPLICATE);
}

TEST(RelayCodec, DataUnitsGiveTheirLastPayload) {
  const Golden& g = golden();
  Record r(g);
  // Two attributes of type 7, 'a' and then 'bc', under a root length of 16; the last one, "bc", is
  // returned.
  const Bytes two = {0xF6, 0x00, 0x00, 0x10, 0x00, 0x07, 0x00, 0x01, 'a', 0, 0, 0,
                     0x00, 0x07, 0x00, 0x02, 'b', 'c', 0, 0};
  size_t n = 0;
  const uint8_t* v = relay_session_decode_data(&r.rec, two.data(), two.size(), &n);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), n), "bc");
  // One empty attribute of type 3 gives no payload, and 3 bytes are too short for a header.
  const Bytes none = {0xF6, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00};
  EXPECT_EQ(relay_session_decode_data(&r.rec, none.data(), none.size(), &n), nullptr);
  EXPECT_EQ(relay_session_decode_data(&r.rec, none.data(), 3, &n), nullptr);
}

TEST(RelayCodec, CredentialLongerThanTheKeyRecordIsRefused) {
  relay_session_t rec{};
  // 63 characters fill hs_key with its terminator at index 63, while 64 are refused. "short"
  // becomes a 16-byte tlv_key of those 5 bytes followed by zeros.
  EXPECT_EQ(relay_session_setup_keys(&rec, std::string(63, 'c').c_str()), 0);
  EXPECT_EQ(std::memcmp(rec.hs_key, std::string(63, 'c').c_str(), 63), 0);
  EXPECT_EQ(rec.hs_key[63], 0);
  EXPECT_EQ(relay_session_setup_keys(&rec, std::string(64, 'c').c_str()), -1);
  relay_session_release(&rec);
  EXPECT_EQ(relay_session_setup_keys(&rec, "short"), 0);
  EXPECT_EQ(std::memcmp(rec.tlv_key, "short\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
  relay_session_release(&rec);
}

}  // namespace
