/*
 * Converts STUN messages between wire bytes and heap records, and builds, clones, frees and prints
 * those records. Each attribute type maps through constant descriptor tables to a kind (address,
 * 32- or 64-bit integer, string, binary, empty, MESSAGE-INTEGRITY, ERROR-CODE or
 * UNKNOWN-ATTRIBUTES), and that kind's decode, encode, clone and destroy functions do the per-type
 * work. Types with no descriptor are carried as binary records. A stun_msg_t owns up to
 * ZUBO_P2P_STUN_MAX_ATTR attribute pointers: the builders hand a new record to the message, and
 * add_attr2 clones one. Encoding writes the attributes in order, then computes MESSAGE-INTEGRITY
 * and FINGERPRINT over the bytes before them after patching the header length. The file also holds
 * the p2p_sockaddr_t helpers that the address attributes use.
 */
#include "p2p/src/stun/zubo_stun_message.h"

#include <uv.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "p2p/src/stun/zubo_stun_auth.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_pool.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_stun_message"

namespace {

// Byte written into the padding that rounds every attribute value up to 4 bytes. It is zero until
// zubo_p2p_stun_set_padding_char changes it, and one value serves every encode in the process.
uint8_t g_padding_char = 0;

// Big-endian (network order) readers and writers: get16 on the bytes 01 02 gives 0x0102, and put32
// of 0x11223344 writes 11 22 33 44.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}
// Rounds up to a multiple of 4: 0 gives 0, 1 gives 4, 5 gives 8, 8 gives 8. Every STUN attribute
// value is padded to this boundary.
unsigned pad4(unsigned n) { return (n + 3u) & ~3u; }

// Writes the attribute header, the value and the padding (the padding character).
void put_attr(uint8_t* buf, unsigned type, unsigned length_field, const void* value, unsigned value_len) {
  // The length field and the copied length are separate arguments because encode_string may write
  // a rounded length over a shorter text.
  put16(buf, type);
  put16(buf + 2, length_field);
  if (value_len > 0) std::memcpy(buf + 4, value, value_len);
  // The caller must have room for 4 + pad4(value_len) bytes. For example, value_len 5 copies 5
  // bytes and then writes 3 padding bytes, ending at offset 12.
  std::memset(buf + 4 + value_len, g_padding_char, pad4(value_len) - value_len);
}

// Allocates a zero-filled record of type T and sets its header type and length; returns null when
// allocation fails. Every other field starts at zero, so a fresh string or binary record has a
// null pointer and length 0.
template <typename T>
T* new_attr(unsigned type, unsigned length) {
  auto* a = static_cast<T*>(zubo_p2p_zalloc(sizeof(T)));
  if (a != nullptr) {
    a->hdr.type = static_cast<uint16_t>(type);
    a->hdr.length = static_cast<uint16_t>(length);
  }
  return a;
}

// Byte-for-byte copy, used only for kinds whose records hold no pointers (address, integers,
// empty, MESSAGE-INTEGRITY, UNKNOWN-ATTRIBUTES). Those kinds have a null destroy, so their copies
// are released with plain free.
template <typename T>
stun_attr_hdr_t* clone_plain(const stun_attr_hdr_t* src) {
  auto* a = static_cast<T*>(zubo_p2p_malloc(sizeof(T)));
  if (a != nullptr) std::memcpy(a, src, sizeof(T));
  return &a->hdr;
}

// Heap copy of a counted text; false when memory ran out.
bool dup_str(zubo_p2p_str_t* out, const char* src, int len) {
  *out = zubo_p2p_str_dup(src, len);
  // A zero-length copy may come back with a null pointer, and that is not a failure. Success
  // therefore means either length 0 or a non-null copy.
  return len == 0 || out->str != nullptr;
}

// ---- address kind ----

int decode_sockaddr(const uint8_t* attr, const stun_msg_t* msg, stun_attr_hdr_t** out) {
  // attr points at the raw attribute header. The value starts at attr + 4: a reserved byte, the
  // family byte (1 for IPv4, 2 for IPv6), a 2-byte port, and then the address.
  const unsigned type = get16(attr), len = get16(attr + 2);
  const uint8_t* v = attr + 4;
  // A family byte other than 1 or 2 is reported as EINVAF before the length is checked.
  if (len >= 2 && v[1] != 1 && v[1] != 2) return ZUBO_P2P_EINVAF;
  // Only length 8 with IPv4 or length 20 with IPv6 is accepted. For example, length 20 with family
  // 1 gives ESTUNINATTRLEN.
  if (!((len == 8 && v[1] == 1) || (len == 20 && v[1] == 2))) return ZUBO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<stun_sockaddr_attr_t>(type, len);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  // On the wire, the four XOR address types carry the port and address masked with the magic
  // cookie and transaction id. The other address types carry them plain. The flag is stored so
  // that encoding applies the same mask again.
  const bool x = type == ZUBO_P2P_STUN_ATTR_XOR_PEER_ADDR || type == ZUBO_P2P_STUN_ATTR_XOR_RELAYED_ADDR ||
                 type == ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR || type == ZUBO_P2P_STUN_ATTR_XOR_REFLECTED_FROM;
  a->xor_flag = x;
  // The mask is the 4-byte magic in network order followed by the 12-byte transaction id. The port
  // is XORed with the mask's first two bytes, an IPv4 address with its first four bytes (the magic
  // only), and an IPv6 address with all sixteen. Example: with magic 0x2112A442 and wire port
  // 0x3112, the port becomes 0x1000, which is 4096.
  uint8_t mask[16];
  put32(mask, msg->magic);
  std::memcpy(mask + 4, msg->tsx_id, 12);
  uint8_t port[2] = {v[2], v[3]};
  uint8_t ip[16];
  const unsigned ip_len = v[1] == 1 ? 4 : 16;
  std::memcpy(ip, v + 4, ip_len);
  if (x) {
    port[0] ^= mask[0];
    port[1] ^= mask[1];
    for (unsigned i = 0; i < ip_len; ++i) ip[i] ^= mask[i];
  }
  // Port and address bytes stay in network order inside the native sockaddr fields, so reading the
  // port still needs ntohs.
  if (v[1] == 1) {
    a->sockaddr.family = ZUBO_P2P_AF_INET;
    a->sockaddr.addr.ipv4.sin_family = AF_INET;
    std::memcpy(&a->sockaddr.addr.ipv4.sin_port, port, 2);
    std::memcpy(&a->sockaddr.addr.ipv4.sin_addr, ip, 4);
  } else {
    a->sockaddr.family = ZUBO_P2P_AF_INET6;
    a->sockaddr.addr.ipv6.sin6_family = AF_INET6;
    std::memcpy(&a->sockaddr.addr.ipv6.sin6_port, port, 2);
    std::memcpy(&a->sockaddr.addr.ipv6.sin6_addr, ip, 16);
  }
  *out = &a->hdr;
  return 0;
}

int encode_sockaddr(const stun_attr_hdr_t* attr, uint8_t* buf, unsigned len, const stun_msg_t* msg,
                    unsigned* printed) {
  // Builds the value in a local 20-byte buffer and masks that buffer, so the stored record is
  // never changed by encoding.
  const auto* a = reinterpret_cast<const stun_sockaddr_attr_t*>(attr);
  uint8_t value[20] = {};
  unsigned ip_len;
  if (a->sockaddr.family == ZUBO_P2P_AF_INET) {
    value[1] = 1;
    ip_len = 4;
    std::memcpy(value + 2, &a->sockaddr.addr.ipv4.sin_port, 2);
    std::memcpy(value + 4, &a->sockaddr.addr.ipv4.sin_addr, 4);
  } else if (a->sockaddr.family == ZUBO_P2P_AF_INET6) {
    value[1] = 2;
    ip_len = 16;
    std::memcpy(value + 2, &a->sockaddr.addr.ipv6.sin6_port, 2);
    std::memcpy(value + 4, &a->sockaddr.addr.ipv6.sin6_addr, 16);
  } else {
    // If the family is neither IPv4 nor IPv6, nothing is written to buf.
    return ZUBO_P2P_EINVAF;
  }
  // vlen is 8 for IPv4 and 20 for IPv6, which with the 4-byte header makes 12 or 24 bytes. Both
  // are multiples of 4, so no padding is needed, and the assertion below checks this.
  const unsigned vlen = 4 + ip_len;
  // len is the room left in the output buffer; every encoder compares against it before writing.
  if (len < 4 + vlen) return ZUBO_P2P_ETOOSMALL;
  if (a->xor_flag) {
    uint8_t mask[16];
    put32(mask, msg->magic);
    std::memcpy(mask + 4, msg->tsx_id, 12);
    value[2] ^= mask[0];
    value[3] ^= mask[1];
    for (unsigned i = 0; i < ip_len; ++i) value[4 + i] ^= mask[i];
  }
  put_attr(buf, a->hdr.type, vlen, value, vlen);
  *printed = 4 + vlen;
  ZUBO_P2P_ASSERT(*printed == 12 || *printed == 24);
  return 0;
}

// ---- uint, uint64, empty, MESSAGE-INTEGRITY ----

int decode_uint(const uint8_t* attr, const stun_msg_t*, stun_attr_hdr_t** out) {
  // The value must be exactly 4 bytes. This one decoder serves every 32-bit attribute in the
  // tables, including FINGERPRINT, LIFETIME and CHANNEL-NUMBER. The value is stored as is, so
  // CHANNEL-NUMBER keeps its number in the upper 16 bits.
  if (get16(attr + 2) != 4) return ZUBO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<stun_uint_attr_t>(get16(attr), 4);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  a->value = get32(attr + 4);
  *out = &a->hdr;
  return 0;
}

int encode_uint(const stun_attr_hdr_t* attr, uint8_t* buf, unsigned len, const stun_msg_t*, unsigned* printed) {
  if (len < 8) return ZUBO_P2P_ETOOSMALL;
  uint8_t v[4];
  put32(v, reinterpret_cast<const stun_uint_attr_t*>(attr)->value);
  put_attr(buf, attr->type, 4, v, 4);
  *printed = 8;
  return 0;
}

int decode_uint64(const uint8_t* attr, const stun_msg_t*, stun_attr_hdr_t** out) {
  if (get16(attr + 2) != 8) return ZUBO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<stun_uint64_attr_t>(get16(attr), 8);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  // The high half comes first on the wire: the bytes 00 00 00 01 00 00 00 02 give
  // 0x0000000100000002.
  a->value = uint64_t{get32(attr + 4)} << 32 | get32(attr + 8);
  *out = &a->hdr;
  return 0;
}

int encode_uint64(const stun_attr_hdr_t* attr, uint8_t* buf, unsigned len, const stun_msg_t*,
                  unsigned* printed) {
  if (len < 12) return ZUBO_P2P_ETOOSMALL;
  const uint64_t value = reinterpret_cast<const stun_uint64_attr_t*>(attr)->value;
  uint8_t v[8];
  put32(v, static_cast<uint32_t>(value >> 32));
  put32(v + 4, static_cast<uint32_t>(value));
  put_attr(buf, attr->type, 8, v, 8);
  *printed = 12;
  return 0;
}

int encode_empty(const stun_attr_hdr_t* attr, uint8_t* buf, unsigned len, const stun_msg_t*, unsigned* printed) {
  if (len < 4) return ZUBO_P2P_ETOOSMALL;
  put_attr(buf, attr->type, 0, nullptr, 0);
  *printed = 4;
  return 0;
}

int decode_msgint(const uint8_t* attr, const stun_msg_t*, stun_attr_hdr_t** out) {
  // The value is a 20-byte HMAC-SHA1 digest, and only its bytes are kept here. Comparing it with a
  // computed digest is left to the authenticate functions declared in zubo_stun_auth.h.
  if (get16(attr + 2) != 20) return ZUBO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<stun_msgint_attr_t>(get16(attr), 20);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  std::memcpy(a->hmac, attr + 4, 20);
  *out = &a->hdr;
  return 0;
}

// Writes the stored digest unchanged. zubo_p2p_stun_msg_encode stops its descriptor loop before
// MESSAGE-INTEGRITY and computes that attribute itself, so the message encoder never reaches this
// function.
int encode_msgint(const stun_attr_hdr_t* attr, uint8_t* buf, unsigned len, const stun_msg_t*,
                  unsigned* printed) {
  if (len < 24) return ZUBO_P2P_ETOOSMALL;
  put_attr(buf, attr->type, 20, reinterpret_cast<const stun_msgint_attr_t*>(attr)->hmac, 20);
  *printed = 24;
  return 0;
}

// ---- string ----

int decode_string(const uint8_t* attr, const stun_msg_t*, stun_attr_hdr_t** out) {
  // Any length is accepted, including 0, and the value is kept as a counted copy of exactly len
  // bytes.
  const unsigned len = get16(attr + 2);
  auto* a = new_attr<stun_string_attr_t>(get16(attr), len);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  if (!dup_str(&a->value, reinterpret_cast<const char*>(attr + 4), static_cast<int>(len))) {
    std::free(a);
    return ZUBO_P2P_ENOMEM;
  }
  *out = &a->hdr;
  return 0;
}

int encode_string(const stun_attr_hdr_t* attr, uint8_t* buf, unsigned len, const stun_msg_t* msg,
                  unsigned* printed) {
  const auto* a = reinterpret_cast<const stun_string_attr_t*>(attr);
  const unsigned text_len = static_cast<unsigned>(a->value.len);
  if (len < 4 + pad4(text_len)) return ZUBO_P2P_ETOOSMALL;
  // The header length is the padded length for SOFTWARE, and for every string when the message
  // magic is not ZUBO_P2P_STUN_MAGIC; otherwise it is the exact text length. For example, "abcde"
  // as USERNAME in a normal message gets length 5 and three padding bytes, while as SOFTWARE it
  // gets length 8. Both cases write 12 bytes.
  const bool rounded = a->hdr.type == ZUBO_P2P_STUN_ATTR_SOFTWARE || msg->magic != ZUBO_P2P_STUN_MAGIC;
  put_attr(buf, a->hdr.type, rounded ? pad4(text_len) : text_len, a->value.str, text_len);
  *printed = 4 + pad4(text_len);
  return 0;
}

stun_attr_hdr_t* clone_string(const stun_attr_hdr_t* src) {
  const auto* s = reinterpret_cast<const stun_string_attr_t*>(src);
  // Deep copy with its own text buffer, so the source and the clone are freed independently by
  // free_string.
  auto* a = new_attr<stun_string_attr_t>(s->hdr.type, s->hdr.length);
  if (a == nullptr) return nullptr;
  if (!dup_str(&a->value, s->value.str, s->value.len)) {
    std::free(a);
    return nullptr;
  }
  return &a->hdr;
}

void free_string(stun_attr_hdr_t* attr) {
  auto* a = reinterpret_cast<stun_string_attr_t*>(attr);
  zubo_p2p_str_free(&a->value);
  std::free(a);
}

// ---- binary ----

stun_binary_attr_t* make_binary(unsigned type, const uint8_t* data, unsigned length) {
  // Sets the record's tag field to ZUBO_P2P_STUN_MAGIC; desc_or_binary checks this tag to
  // recognise a binary record whose type has no descriptor. With length 0, data stays null.
  auto* a = new_attr<stun_binary_attr_t>(type, length);
  if (a == nullptr) return nullptr;
  a->magic = ZUBO_P2P_STUN_MAGIC;
  a->length = length;
  if (length > 0) {
    a->data = static_cast<uint8_t*>(zubo_p2p_malloc(length));
    if (a->data == nullptr) {
      std::free(a);
      return nullptr;
    }
    std::memcpy(a->data, data, length);
  }
  return a;
}

int decode_binary(const uint8_t* attr, const stun_msg_t*, stun_attr_hdr_t** out) {
  // Also decodes attributes whose type is not in the tables (see zubo_p2p_stun_msg_decode), so any
  // length is taken as is.
  stun_binary_attr_t* a = make_binary(get16(attr), attr + 4, get16(attr + 2));
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  *out = &a->hdr;
  return 0;
}

int encode_binary(const stun_attr_hdr_t* attr, uint8_t* buf, unsigned len, const stun_msg_t*, unsigned* printed) {
  const auto* a = reinterpret_cast<const stun_binary_attr_t*>(attr);
  // The header carries the exact data length; only the number of bytes written is rounded up by
  // the padding.
  if (len < 4 + pad4(a->length)) return ZUBO_P2P_ETOOSMALL;
  put_attr(buf, a->hdr.type, a->length, a->data, a->length);
  *printed = 4 + pad4(a->length);
  return 0;
}

stun_attr_hdr_t* clone_binary(const stun_attr_hdr_t* src) {
  const auto* s = reinterpret_cast<const stun_binary_attr_t*>(src);
  stun_binary_attr_t* a = make_binary(s->hdr.type, s->data, s->length);
  if (a == nullptr) return nullptr;
  // Copies the source's tag over the one make_binary just set, so the clone's tag always matches
  // the source's.
  a->magic = s->magic;
  return &a->hdr;
}

void free_binary(stun_attr_hdr_t* attr) {
  auto* a = reinterpret_cast<stun_binary_attr_t*>(attr);
  // data is null for a zero-length record; free accepts that.
  std::free(a->data);
  std::free(a);
}

// ---- ERROR-CODE ----

int decode_errcode(const uint8_t* attr, const stun_msg_t*, stun_attr_hdr_t** out) {
  const unsigned len = get16(attr + 2);
  // The value holds 2 reserved bytes, the class (hundreds digit) in byte 6, the number in byte 7,
  // and then the reason text. A value shorter than 4 bytes is rejected.
  if (len < 4) return ZUBO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<stun_errcode_attr_t>(get16(attr), len);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  // For example, bytes 6 and 7 equal to 04 01 give 4 * 100 + 1 = 401.
  a->err_code = attr[6] * 100 + attr[7];
  if (!dup_str(&a->reason, reinterpret_cast<const char*>(attr + 8), static_cast<int>(len - 4))) {
    std::free(a);
    return ZUBO_P2P_ENOMEM;
  }
  *out = &a->hdr;
  return 0;
}

int encode_errcode(const stun_attr_hdr_t* attr, uint8_t* buf, unsigned len, const stun_msg_t*,
                   unsigned* printed) {
  const auto* a = reinterpret_cast<const stun_errcode_attr_t*>(attr);
  // vlen is 4 plus the reason length, and the header carries vlen unpadded. For example, code 438
  // with "Stale Nonce" (11 bytes) gives vlen 15, buf[6] = 4, buf[7] = 38, one padding byte, and 20
  // bytes in total.
  const unsigned vlen = 4 + static_cast<unsigned>(a->reason.len);
  if (len < 4 + pad4(vlen)) return ZUBO_P2P_ETOOSMALL;
  // Writes only the header, since value_len is 0 and no padding is added. The value bytes and the
  // padding are filled in by hand below.
  put_attr(buf, a->hdr.type, vlen, nullptr, 0);
  buf[4] = 0;
  buf[5] = 0;
  buf[6] = static_cast<uint8_t>(a->err_code / 100);
  buf[7] = static_cast<uint8_t>(a->err_code % 100);
  if (a->reason.len > 0) std::memcpy(buf + 8, a->reason.str, a->reason.len);
  std::memset(buf + 4 + vlen, g_padding_char, pad4(vlen) - vlen);
  *printed = 4 + pad4(vlen);
  return 0;
}

stun_attr_hdr_t* clone_errcode(const stun_attr_hdr_t* src) {
  const auto* s = reinterpret_cast<const stun_errcode_attr_t*>(src);
  auto* a = new_attr<stun_errcode_attr_t>(s->hdr.type, s->hdr.length);
  if (a == nullptr) return nullptr;
  a->err_code = s->err_code;
  if (!dup_str(&a->reason, s->reason.str, s->reason.len)) {
    std::free(a);
    return nullptr;
  }
  return &a->hdr;
}

void free_errcode(stun_attr_hdr_t* attr) {
  auto* a = reinterpret_cast<stun_errcode_attr_t*>(attr);
  zubo_p2p_str_free(&a->reason);
  std::free(a);
}

// ---- UNKNOWN-ATTRIBUTES ----

int decode_unknown(const uint8_t* attr, const stun_msg_t*, stun_attr_hdr_t** out) {
  const unsigned len = get16(attr + 2);
  // Each listed type takes 2 bytes, so an odd trailing byte is ignored. More than
  // ZUBO_P2P_STUN_MAX_ATTR types gives ETOOMANY.
  const unsigned count = len / 2;
  if (count > ZUBO_P2P_STUN_MAX_ATTR) return ZUBO_P2P_ETOOMANY;
  auto* a = new_attr<stun_unknown_attr_t>(get16(attr), len);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  a->attr_count = static_cast<uint16_t>(count);
  for (unsigned i = 0; i < count; ++i) a->attrs[i] = get16(attr + 4 + 2 * i);
  *out = &a->hdr;
  return 0;
}

int encode_unknown(const stun_attr_hdr_t* attr, uint8_t* buf, unsigned len, const stun_msg_t*,
                   unsigned* printed) {
  const auto* a = reinterpret_cast<const stun_unknown_attr_t*>(attr);
  // For example, three types give vlen 6, which pads to 8, so 12 bytes are written.
  const unsigned vlen = 2u * a->attr_count;
  if (len < 4 + pad4(vlen)) return ZUBO_P2P_ETOOSMALL;
  // The stack buffer is sized for the largest count a record can hold.
  uint8_t value[2 * ZUBO_P2P_STUN_MAX_ATTR];
  for (unsigned i = 0; i < a->attr_count; ++i) put16(value + 2 * i, a->attrs[i]);
  put_attr(buf, a->hdr.type, vlen, value, vlen);
  *printed = 4 + pad4(vlen);
  return 0;
}

// Kind descriptors hold decode, encode, clone and destroy, with the name left null; row() adds a
// name for each type. A null destroy means the record is released with plain free.
constexpr stun_attr_desc_t kAddress{nullptr, decode_sockaddr, encode_sockaddr, clone_plain<stun_sockaddr_attr_t>,
                                    nullptr};
constexpr stun_attr_desc_t kUint{nullptr, decode_uint, encode_uint, clone_plain<stun_uint_attr_t>, nullptr};
constexpr stun_attr_desc_t kUint64{nullptr, decode_uint64, encode_uint64, clone_plain<stun_uint64_attr_t>, nullptr};
constexpr stun_attr_desc_t kString{nullptr, decode_string, encode_string, clone_string, free_string};
constexpr stun_attr_desc_t kBinary{nullptr, decode_binary, encode_binary, clone_binary, free_binary};
constexpr stun_attr_desc_t kEmpty{nullptr, zubo_p2p_decode_empty_attr, encode_empty, clone_plain<stun_empty_attr_t>,
                                  nullptr};
constexpr stun_attr_desc_t kMsgInt{nullptr, decode_msgint, encode_msgint, clone_plain<stun_msgint_attr_t>, nullptr};
constexpr stun_attr_desc_t kErrCode{nullptr, decode_errcode, encode_errcode, clone_errcode, free_errcode};
constexpr stun_attr_desc_t kUnknown{nullptr, decode_unknown, encode_unknown, clone_plain<stun_unknown_attr_t>,
                                    nullptr};

// Combines one attribute name with the four functions of its kind.
constexpr stun_attr_desc_t row(const char* name, const stun_attr_desc_t& kind) {
  return {name, kind.decode_attr, kind.encode_attr, kind.clone_attr, kind.destroy_attr};
}

// The table is indexed directly by attribute type. Slots left zero, such as 0x0E, 0x11 and 0x1B to
// 0x1F, have a null decode, and find_attr_desc treats those types as unknown. The size 0x32 covers
// types up to 0x31.
constexpr std::array<stun_attr_desc_t, 0x32> make_mandatory() {
  std::array<stun_attr_desc_t, 0x32> t{};
  t[0x01] = row("MAPPED-ADDRESS", kAddress);
  t[0x02] = row("RESPONSE-ADDRESS", kAddress);
  t[0x03] = row("CHANGE-REQUEST", kUint);
  t[0x04] = row("SOURCE-ADDRESS", kAddress);
  t[0x05] = row("CHANGED-ADDRESS", kAddress);
  t[0x06] = row("USERNAME", kString);
  t[0x07] = row("PASSWORD", kString);
  t[0x08] = row("MESSAGE-INTEGRITY", kMsgInt);
  t[0x09] = row("ERROR-CODE", kErrCode);
  t[0x0A] = row("UNKNOWN-ATTRIBUTES", kUnknown);
  t[0x0B] = row("REFLECTED-FROM", kAddress);
  t[0x0C] = row("CHANNEL-NUMBER", kUint);
  t[0x0D] = row("LIFETIME", kUint);
  t[0x0F] = row("MAGIC-COOKIE", kUint);
  t[0x10] = row("BANDWIDTH", kUint);
  t[0x12] = row("XOR-PEER-ADDRESS", kAddress);
  t[0x13] = row("DATA", kBinary);
  t[0x14] = row("REALM", kString);
  t[0x15] = row("NONCE", kString);
  t[0x16] = row("XOR-RELAYED-ADDRESS", kAddress);
  t[0x17] = row("REQUESTED-ADDRESS-FAMILY", kUint);
  t[0x18] = row("EVEN-PORT", kUint);
  t[0x19] = row("REQUESTED-TRANSPORT", kUint);
  t[0x1A] = row("DONT-FRAGMENT", kEmpty);
  t[0x20] = row("XOR-MAPPED-ADDRESS", kAddress);
  t[0x21] = row("TIMER-VAL", kUint);
  t[0x22] = row("RESERVATION-TOKEN", kUint64);
  t[0x23] = row("XOR-REFLECTED-FROM", kAddress);
  t[0x24] = row("PRIORITY", kUint);
  t[0x25] = row("USE-CANDIDATE", kEmpty);
  t[0x30] = row("ICMP", kUint);
  return t;
}

// Indexed by type minus 0x8021, so FINGERPRINT (0x8028) sits at index 7 and index 0 stays empty.
// find_attr_desc subtracts ZUBO_P2P_STUN_ATTR_START_EXTENDED, so that constant and this offset
// must agree.
constexpr std::array<stun_attr_desc_t, 10> make_extended() {
  std::array<stun_attr_desc_t, 10> t{};
  t[0x8022 - 0x8021] = row("SOFTWARE", kString);
  t[0x8023 - 0x8021] = row("ALTERNATE-SERVER", kAddress);
  t[0x8024 - 0x8021] = row("REFRESH-INTERVAL", kUint);
  t[0x8028 - 0x8021] = row("FINGERPRINT", kUint);
  t[0x8029 - 0x8021] = row("ICE-CONTROLLED", kUint64);
  t[0x802A - 0x8021] = row("ICE-CONTROLLING", kUint64);
  return t;
}

}  // namespace

int zubo_p2p_decode_empty_attr(const uint8_t* attr, const stun_msg_t*, stun_attr_hdr_t** out) {
  // DONT-FRAGMENT and USE-CANDIDATE must arrive with length 0; any other length gives
  // ESTUNINATTRLEN.
  if (get16(attr + 2) != 0) return ZUBO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<stun_empty_attr_t>(get16(attr), 0);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  *out = &a->hdr;
  return 0;
}

namespace {

constexpr auto mandatory_attr_desc = make_mandatory();
constexpr auto extended_attr_desc = make_extended();
// Compile-time checks that the table layout agrees with the header constants: the END_MANDATORY
// slot stays empty, and USE-CANDIDATE decodes as an empty attribute.
static_assert(mandatory_attr_desc[ZUBO_P2P_STUN_ATTR_END_MANDATORY].decode_attr == nullptr);
static_assert(mandatory_attr_desc[ZUBO_P2P_STUN_ATTR_USE_CANDIDATE].decode_attr == zubo_p2p_decode_empty_attr);

// Attributes of unknown type kept as binary records.
const stun_attr_desc_t* desc_or_binary(const stun_attr_hdr_t* attr) {
  // A listed type uses its descriptor. An unlisted record is read as stun_binary_attr_t and
  // accepted only when its tag is ZUBO_P2P_STUN_MAGIC, which make_binary sets. Anything else gives
  // null, which callers turn into EINVALIDOP.
  const stun_attr_desc_t* d = find_attr_desc(attr->type);
  if (d != nullptr) return d;
  return reinterpret_cast<const stun_binary_attr_t*>(attr)->magic == ZUBO_P2P_STUN_MAGIC ? &kBinary : nullptr;
}

void free_attr(stun_attr_hdr_t* attr) {
  const stun_attr_desc_t* d = find_attr_desc(attr->type);
  // A type with no descriptor is freed as a binary record, meaning its data buffer first and then
  // the record.
  if (d == nullptr) d = &kBinary;
  if (d->destroy_attr != nullptr) {
    d->destroy_attr(attr);
  } else {
    std::free(attr);
  }
}

}  // namespace

const stun_attr_desc_t* find_attr_desc(unsigned type) {
  const stun_attr_desc_t* d = nullptr;
  // Returns null both for a type outside the two ranges and for an empty slot inside them, so a
  // non-null result always has a decode function.
  if (type < ZUBO_P2P_STUN_ATTR_END_MANDATORY) {
    d = &mandatory_attr_desc[type];
  } else if (type >= ZUBO_P2P_STUN_ATTR_START_EXTENDED && type < ZUBO_P2P_STUN_ATTR_END_EXTENDED) {
    d = &extended_attr_desc[type - ZUBO_P2P_STUN_ATTR_START_EXTENDED];
  }
  return d != nullptr && d->decode_attr != nullptr ? d : nullptr;
}

// Only the low 8 bits of c are kept, and the value applies to every encode that follows.
void zubo_p2p_stun_set_padding_char(int c) { g_padding_char = static_cast<uint8_t>(c); }

// ---- Messages ----

int zubo_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t* tsx_id, stun_msg_t** out) {
  // Type 0 is rejected, which also keeps a zero-filled stun_msg_t from passing as a created
  // message.
  if (out == nullptr || type == 0) return ZUBO_P2P_EINSTUNMSG;
  static constexpr uint8_t kZero[12] = {};
  uint8_t id[12];
  // A non-null, nonzero id is used as given. A null or all-zero id is replaced by a fixed 4-byte
  // prefix and 8 random bytes, and that new id is written back through tsx_id when a buffer was
  // passed, so the caller learns it.
  if (tsx_id != nullptr && std::memcmp(tsx_id, kZero, 12) != 0) {
    std::memcpy(id, tsx_id, 12);
  } else {
    std::memcpy(id, "OBUZ", 4);
    // A failure to get random bytes is reported as ENOMEM, and no message is allocated.
    if (zubo_p2p_misc_random_bytes(id + 4, 8) != 0) return ZUBO_P2P_ENOMEM;
    if (tsx_id != nullptr) std::memcpy(tsx_id, id, 12);
  }
  // The message is zero-filled, so it starts with no attributes and length 0.
  auto* msg = static_cast<stun_msg_t*>(zubo_p2p_zalloc(sizeof(stun_msg_t)));
  if (msg == nullptr) return ZUBO_P2P_ENOMEM;
  msg->type = type;
  msg->magic = magic;
  std::memcpy(msg->tsx_id, id, 12);
  *out = msg;
  return 0;
}

int zubo_p2p_stun_msg_create_response(const stun_msg_t* request, int err_code, const zubo_p2p_str_t* reason,
                                      stun_msg_t** out) {
  if (out == nullptr || request == nullptr) return ZUBO_P2P_EINSTUNMSG;
  if (!zubo_p2p_stun_is_request(request->type)) return ZUBO_P2P_EINSTUNMSGTYPE;
  // The request type is ORed with the class bits: the success class when err_code is 0, otherwise
  // the error class. The method bits are kept.
  const unsigned cls = err_code == 0 ? ZUBO_P2P_STUN_SUCCESS_CLASS : ZUBO_P2P_STUN_ERROR_CLASS;
  uint8_t id[12];
  std::memcpy(id, request->tsx_id, 12);
  stun_msg_t* msg = nullptr;
  int rc = zubo_p2p_stun_msg_create(static_cast<uint16_t>(request->type | cls), request->magic, id, &msg);
  if (rc != 0) return rc;
  // msg_create would replace an all-zero id with a random one, so copying again keeps the response
  // id equal to the request id in every case.
  std::memcpy(msg->tsx_id, request->tsx_id, 12);  // an all-zero request id stays as it was
  if (err_code != 0) {
    // If adding ERROR-CODE fails, the partly built response is freed and *out is left untouched.
    rc = zubo_p2p_stun_msg_add_errcode_attr(msg, err_code, reason);
    if (rc != 0) {
      zubo_p2p_stun_msg_free(msg);
      return rc;
    }
  }
  *out = msg;
  return 0;
}

int zubo_p2p_stun_msg_add_attr2(stun_msg_t* msg, const stun_attr_hdr_t* attr) {
  if (msg == nullptr || attr == nullptr) return ZUBO_P2P_EINSTUNMSG;
  // Appends a deep copy made by the kind's clone, so the caller keeps ownership of attr. A full
  // message gives ETOOMANY and nothing is allocated.
  if (msg->attr_count >= ZUBO_P2P_STUN_MAX_ATTR) return ZUBO_P2P_ETOOMANY;
  const stun_attr_desc_t* d = desc_or_binary(attr);
  if (d == nullptr) return ZUBO_P2P_EINVALIDOP;
  stun_attr_hdr_t* copy = d->clone_attr(attr);
  if (copy == nullptr) return ZUBO_P2P_ENOMEM;
  msg->attr[msg->attr_count++] = copy;
  return 0;
}

stun_attr_hdr_t* zubo_p2p_stun_msg_find_attr(const stun_msg_t* msg, unsigned type, unsigned start) {
  if (msg == nullptr) return nullptr;
  // Linear search that starts at index start. To find the next attribute of the same type, pass
  // the found index plus 1.
  for (unsigned i = start; i < msg->attr_count; ++i) {
    if (msg->attr[i]->type == type) return msg->attr[i];
  }
  return nullptr;
}

void zubo_p2p_stun_msg_destroy(stun_msg_t* msg) {
  if (msg == nullptr) return;
  // Frees every attribute but not the message struct itself, so this also works on a message that
  // lives on the stack or inside another object.
  for (unsigned i = 0; i < msg->attr_count; ++i) free_attr(msg->attr[i]);
  // Zeroing sets attr_count to 0, so a second destroy frees nothing.
  std::memset(msg, 0, sizeof *msg);
}

void zubo_p2p_stun_msg_free(stun_msg_t* msg) {
  zubo_p2p_stun_msg_destroy(msg);
  // Used for messages that came from msg_create, msg_decode or msg_clone, which all allocate the
  // struct on the heap.
  std::free(msg);
}

void zubo_p2p_stun_attr_free(stun_attr_hdr_t* attr) {
  if (attr != nullptr) free_attr(attr);
}

stun_msg_t* zubo_p2p_stun_msg_clone(const stun_msg_t* msg) {
  if (msg == nullptr) return nullptr;
  auto* copy = static_cast<stun_msg_t*>(zubo_p2p_zalloc(sizeof(stun_msg_t)));
  if (copy == nullptr) return nullptr;
  // Header fields are copied directly, and attributes go through add_attr2. The copy therefore
  // shares no memory with msg, and any failure frees the partial copy and returns null.
  copy->type = msg->type;
  copy->length = msg->length;
  copy->magic = msg->magic;
  std::memcpy(copy->tsx_id, msg->tsx_id, 12);
  for (unsigned i = 0; i < msg->attr_count; ++i) {
    if (zubo_p2p_stun_msg_add_attr2(copy, msg->attr[i]) != 0) {
      zubo_p2p_stun_msg_free(copy);
      return nullptr;
    }
  }
  return copy;
}

int zubo_p2p_stun_msg_encode(stun_msg_t* msg, uint8_t* buf, unsigned* len, unsigned options,
                             const zubo_p2p_str_t* key) {
  // On entry *len is the buffer capacity; on success it is the number of bytes written. Only
  // options 0 is accepted.
  if (msg == nullptr || buf == nullptr || len == nullptr || *len == 0 || options != 0) return ZUBO_P2P_EINVAL;
  const unsigned cap = *len;
  if (cap < ZUBO_P2P_STUN_HEADER_LEN) return ZUBO_P2P_ETOOSMALL;
  put16(buf, msg->type);
  // The length is written as 0 for now and patched later, because MESSAGE-INTEGRITY and
  // FINGERPRINT each need a specific length in the header before they are computed.
  put16(buf + 2, 0);
  put32(buf + 4, msg->magic);
  std::memcpy(buf + 8, msg->tsx_id, 12);
  unsigned pos = ZUBO_P2P_STUN_HEADER_LEN;

  unsigned i = 0;
  // Attributes are written in order until the first MESSAGE-INTEGRITY or FINGERPRINT. The index i
  // where the loop stopped is where the trailer check begins.
  for (; i < msg->attr_count; ++i) {
    const stun_attr_hdr_t* a = msg->attr[i];
    if (a->type == ZUBO_P2P_STUN_ATTR_MESSAGE_INTEGRITY || a->type == ZUBO_P2P_STUN_ATTR_FINGERPRINT) break;
    const stun_attr_desc_t* d = desc_or_binary(a);
    if (d == nullptr) return ZUBO_P2P_EINVALIDOP;
    unsigned printed = 0;
    // Each encoder returns ETOOSMALL instead of writing past cap. On any error buf may already be
    // partly written, and *len is left unchanged.
    const int rc = d->encode_attr(a, buf + pos, cap - pos, msg, &printed);
    if (rc != 0) return rc;
    pos += printed;
  }

  // Only MESSAGE-INTEGRITY then FINGERPRINT may close the message, each once.
  stun_msgint_attr_t* mi = nullptr;
  stun_uint_attr_t* fp = nullptr;
  // After the first MESSAGE-INTEGRITY or FINGERPRINT, only one MESSAGE-INTEGRITY followed by a
  // final FINGERPRINT may appear. A second MESSAGE-INTEGRITY gives ESTUNMSGINTPOS.
  // MESSAGE-INTEGRITY after FINGERPRINT, or FINGERPRINT that is not last, gives ESTUNFINGERPOS.
  // Any other attribute gives ESTUNFINGERPOS after a FINGERPRINT and ESTUNMSGINTPOS otherwise.
  for (unsigned j = i; j < msg->attr_count; ++j) {
    stun_attr_hdr_t* a = msg->attr[j];
    if (a->type == ZUBO_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
      if (mi != nullptr || fp != nullptr) return mi != nullptr ? ZUBO_P2P_ESTUNMSGINTPOS : ZUBO_P2P_ESTUNFINGERPOS;
      mi = reinterpret_cast<stun_msgint_attr_t*>(a);
    } else if (a->type == ZUBO_P2P_STUN_ATTR_FINGERPRINT) {
      if (j + 1 != msg->attr_count) return ZUBO_P2P_ESTUNFINGERPOS;
      fp = reinterpret_cast<stun_uint_attr_t*>(a);
    } else {
      return fp != nullptr ? ZUBO_P2P_ESTUNFINGERPOS : ZUBO_P2P_ESTUNMSGINTPOS;
    }
  }

  if (mi != nullptr) {
    if (key == nullptr) return ZUBO_P2P_ENOKEY;
    if (cap - pos < 24) return ZUBO_P2P_ETOOSMALL;
    // The header length is set as if the message ended right after MESSAGE-INTEGRITY, counting its
    // 24 bytes but not FINGERPRINT. The HMAC then covers the header and attributes up to pos.
    // Example: 40 bytes of attributes give length 64 and an HMAC over 60 bytes.
    put16(buf + 2, pos - ZUBO_P2P_STUN_HEADER_LEN + 24);
    // key is the raw HMAC key: the password text for short-term credentials, or the 16-byte MD5
    // from zubo_p2p_stun_create_long_term_key. The digest is also stored back into the record's
    // hmac.
    zubo_p2p_hmac_sha1(buf, pos, reinterpret_cast<const uint8_t*>(key->str), static_cast<size_t>(key->len),
                       mi->hmac);
    put_attr(buf + pos, ZUBO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 20, mi->hmac, 20);
    pos += 24;
  }
  if (fp != nullptr) {
    if (cap - pos < 8) return ZUBO_P2P_ETOOSMALL;
    // The same approach for FINGERPRINT: the length now counts its 8 bytes, and the CRC-32 covers
    // every byte before it, MESSAGE-INTEGRITY included, XORed with ZUBO_P2P_STUN_FINGERPRINT_XOR.
    // The value is also stored in the record.
    put16(buf + 2, pos - ZUBO_P2P_STUN_HEADER_LEN + 8);
    fp->value = zubo_p2p_crc32_calc(buf, pos) ^ ZUBO_P2P_STUN_FINGERPRINT_XOR;
    uint8_t v[4];
    put32(v, fp->value);
    put_attr(buf + pos, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 4, v, 4);
    pos += 8;
  }
  // Final length. For example, 40 bytes of attributes plus MESSAGE-INTEGRITY and FINGERPRINT give
  // 72, and pos 92 becomes *len.
  put16(buf + 2, pos - ZUBO_P2P_STUN_HEADER_LEN);
  // The length is also kept in msg, so the record matches the bytes just written.
  msg->length = static_cast<uint16_t>(pos - ZUBO_P2P_STUN_HEADER_LEN);
  *len = pos;
  return 0;
}

int zubo_p2p_stun_msg_check(const uint8_t* pkt, size_t len, unsigned options) {
  if (pkt == nullptr) return ZUBO_P2P_EINSTUNMSG;
  if (len < ZUBO_P2P_STUN_HEADER_LEN) return ZUBO_P2P_EINSTUNMSGLEN;
  // Only first bytes 0 and 1 pass, so every type with any of the top 7 bits set is rejected.
  if (pkt[0] != 0 && pkt[0] != 1) return ZUBO_P2P_EINSTUNMSGTYPE;
  const size_t l = get16(pkt + 2);
  // The declared body must fit within len, must fill it exactly when ZUBO_P2P_STUN_IS_DATAGRAM is
  // set, and must be a multiple of 4. For example, length 80 with len 120 passes for a stream but
  // fails for a datagram.
  if (ZUBO_P2P_STUN_HEADER_LEN + l > len || ((options & ZUBO_P2P_STUN_IS_DATAGRAM) && ZUBO_P2P_STUN_HEADER_LEN + l != len) ||
      (l & 3) != 0) {
    return ZUBO_P2P_EINSTUNMSGLEN;
  }
  // The fingerprint is checked only under ZUBO_P2P_STUN_MAGIC, when the check is not switched off,
  // and when the body has room for it. If the last 8 bytes are not a FINGERPRINT attribute, the
  // check is skipped and the packet passes.
  if (get32(pkt + 4) == ZUBO_P2P_STUN_MAGIC && !(options & ZUBO_P2P_STUN_NO_FINGERPRINT_CHECK) && l >= 8) {
    const uint8_t* fp = pkt + ZUBO_P2P_STUN_HEADER_LEN + l - 8;
    if (get16(fp) == ZUBO_P2P_STUN_ATTR_FINGERPRINT) {
      if (get16(fp + 2) != 4) return ZUBO_P2P_ESTUNINATTRLEN;
      // The CRC covers every byte before the attribute, including the header, whose length already
      // counts the FINGERPRINT.
      const uint32_t crc = zubo_p2p_crc32_calc(pkt, ZUBO_P2P_STUN_HEADER_LEN + l - 8) ^ ZUBO_P2P_STUN_FINGERPRINT_XOR;
      if (get32(fp + 4) != crc) {
        P2P_LOG_ERROR("fingerprint err\n");
        return ZUBO_P2P_ESTUNFINGERPRINT;
      }
    }
  }
  return 0;
}

namespace {

// Error response to a decoded request, when the caller asked for one.
void make_err_response(const stun_msg_t* msg, stun_msg_t** err_response, int code, const char* reason) {
  // Builds a response only for requests, and only when the caller asked for one. The reason is
  // copied into the new attribute, so a stack buffer may be passed. A null reason falls back to
  // the table text, and a failed create leaves *err_response null.
  if (err_response == nullptr || !zubo_p2p_stun_is_request(msg->type)) return;
  zubo_p2p_str_t r{const_cast<char*>(reason), reason != nullptr ? static_cast<int>(std::strlen(reason)) : 0};
  zubo_p2p_stun_msg_create_response(msg, code, reason != nullptr ? &r : nullptr, err_response);
}

}  // namespace

int zubo_p2p_stun_msg_decode(const uint8_t* pkt, size_t len, unsigned options, stun_msg_t** out, size_t* parsed_len,
                             stun_msg_t** err_response) {
  if (pkt == nullptr || out == nullptr) return ZUBO_P2P_EINSTUNMSG;
  *out = nullptr;
  if (parsed_len != nullptr) *parsed_len = 0;
  if (err_response != nullptr) *err_response = nullptr;
  // Full header and fingerprint validation is optional; without ZUBO_P2P_STUN_CHECK_PACKET, only
  // the bound check below runs.
  if (options & ZUBO_P2P_STUN_CHECK_PACKET) {
    const int rc = zubo_p2p_stun_msg_check(pkt, len, options);
    if (rc != 0) return rc;
  }
  // The walk never leaves the received bytes, checked or not.
  if (len < ZUBO_P2P_STUN_HEADER_LEN || ZUBO_P2P_STUN_HEADER_LEN + size_t{get16(pkt + 2)} > len) {
    return ZUBO_P2P_EINSTUNMSGLEN;
  }
  auto* msg = static_cast<stun_msg_t*>(zubo_p2p_zalloc(sizeof(stun_msg_t)));
  if (msg == nullptr) return ZUBO_P2P_ENOMEM;
  msg->type = get16(pkt);
  msg->length = get16(pkt + 2);
  msg->magic = get32(pkt + 4);
  std::memcpy(msg->tsx_id, pkt + 8, 12);

  // end is the header plus the declared length. Bytes in pkt past end are ignored, which lets a
  // stream buffer hold more, and parsed_len reports where the walk stopped.
  const size_t end = ZUBO_P2P_STUN_HEADER_LEN + size_t{msg->length};
  size_t pos = ZUBO_P2P_STUN_HEADER_LEN;
  bool integrity_seen = false;
  int rc = 0;
  char reason[80];
  // The loop runs while at least a 4-byte attribute header remains. One to three leftover bytes
  // end it and are reported as trailing bytes below.
  while (end - pos > 3) {
    const unsigned type = get16(pkt + pos);
    const unsigned alen = get16(pkt + pos + 2);
    const size_t padded = pad4(alen);
    // The padded value must fit before end. For example, with 8 bytes left and alen 5, the
    // attribute needs 12 bytes, so it fails with ESTUNINATTRLEN and a 400 response.
    if (end - pos < 4 + padded) {
      std::snprintf(reason, sizeof reason, "Attribute %s has invalid length", zubo_p2p_stun_get_attr_name(type));
      P2P_LOG_ERROR("Error decoding message: %.*s\n", static_cast<int>(std::strlen(reason)), reason);
      make_err_response(msg, err_response, 400, reason);
      rc = ZUBO_P2P_ESTUNINATTRLEN;
      break;
    }
    // Whatever follows MESSAGE-INTEGRITY, but FINGERPRINT, is not part of the message.
    if (integrity_seen && type != ZUBO_P2P_STUN_ATTR_FINGERPRINT) {
      // Skipped attributes are neither decoded nor stored, but pos still moves past them, so
      // parsed_len covers them.
      pos += 4 + padded;
      continue;
    }
    const stun_attr_desc_t* d = find_attr_desc(type);
    // An unknown type below 0x8000 stops decoding with a 420 response that lists the type in
    // UNKNOWN-ATTRIBUTES. rc is the number 420 itself, not a library code. Unknown types from
    // 0x8000 upward fall through and are kept as binary records.
    if (d == nullptr && type < 0x8000) {
      make_err_response(msg, err_response, 420, nullptr);
      if (err_response != nullptr && *err_response != nullptr) {
        const uint16_t t = static_cast<uint16_t>(type);
        zubo_p2p_stun_msg_add_unknown_attr(*err_response, 1, &t);
      }
      rc = 420;
      break;
    }
    // When the message is full, decoding stops with a 500 response and ESTUNTOOMANYATTR.
    if (msg->attr_count >= ZUBO_P2P_STUN_MAX_ATTR) {
      make_err_response(msg, err_response, 500, nullptr);
      rc = ZUBO_P2P_ESTUNTOOMANYATTR;
      break;
    }
    stun_attr_hdr_t* attr = nullptr;
    if (d != nullptr) {
      rc = d->decode_attr(pkt + pos, msg, &attr);
      if (rc != 0) {
        char text[80];
        zubo_p2p_strerror(rc, text, sizeof text);
        std::string why = std::string(text) + " in " + d->name;
        // The reason combines the error text and the attribute name, and is cut to 79 characters
        // so it fits the 80-byte buffers used elsewhere.
        why.resize(std::min<size_t>(why.size(), 79));
        P2P_LOG_ERROR("Error parsing ZUBO_P2P_STUN attribute %s: %s\n", d->name, text);
        make_err_response(msg, err_response, 400, why.c_str());
        break;
      }
    } else {
      rc = decode_binary(pkt + pos, msg, &attr);
      if (rc != 0) {
        make_err_response(msg, err_response, 500, nullptr);
        P2P_LOG_ERROR("Error parsing unknown ZUBO_P2P_STUN attribute type %d\n", type);
        break;
      }
    }
    // The message now owns the record, which is freed with it if a later attribute fails.
    msg->attr[msg->attr_count++] = attr;
    // integrity_seen is set after the attribute is stored, so MESSAGE-INTEGRITY itself is kept and
    // only what follows it is skipped.
    if (type == ZUBO_P2P_STUN_ATTR_MESSAGE_INTEGRITY) integrity_seen = true;
    pos += 4 + padded;
  }
  if (rc == 0 && end - pos > 0) {
    P2P_LOG_ERROR("Error decoding ZUBO_P2P_STUN message: unparsed trailing %d bytes\n", static_cast<int>(end - pos));
    rc = ZUBO_P2P_EINSTUNMSGLEN;
  }
  // On any error the partial message is freed and *out stays null, while *err_response may still
  // hold a response to send.
  if (rc != 0) {
    zubo_p2p_stun_msg_free(msg);
    return rc;
  }
  *out = msg;
  // On success pos equals end, so parsed_len is 20 plus the declared length.
  if (parsed_len != nullptr) *parsed_len = pos;
  return 0;
}

// ---- Attribute builders ----

int zubo_p2p_stun_sockaddr_attr_create(uint16_t type, int xor_flag, const p2p_sockaddr_t* addr,
                                       stun_sockaddr_attr_t** out) {
  if (out == nullptr || addr == nullptr) return ZUBO_P2P_EINVAL;
  // The header length is 20 for IPv6 and 8 for any other family. The family is not checked here;
  // encode_sockaddr rejects anything that is neither IPv4 nor IPv6.
  const unsigned len = addr->family == ZUBO_P2P_AF_INET6 ? 20 : 8;
  auto* a = new_attr<stun_sockaddr_attr_t>(type, len);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  a->xor_flag = xor_flag;
  zubo_p2p_sockaddr_copy(&a->sockaddr, addr);
  *out = a;
  return 0;
}

int zubo_p2p_stun_string_attr_create(uint16_t type, const zubo_p2p_str_t* value, stun_string_attr_t** out) {
  if (out == nullptr) return ZUBO_P2P_EINVAL;
  // A null value, or one with a null text, gives an empty string.
  const int len = value != nullptr && value->str != nullptr ? value->len : 0;
  auto* a = new_attr<stun_string_attr_t>(type, static_cast<unsigned>(len));
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  if (!dup_str(&a->value, len > 0 ? value->str : nullptr, len)) {
    std::free(a);
    return ZUBO_P2P_ENOMEM;
  }
  *out = a;
  return 0;
}

int zubo_p2p_stun_uint_attr_create(uint16_t type, uint32_t value, stun_uint_attr_t** out) {
  if (out == nullptr) return ZUBO_P2P_EINVAL;
  auto* a = new_attr<stun_uint_attr_t>(type, 4);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  a->value = value;
  *out = a;
  return 0;
}

int zubo_p2p_stun_uint64_attr_create(uint16_t type, const uint64_t* value, stun_uint64_attr_t** out) {
  if (out == nullptr) return ZUBO_P2P_EINVAL;
  auto* a = new_attr<stun_uint64_attr_t>(type, 8);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  // A null value pointer gives 0.
  a->value = value != nullptr ? *value : 0;
  *out = a;
  return 0;
}

int zubo_p2p_stun_empty_attr_create(uint16_t type, stun_empty_attr_t** out) {
  if (out == nullptr) return ZUBO_P2P_EINVAL;
  auto* a = new_attr<stun_empty_attr_t>(type, 0);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  *out = a;
  return 0;
}

int zubo_p2p_stun_msgint_attr_create(stun_msgint_attr_t** out) {
  if (out == nullptr) return ZUBO_P2P_EINVAL;
  auto* a = new_attr<stun_msgint_attr_t>(ZUBO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 20);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  *out = a;
  return 0;
}

int zubo_p2p_stun_errcode_attr_create(int err_code, const zubo_p2p_str_t* reason, stun_errcode_attr_t** out) {
  if (out == nullptr) return ZUBO_P2P_EINVAL;
  char text[32];
  const char* r;
  int rlen;
  // The caller's reason is used when given. Otherwise the standard text for err_code is used, and
  // if there is none, "Unknown error N" is formatted into the 32-byte buffer, which dup_str copies
  // before this function returns.
  if (reason != nullptr && reason->str != nullptr) {
    r = reason->str;
    rlen = reason->len;
  } else {
    r = zubo_p2p_stun_get_err_reason(err_code);
    if (r == nullptr) {
      std::snprintf(text, sizeof text, "Unknown error %d", err_code);
      r = text;
    }
    rlen = static_cast<int>(std::strlen(r));
  }
  // The header length is 4 plus the reason length, matching the vlen that encode_errcode writes.
  auto* a = new_attr<stun_errcode_attr_t>(ZUBO_P2P_STUN_ATTR_ERROR_CODE, 4u + static_cast<unsigned>(rlen));
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  a->err_code = err_code;
  if (!dup_str(&a->reason, r, rlen)) {
    std::free(a);
    return ZUBO_P2P_ENOMEM;
  }
  *out = a;
  return 0;
}

int zubo_p2p_stun_unknown_attr_create(unsigned count, const uint16_t* types, stun_unknown_attr_t** out) {
  // count must be strictly below ZUBO_P2P_STUN_MAX_ATTR, and types may be null only when count is
  // 0.
  if (out == nullptr || count >= ZUBO_P2P_STUN_MAX_ATTR || (count > 0 && types == nullptr)) return ZUBO_P2P_EINVAL;
  auto* a = new_attr<stun_unknown_attr_t>(ZUBO_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, 2 * count);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  a->attr_count = static_cast<uint16_t>(count);
  std::copy(types, types + count, a->attrs);
  *out = a;
  return 0;
}

int zubo_p2p_stun_binary_attr_create(uint16_t type, const uint8_t* data, unsigned length, stun_binary_attr_t** out) {
  // data may be null only when length is 0.
  if (out == nullptr || (length > 0 && data == nullptr)) return ZUBO_P2P_EINVAL;
  stun_binary_attr_t* a = make_binary(type, data, length);
  if (a == nullptr) return ZUBO_P2P_ENOMEM;
  *out = a;
  return 0;
}

namespace {

// Appends a freshly created record (no clone needed: the message takes it).
template <typename T>
int add_created(stun_msg_t* msg, int rc, T* attr) {
  // A failed create's rc passes straight through. When the message is full, the record is freed
  // here, so the caller never owns it in either case. On success the pointer is stored without
  // cloning.
  if (rc != 0) return rc;
  if (msg->attr_count >= ZUBO_P2P_STUN_MAX_ATTR) {
    free_attr(&attr->hdr);
    return ZUBO_P2P_ETOOMANY;
  }
  msg->attr[msg->attr_count++] = &attr->hdr;
  return 0;
}

}  // namespace

// Each msg_add_* builder creates a record and passes it to add_created, so on success the message
// owns it and frees it in msg_destroy.
int zubo_p2p_stun_msg_add_sockaddr_attr(stun_msg_t* msg, uint16_t type, int xor_flag, const p2p_sockaddr_t* addr) {
  if (msg == nullptr) return ZUBO_P2P_EINVAL;
  stun_sockaddr_attr_t* a = nullptr;
  const int rc = zubo_p2p_stun_sockaddr_attr_create(type, xor_flag, addr, &a);
  return add_created(msg, rc, a);
}

int zubo_p2p_stun_msg_add_string_attr(stun_msg_t* msg, uint16_t type, const zubo_p2p_str_t* value) {
  if (msg == nullptr) return ZUBO_P2P_EINVAL;
  stun_string_attr_t* a = nullptr;
  const int rc = zubo_p2p_stun_string_attr_create(type, value, &a);
  return add_created(msg, rc, a);
}

int zubo_p2p_stun_msg_add_uint_attr(stun_msg_t* msg, uint16_t type, uint32_t value) {
  if (msg == nullptr) return ZUBO_P2P_EINVAL;
  stun_uint_attr_t* a = nullptr;
  const int rc = zubo_p2p_stun_uint_attr_create(type, value, &a);
  return add_created(msg, rc, a);
}

int zubo_p2p_stun_msg_add_uint64_attr(stun_msg_t* msg, uint16_t type, const uint64_t* value) {
  if (msg == nullptr) return ZUBO_P2P_EINVAL;
  stun_uint64_attr_t* a = nullptr;
  const int rc = zubo_p2p_stun_uint64_attr_create(type, value, &a);
  return add_created(msg, rc, a);
}

int zubo_p2p_stun_msg_add_empty_attr(stun_msg_t* msg, uint16_t type) {
  if (msg == nullptr) return ZUBO_P2P_EINVAL;
  stun_empty_attr_t* a = nullptr;
  const int rc = zubo_p2p_stun_empty_attr_create(type, &a);
  return add_created(msg, rc, a);
}

int zubo_p2p_stun_msg_add_msgint_attr(stun_msg_t* msg) {
  if (msg == nullptr) return ZUBO_P2P_EINVAL;
  stun_msgint_attr_t* a = nullptr;
  const int rc = zubo_p2p_stun_msgint_attr_create(&a);
  return add_created(msg, rc, a);
}

int zubo_p2p_stun_msg_add_errcode_attr(stun_msg_t* msg, int err_code, const zubo_p2p_str_t* reason) {
  if (msg == nullptr) return ZUBO_P2P_EINVAL;
  stun_errcode_attr_t* a = nullptr;
  const int rc = zubo_p2p_stun_errcode_attr_create(err_code, reason, &a);
  return add_created(msg, rc, a);
}

int zubo_p2p_stun_msg_add_unknown_attr(stun_msg_t* msg, unsigned count, const uint16_t* types) {
  if (msg == nullptr) return ZUBO_P2P_EINVAL;
  stun_unknown_attr_t* a = nullptr;
  const int rc = zubo_p2p_stun_unknown_attr_create(count, types, &a);
  return add_created(msg, rc, a);
}

int zubo_p2p_stun_msg_add_binary_attr(stun_msg_t* msg, uint16_t type, const uint8_t* data, unsigned length) {
  if (msg == nullptr) return ZUBO_P2P_EINVAL;
  stun_binary_attr_t* a = nullptr;
  const int rc = zubo_p2p_stun_binary_attr_create(type, data, length, &a);
  return add_created(msg, rc, a);
}

uint64_t zubo_p2p_stun_uint64_attr_get(const stun_uint64_attr_t* attr) {
  // Returns 0 for a null record or one whose header length is not 8.
  return attr != nullptr && attr->hdr.length == 8 ? attr->value : 0;
}

// ---- Names ----

const char* zubo_p2p_stun_get_err_reason(int err_code) {
  struct Row {
    int code;
    const char* text;
  };
  // Rows are sorted by ascending code, which the lower_bound search below requires.
  static constexpr Row kRows[] = {
      {300, "Try Alternate"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {420, "Unknown Attribute"},
      {437, "Allocation Mismatch"},
      {438, "Stale Nonce"},
      {439, "Active Destination Already Set"},
      {441, "Wrong Credentials"},
      {442, "Unsupported Transport Protocol"},
      {445, "Operation for TCP Only"},
      {446, "Connection Failure"},
      {447, "Connection Timeout"},
      {486, "Allocation Quota Reached"},
      {487, "Role Conflict"},
      {500, "Server Error"},
      {508, "Insufficient Capacity"},
      {600, "Global Failure"},
  };
  const auto* it = std::lower_bound(std::begin(kRows), std::end(kRows), err_code,
                                    [](const Row& r, int code) { return r.code < code; });
  // For example, 438 finds "Stale Nonce". For 402, lower_bound stops at 403, the codes differ, and
  // the result is null.
  return it != std::end(kRows) && it->code == err_code ? it->text : nullptr;
}

const char* zubo_p2p_stun_get_method_name(unsigned type) {
  static constexpr const char* kNames[] = {"Unknown", "Binding", "SharedSecret", "Allocate",         "Refresh",
                                           "???",     "Send",    "Data",         "CreatePermission", "ChannelBind"};
  const unsigned method = type & ZUBO_P2P_STUN_METHOD_MASK;
  return method < std::size(kNames) ? kNames[method] : "???";
}

const char* zubo_p2p_stun_get_class_name(unsigned type) {
  // Any class value other than request, indication or success is named "error response".
  switch (type & ZUBO_P2P_STUN_CLASS_MASK) {
    case ZUBO_P2P_STUN_REQUEST_CLASS:
      return "request";
    case ZUBO_P2P_STUN_INDICATION_CLASS:
      return "indication";
    case ZUBO_P2P_STUN_SUCCESS_CLASS:
      return "success response";
    default:
      return "error response";
  }
}

const char* zubo_p2p_stun_get_attr_name(unsigned type) {
  const stun_attr_desc_t* d = find_attr_desc(type);
  return d != nullptr ? d->name : "???";
}

// ---- Dump ----

namespace {

// Appends formatted text to a fixed buffer and always leaves room for the terminator. Once the
// buffer is full, further add calls do nothing. used counts the characters held so far.
struct Printer {
  char* buf;
  unsigned size;
  unsigned used = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the untruncated length, so used is capped at size - 1.
    if (n > 0) used = std::min(size - 1, used + static_cast<unsigned>(n));
  }
  void hex(const uint8_t* p, unsigned n) {
    // Prints two hex digits per byte, so a 20-byte digest takes 40 characters.
    for (unsigned i = 0; i < n; ++i) add("%02x", p[i]);
  }
};

// Chooses the printout by kind. DATA is printed as hex, while other binary and empty attributes
// print only their name and length.
void dump_attr(Printer& p, const stun_attr_hdr_t* a) {
  const stun_attr_desc_t* d = find_attr_desc(a->type);
  if (d != nullptr) {
    p.add("  %s: length=%d", d->name, a->length);
  } else {
    p.add("  Attr 0x%x: length=%d", a->type, a->length);
  }
  // Each kind has its own decode function, so comparing decode pointers identifies the kind.
  const auto kind = d != nullptr ? d->decode_attr : nullptr;
  if (kind == decode_sockaddr) {
    const auto* s = reinterpret_cast<const stun_sockaddr_attr_t*>(a);
    char text[64];
    if (s->sockaddr.family == ZUBO_P2P_AF_INET || s->sockaddr.family == ZUBO_P2P_AF_INET6) {
      p.add(", %s addr=%s\n", s->sockaddr.family == ZUBO_P2P_AF_INET ? "IPv4" : "IPv6",
            zubo_p2p_sockaddr_print(&s->sockaddr, text, sizeof text, 3));
    } else {
      p.add(", INVALID ADDRESS FAMILY!\n");
    }
  } else if (kind == decode_uint) {
    const uint32_t v = reinterpret_cast<const stun_uint_attr_t*>(a)->value;
    if (a->type == ZUBO_P2P_STUN_ATTR_CHANNEL_NUMBER) {
      // CHANNEL-NUMBER keeps the channel in the upper 16 bits of the stored value, so it is
      // shifted down before printing.
      p.add(", chnum=%u (0x%x)\n", v >> 16, v >> 16);
    } else {
      p.add(", value=%u (0x%x)\n", v, v);
    }
  } else if (kind == decode_string) {
    const auto* s = reinterpret_cast<const stun_string_attr_t*>(a);
    p.add(", value=\"%.*s\"\n", s->value.len, s->value.str != nullptr ? s->value.str : "");
  } else if (kind == decode_errcode) {
    const auto* e = reinterpret_cast<const stun_errcode_attr_t*>(a);
    p.add(", err_code=%d, reason=\"%.*s\"\n", e->err_code, e->reason.len,
          e->reason.str != nullptr ? e->reason.str : "");
  } else if (kind == decode_unknown) {
    const auto* u = reinterpret_cast<const stun_unknown_attr_t*>(a);
    p.add(", unknown list:");
    for (unsigned i = 0; i < u->attr_count; ++i) p.add(" %d", u->attrs[i]);
    p.add("\n");
  } else if (kind == decode_msgint) {
    p.add(", data=");
    p.hex(reinterpret_cast<const stun_msgint_attr_t*>(a)->hmac, 20);
    p.add("\n");
  } else if (a->type == ZUBO_P2P_STUN_ATTR_DATA) {
    const auto* b = reinterpret_cast<const stun_binary_attr_t*>(a);
    p.add(", data=");
    p.hex(b->data, b->length);
    p.add("\n");
  } else if (kind == decode_uint64) {
    const uint64_t v = reinterpret_cast<const stun_uint64_attr_t*>(a)->value;
    uint8_t be[8];
    put32(be, static_cast<uint32_t>(v >> 32));
    put32(be + 4, static_cast<uint32_t>(v));
    p.add(", data=");
    p.hex(be, 8);
    p.add("\n");
  } else {
    p.add("\n");
  }
}

}  // namespace

int zubo_p2p_stun_msg_dump(const stun_msg_t* msg, char* buf, unsigned size, unsigned* printed) {
  if (msg == nullptr || buf == nullptr || size == 0) return ZUBO_P2P_EINVAL;
  // Output that does not fit is silently cut at size - 1 characters, and *printed receives the
  // count actually held.
  Printer p{buf, size};
  buf[0] = 0;
  uint32_t id[3];
  // The id is printed as three 32-bit words in host byte order.
  std::memcpy(id, msg->tsx_id, 12);
  p.add("STUN %s %s\n", zubo_p2p_stun_get_method_name(msg->type), zubo_p2p_stun_get_class_name(msg->type));
  p.add(" Hdr: length=%d, magic=%08x, tsx_id=%08x%08x%08x\n Attributes:\n", msg->length, msg->magic, id[0], id[1],
        id[2]);
  for (unsigned i = 0; i < msg->attr_count; ++i) dump_attr(p, msg->attr[i]);
  if (printed != nullptr) *printed = p.used;
  return 0;
}

// ---- Transport addresses ----

int zubo_p2p_sockaddr_from_native(p2p_sockaddr_t* out, const sockaddr* native) {
  // Copies the family and then the whole sockaddr_in or sockaddr_in6. For other families only the
  // family field is set.
  if (out == nullptr || native == nullptr) return ZUBO_P2P_EINVAL;
  std::memset(out, 0, sizeof *out);
  out->family = native->sa_family;
  if (native->sa_family == AF_INET) {
    std::memcpy(&out->addr.ipv4, native, sizeof(sockaddr_in));
  } else if (native->sa_family == AF_INET6) {
    std::memcpy(&out->addr.ipv6, native, sizeof(sockaddr_in6));
  }
  return 0;
}

int zubo_p2p_sockaddr_to_native(const p2p_sockaddr_t* addr, sockaddr_storage* out) {
  if (addr == nullptr || out == nullptr) return ZUBO_P2P_EINVAL;
  std::memset(out, 0, sizeof *out);
  // For IPv4 and IPv6, the memcpy then overwrites the family with the one stored in the copied
  // struct.
  out->ss_family = addr->family;
  if (addr->family == ZUBO_P2P_AF_INET) {
    std::memcpy(out, &addr->addr.ipv4, sizeof(sockaddr_in));
  } else if (addr->family == ZUBO_P2P_AF_INET6) {
    std::memcpy(out, &addr->addr.ipv6, sizeof(sockaddr_in6));
  }
  return 0;
}

int zubo_p2p_sockaddr_parse(p2p_sockaddr_t* out, const char* text, int port) {
  if (out == nullptr || text == nullptr) return ZUBO_P2P_EINVAL;
  // The family is chosen by character: a '.' means IPv4, otherwise a ':' means IPv6, and text with
  // neither gives EINVAL. When libuv rejects the text, the result keeps the family and port with a
  // zero address and 0 is still returned, so zubo_p2p_sockaddr_has_addr is the way to tell.
  if (std::strchr(text, '.') != nullptr) {
    std::memset(out, 0, sizeof *out);
    out->family = ZUBO_P2P_AF_INET;
    if (uv_ip4_addr(text, port, &out->addr.ipv4) != 0) {
      std::memset(&out->addr.ipv4, 0, sizeof out->addr.ipv4);
      out->addr.ipv4.sin_family = AF_INET;
      out->addr.ipv4.sin_port = htons(static_cast<uint16_t>(port));
    }
    return 0;
  }
  if (std::strchr(text, ':') != nullptr) {
    std::memset(out, 0, sizeof *out);
    out->family = ZUBO_P2P_AF_INET6;
    if (uv_ip6_addr(text, port, &out->addr.ipv6) != 0) {
      std::memset(&out->addr.ipv6, 0, sizeof out->addr.ipv6);
      out->addr.ipv6.sin6_family = AF_INET6;
      out->addr.ipv6.sin6_port = htons(static_cast<uint16_t>(port));
    }
    return 0;
  }
  return ZUBO_P2P_EINVAL;
}

int zubo_p2p_sockaddr_has_addr(const p2p_sockaddr_t* addr) {
  if (addr == nullptr) return 0;
  // Only the address is tested, not the port.
  if (addr->family == ZUBO_P2P_AF_INET) return addr->addr.ipv4.sin_addr.s_addr != 0;
  if (addr->family == ZUBO_P2P_AF_INET6) {
    static constexpr uint8_t kZero[16] = {};
    return std::memcmp(&addr->addr.ipv6.sin6_addr, kZero, 16) != 0;
  }
  return 0;
}

int zubo_p2p_sockaddr_cmp(const p2p_sockaddr_t* a, const p2p_sockaddr_t* b) {
  // Returns 1 when the addresses are equal and 0 otherwise; this is not an ordering. Differing
  // families, null pointers and unknown families all give 0.
  if (a == nullptr || b == nullptr || a->family != b->family) return 0;
  if (a->family == ZUBO_P2P_AF_INET) {
    return a->addr.ipv4.sin_addr.s_addr == b->addr.ipv4.sin_addr.s_addr &&
           a->addr.ipv4.sin_port == b->addr.ipv4.sin_port;
  }
  if (a->family == ZUBO_P2P_AF_INET6) {
    return std::memcmp(&a->addr.ipv6.sin6_addr, &b->addr.ipv6.sin6_addr, 16) == 0 &&
           a->addr.ipv6.sin6_port == b->addr.ipv6.sin6_port;
  }
  return 0;
}

void zubo_p2p_sockaddr_copy(p2p_sockaddr_t* dst, const p2p_sockaddr_t* src) {
  // Both pointers must be non-null. dst is zeroed first, so only the member for src's family
  // carries data.
  std::memset(dst, 0, sizeof *dst);
  dst->family = src->family;
  if (src->family == ZUBO_P2P_AF_INET) {
    dst->addr.ipv4 = src->addr.ipv4;
  } else if (src->family == ZUBO_P2P_AF_INET6) {
    dst->addr.ipv6 = src->addr.ipv6;
  }
}

int zubo_p2p_sockaddr_get_len(const p2p_sockaddr_t* addr) {
  if (addr == nullptr) return 0;
  // Returns the native struct size to pass with zubo_p2p_sockaddr_get_addr, or 0 for an unknown
  // family.
  if (addr->family == ZUBO_P2P_AF_INET) return sizeof(sockaddr_in);
  if (addr->family == ZUBO_P2P_AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

uint16_t zubo_p2p_sockaddr_get_port(const p2p_sockaddr_t* addr) {
  if (addr->family == ZUBO_P2P_AF_INET) return ntohs(addr->addr.ipv4.sin_port);
  if (addr->family == ZUBO_P2P_AF_INET6) return ntohs(addr->addr.ipv6.sin6_port);
  // 0xFFFF marks an unknown family; addr must not be null.
  return 0xFFFF;
}

void zubo_p2p_sockaddr_set_port(p2p_sockaddr_t* addr, uint16_t port) {
  if (addr->family == ZUBO_P2P_AF_INET) {
    addr->addr.ipv4.sin_port = htons(port);
  } else if (addr->family == ZUBO_P2P_AF_INET6) {
    addr->addr.ipv6.sin6_port = htons(port);
  }
}

char* zubo_p2p_sockaddr_print(const p2p_sockaddr_t* addr, char* buf, int size, int flags) {
  if (buf == nullptr || size <= 0) return buf;
  char text[47] = "";
  const bool v6 = addr->family == ZUBO_P2P_AF_INET6;
  if (addr->family == ZUBO_P2P_AF_INET) {
    uv_ip4_name(&addr->addr.ipv4, text, sizeof text);
  } else if (v6) {
    uv_ip6_name(&addr->addr.ipv6, text, sizeof text);
  }
  // Brackets are added only for IPv6 and only with ZUBO_P2P_SOCKADDR_PRINT_BRACKETS. With
  // ZUBO_P2P_SOCKADDR_PRINT_PORT, ":N" is appended. An unknown family prints an empty address.
  const bool brackets = v6 && (flags & ZUBO_P2P_SOCKADDR_PRINT_BRACKETS);
  char port[8] = "";
  if (flags & ZUBO_P2P_SOCKADDR_PRINT_PORT) std::snprintf(port, sizeof port, ":%d", zubo_p2p_sockaddr_get_port(addr));
  std::snprintf(buf, static_cast<size_t>(size), "%s%s%s%s", brackets ? "[" : "", text, brackets ? "]" : "", port);
  return buf;
}

void zubo_p2p_sockaddr_synthesize_nat64(p2p_sockaddr_t* out, const p2p_sockaddr_t* ipv4, const p2p_sockaddr_t* ipv6) {
  if (out == nullptr || ipv4 == nullptr || ipv6 == nullptr || ipv4->family != ZUBO_P2P_AF_INET ||
      ipv6->family != ZUBO_P2P_AF_INET6) {
    return;
  }
  p2p_sockaddr_t r;
  // The result keeps the ipv6 address's first 12 bytes as a prefix, puts the IPv4 address in the
  // last 4, and takes the IPv4 port. Wrong families or null pointers leave out unchanged.
  zubo_p2p_sockaddr_copy(&r, ipv6);
  std::memcpy(reinterpret_cast<uint8_t*>(&r.addr.ipv6.sin6_addr) + 12, &ipv4->addr.ipv4.sin_addr, 4);
  r.addr.ipv6.sin6_port = ipv4->addr.ipv4.sin_port;
  *out = r;
}

int zubo_p2p_sockaddr_is_mapped_from(const p2p_sockaddr_t* ipv6, const p2p_sockaddr_t* ipv4) {
  if (ipv6 == nullptr || ipv4 == nullptr || ipv6->family != ZUBO_P2P_AF_INET6 || ipv4->family != ZUBO_P2P_AF_INET) {
    return 0;
  }
  // Compares only the last 4 bytes with the IPv4 address; the prefix and the ports are not
  // checked.
  return std::memcmp(reinterpret_cast<const uint8_t*>(&ipv6->addr.ipv6.sin6_addr) + 12, &ipv4->addr.ipv4.sin_addr,
                     4) == 0;
}

const sockaddr* zubo_p2p_sockaddr_get_addr(const p2p_sockaddr_t* addr) {
  if (addr == nullptr || (addr->family != ZUBO_P2P_AF_INET && addr->family != ZUBO_P2P_AF_INET6)) return nullptr;
  // Points at the native struct inside the union, and returns null for families that are neither
  // IPv4 nor IPv6.
  return reinterpret_cast<const sockaddr*>(&addr->addr);
}

const char* zubo_p2p_sockaddr_ntop(const sockaddr* native) {
  // Every call writes into this one static buffer, so each result is overwritten by the next call
  // and concurrent callers share it.
  static char text[100];
  const void* src = native->sa_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(native)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(native)->sin_addr);
  if (uv_inet_ntop(native->sa_family, src, text, sizeof text) != 0) {
    P2P_LOG_INFO("uv_inet_ntop failed\n");
    return nullptr;
  }
  return text;
}
