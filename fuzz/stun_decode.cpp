// STUN datagrams from the network: the packet check, the decoder with its error
// responses, the integrity checks, and a decoded message encoded and decoded again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "p2p/src/stun/zubo_stun_auth.h"
#include "p2p/src/stun/zubo_stun_message.h"

namespace {

// Prints the description of a failed property to stderr and aborts, so the fuzzer records the
// input as a crash.
void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Re-encodes a decoded message with a fixed key, then checks the result against the packet check
// and the decoder. Encoding may fail only with the three size or attribute-order errors.
void encode_again(stun_msg_t* msg) {
  static const char kKey[] = "fuzzkey";
  zubo_p2p_str_t key{const_cast<char*>(kKey), sizeof kKey - 1};
  uint8_t buf[1500];
  // len starts as the room in buf; after a successful encode it is used as the packet length for
  // the check and the decode.
  unsigned len = sizeof buf;
  const int rc = zubo_p2p_stun_msg_encode(msg, buf, &len, 0, &key);
  if (rc != 0) {
    expect(rc == ZUBO_P2P_ETOOSMALL || rc == ZUBO_P2P_ESTUNFINGERPOS || rc == ZUBO_P2P_ESTUNMSGINTPOS,
           "encoding a decoded message fails only on size or order");
    return;
  }
  // The packet check takes only types whose first byte is 0 or 1.
  if (msg->type > 0x01FF) return;
  // Our FINGERPRINT is right; without one, a value that ends like one is no error.
  if (zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0) != nullptr) {
    expect(zubo_p2p_stun_msg_check(buf, len, ZUBO_P2P_STUN_IS_DATAGRAM) == 0, "our fingerprint verifies");
  }
  stun_msg_t* back = nullptr;
  const int back_rc = zubo_p2p_stun_msg_decode(
      buf, len, ZUBO_P2P_STUN_CHECK_PACKET | ZUBO_P2P_STUN_IS_DATAGRAM | ZUBO_P2P_STUN_NO_FINGERPRINT_CHECK, &back,
      nullptr, nullptr);
  // The round trip must decode and keep the same attribute count, so encoder and decoder agree on
  // which attributes a message carries.
  expect(back_rc == 0, "our own encoding decodes");
  expect(back->attr_count == msg->attr_count, "same attributes after a round trip");
  zubo_p2p_stun_msg_free(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same bytes are decoded under three option values. Each pass owns and frees its own message
  // and error response.
  for (unsigned options : {0u, 3u, 11u}) {
    stun_msg_t* msg = nullptr;
    stun_msg_t* err = nullptr;
    size_t parsed = 0;
    const int rc = zubo_p2p_stun_msg_decode(data, size, options, &msg, &parsed, &err);
    // An error response may come only with a failed decode, and it must itself encode.
    if (err != nullptr) {
      expect(rc != 0, "an error response only on failure");
      uint8_t buf[1500];
      unsigned len = sizeof buf;
      expect(zubo_p2p_stun_msg_encode(err, buf, &len, 0, nullptr) == 0, "error responses encode");
      zubo_p2p_stun_msg_free(err);
    }
    if (rc != 0) {
      // A failed decode must hand back no message, so this pass has nothing to free.
      expect(msg == nullptr, "no message on failure");
      continue;
    }
    expect(parsed <= size, "parsed within the packet");
    static const uint8_t kKey[] = {'k', 'e', 'y'};
    zubo_p2p_str_t user{const_cast<char*>("user"), 4};
    // The authentication calls run on the raw bytes with a fixed username and key, and their
    // results are ignored.
    zubo_p2p_stun_authenticate_request(data, size, msg, &user, kKey, sizeof kKey);
    zubo_p2p_stun_authenticate_response(data, size, msg, kKey, sizeof kKey);
    zubo_p2p_stun_auth_valid_for_msg(msg);
    char text[2048];
    unsigned printed = 0;
    // The dump reports in printed how much it wrote, and that count must stay below the 2048-byte
    // buffer.
    zubo_p2p_stun_msg_dump(msg, text, sizeof text, &printed);
    expect(printed < sizeof text, "dump stays in its buffer");
    encode_again(msg);
    zubo_p2p_stun_msg_free(msg);
  }
  return 0;
}
