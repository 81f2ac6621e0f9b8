#pragma once
// STUN/TURN messages: in-memory records, wire encoder and decoder, the quick packet
// check, attribute builders and the library's transport address. Worker thread only.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "p2p/src/zubo_errno.h"
#include "p2p/src/zubo_misc.h"

// ---- Transport address ----
// family 2 (IPv4) or 10 (IPv6) followed by the platform address of that family;
// any other family means "no address".
struct p2p_sockaddr_t {
  uint16_t family;
  union {
    sockaddr_in ipv4;
    sockaddr_in6 ipv6;
  } addr;
};

enum {
  ZUBO_P2P_AF_INET = 2,
  ZUBO_P2P_AF_INET6 = 10,
};

// Flags of zubo_p2p_sockaddr_print.
enum {
  ZUBO_P2P_SOCKADDR_PRINT_PORT = 1,
  ZUBO_P2P_SOCKADDR_PRINT_BRACKETS = 2,
};

int zubo_p2p_sockaddr_from_native(p2p_sockaddr_t* out, const sockaddr* native);
int zubo_p2p_sockaddr_to_native(const p2p_sockaddr_t* addr, sockaddr_storage* out);
// '.' in the text: IPv4; else ':': IPv6; an invalid literal of that family gives its
// all-zero address with the port. Neither character: 1004, the record unchanged.
int zubo_p2p_sockaddr_parse(p2p_sockaddr_t* out, const char* text, int port);
int zubo_p2p_sockaddr_has_addr(const p2p_sockaddr_t* addr);
// 1 when both are given and family, address and port are equal.
int zubo_p2p_sockaddr_cmp(const p2p_sockaddr_t* a, const p2p_sockaddr_t* b);
void zubo_p2p_sockaddr_copy(p2p_sockaddr_t* dst, const p2p_sockaddr_t* src);
int zubo_p2p_sockaddr_get_len(const p2p_sockaddr_t* addr);
// Host order; 0xFFFF when the family is neither IPv4 nor IPv6.
uint16_t zubo_p2p_sockaddr_get_port(const p2p_sockaddr_t* addr);
void zubo_p2p_sockaddr_set_port(p2p_sockaddr_t* addr, uint16_t port);
// "[addr]:port" by the flags above; returns buf.
char* zubo_p2p_sockaddr_print(const p2p_sockaddr_t* addr, char* buf, int size, int flags);
// out = ipv6 with its last 4 address bytes and port taken from ipv4 (both families
// must match their roles, else out is left unchanged).
void zubo_p2p_sockaddr_synthesize_nat64(p2p_sockaddr_t* out, const p2p_sockaddr_t* ipv4,
                                        const p2p_sockaddr_t* ipv6);
int zubo_p2p_sockaddr_is_mapped_from(const p2p_sockaddr_t* ipv6, const p2p_sockaddr_t* ipv4);
const sockaddr* zubo_p2p_sockaddr_get_addr(const p2p_sockaddr_t* addr);
// Address text without port in a shared static buffer; none on failure.
const char* zubo_p2p_sockaddr_ntop(const sockaddr* native);

// ---- Message records ----
constexpr uint32_t ZUBO_P2P_STUN_MAGIC = 0x2112A442;
constexpr int ZUBO_P2P_STUN_HEADER_LEN = 20;
constexpr int ZUBO_P2P_STUN_MAX_ATTR = 32;
constexpr uint32_t ZUBO_P2P_STUN_FINGERPRINT_XOR = 0x5354554E;

enum {
  ZUBO_P2P_STUN_REQUEST_CLASS = 0x0000,
  ZUBO_P2P_STUN_INDICATION_CLASS = 0x0010,
  ZUBO_P2P_STUN_SUCCESS_CLASS = 0x0100,
  ZUBO_P2P_STUN_ERROR_CLASS = 0x0110,
  ZUBO_P2P_STUN_CLASS_MASK = 0x0110,
  ZUBO_P2P_STUN_METHOD_MASK = 0xFEEF,
};

enum {
  ZUBO_P2P_STUN_BINDING_METHOD = 1,
  ZUBO_P2P_STUN_ALLOCATE_METHOD = 3,
  ZUBO_P2P_STUN_REFRESH_METHOD = 4,
  ZUBO_P2P_STUN_SEND_METHOD = 6,
  ZUBO_P2P_STUN_DATA_METHOD = 7,
  ZUBO_P2P_STUN_CREATE_PERM_METHOD = 8,
  ZUBO_P2P_STUN_CHANNEL_BIND_METHOD = 9,
};

enum {
  ZUBO_P2P_STUN_BINDING_REQUEST = 0x0001,
  ZUBO_P2P_STUN_BINDING_RESPONSE = 0x0101,
  ZUBO_P2P_STUN_BINDING_ERROR_RESPONSE = 0x0111,
  ZUBO_P2P_STUN_ALLOCATE_REQUEST = 0x0003,
  ZUBO_P2P_STUN_REFRESH_REQUEST = 0x0004,
  ZUBO_P2P_STUN_SEND_INDICATION = 0x0016,
  ZUBO_P2P_STUN_DATA_INDICATION = 0x0017,
  ZUBO_P2P_STUN_CREATE_PERM_REQUEST = 0x0008,
};

enum {
  ZUBO_P2P_STUN_ATTR_MAPPED_ADDR = 0x0001,
  ZUBO_P2P_STUN_ATTR_RESPONSE_ADDR = 0x0002,
  ZUBO_P2P_STUN_ATTR_CHANGE_REQUEST = 0x0003,
  ZUBO_P2P_STUN_ATTR_SOURCE_ADDR = 0x0004,
  ZUBO_P2P_STUN_ATTR_CHANGED_ADDR = 0x0005,
  ZUBO_P2P_STUN_ATTR_USERNAME = 0x0006,
  ZUBO_P2P_STUN_ATTR_PASSWORD = 0x0007,
  ZUBO_P2P_STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  ZUBO_P2P_STUN_ATTR_ERROR_CODE = 0x0009,
  ZUBO_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
  ZUBO_P2P_STUN_ATTR_REFLECTED_FROM = 0x000B,
  ZUBO_P2P_STUN_ATTR_CHANNEL_NUMBER = 0x000C,
  ZUBO_P2P_STUN_ATTR_LIFETIME = 0x000D,
  ZUBO_P2P_STUN_ATTR_MAGIC_COOKIE = 0x000F,
  ZUBO_P2P_STUN_ATTR_BANDWIDTH = 0x0010,
  ZUBO_P2P_STUN_ATTR_XOR_PEER_ADDR = 0x0012,
  ZUBO_P2P_STUN_ATTR_DATA = 0x0013,
  ZUBO_P2P_STUN_ATTR_REALM = 0x0014,
  ZUBO_P2P_STUN_ATTR_NONCE = 0x0015,
  ZUBO_P2P_STUN_ATTR_XOR_RELAYED_ADDR = 0x0016,
  ZUBO_P2P_STUN_ATTR_REQ_ADDR_TYPE = 0x0017,
  ZUBO_P2P_STUN_ATTR_EVEN_PORT = 0x0018,
  ZUBO_P2P_STUN_ATTR_REQ_TRANSPORT = 0x0019,
  ZUBO_P2P_STUN_ATTR_DONT_FRAGMENT = 0x001A,
  ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR = 0x0020,
  ZUBO_P2P_STUN_ATTR_TIMER_VAL = 0x0021,
  ZUBO_P2P_STUN_ATTR_RESERVATION_TOKEN = 0x0022,
  ZUBO_P2P_STUN_ATTR_XOR_REFLECTED_FROM = 0x0023,
  ZUBO_P2P_STUN_ATTR_PRIORITY = 0x0024,
  ZUBO_P2P_STUN_ATTR_USE_CANDIDATE = 0x0025,
  ZUBO_P2P_STUN_ATTR_ICMP = 0x0030,
  ZUBO_P2P_STUN_ATTR_END_MANDATORY = 0x0031,
  ZUBO_P2P_STUN_ATTR_START_EXTENDED = 0x8021,
  ZUBO_P2P_STUN_ATTR_SOFTWARE = 0x8022,
  ZUBO_P2P_STUN_ATTR_ALTERNATE_SERVER = 0x8023,
  ZUBO_P2P_STUN_ATTR_REFRESH_INTERVAL = 0x8024,
  ZUBO_P2P_STUN_ATTR_FINGERPRINT = 0x8028,
  ZUBO_P2P_STUN_ATTR_ICE_CONTROLLED = 0x8029,
  ZUBO_P2P_STUN_ATTR_ICE_CONTROLLING = 0x802A,
  ZUBO_P2P_STUN_ATTR_END_EXTENDED = 0x802B,
};

// Every attribute record begins with this header.
struct stun_attr_hdr_t {
  uint16_t type;
  uint16_t length;  // value length as on the wire
};

struct stun_sockaddr_attr_t {
  stun_attr_hdr_t hdr;
  int32_t xor_flag;
  p2p_sockaddr_t sockaddr;
};

struct stun_uint_attr_t {
  stun_attr_hdr_t hdr;
  uint32_t value;
};

struct stun_uint64_attr_t {
  stun_attr_hdr_t hdr;
  uint64_t value;
};

struct stun_string_attr_t {
  stun_attr_hdr_t hdr;
  zubo_p2p_str_t value;
};

struct stun_binary_attr_t {
  stun_attr_hdr_t hdr;
  uint32_t magic;  // ZUBO_P2P_STUN_MAGIC for records made by this library
  uint8_t* data;
  uint32_t length;
};

struct stun_empty_attr_t {
  stun_attr_hdr_t hdr;
};

struct stun_msgint_attr_t {
  stun_attr_hdr_t hdr;
  uint8_t hmac[20];
};

struct stun_errcode_attr_t {
  stun_attr_hdr_t hdr;
  int32_t err_code;
  zubo_p2p_str_t reason;
};

struct stun_unknown_attr_t {
  stun_attr_hdr_t hdr;
  uint16_t attr_count;
  uint16_t attrs[ZUBO_P2P_STUN_MAX_ATTR];
};

struct stun_msg_t {
  uint16_t type;
  uint16_t length;
  uint32_t magic;
  uint8_t tsx_id[12];
  uint16_t attr_count;
  stun_attr_hdr_t* attr[ZUBO_P2P_STUN_MAX_ATTR];
};

// One row of the attribute tables.
struct stun_attr_desc_t {
  const char* name;
  // Value at attr (header included, bounds checked by the caller) to a new record.
  int (*decode_attr)(const uint8_t* attr, const stun_msg_t* msg, stun_attr_hdr_t** out);
  // Writes into buf (room len); *printed = bytes used including padding.
  int (*encode_attr)(const stun_attr_hdr_t* attr, uint8_t* buf, unsigned len, const stun_msg_t* msg,
                     unsigned* printed);
  stun_attr_hdr_t* (*clone_attr)(const stun_attr_hdr_t* attr);
  void (*destroy_attr)(stun_attr_hdr_t* attr);  // only kinds that own heap memory
};

// The row of a type, or none when the type has no descriptor.
const stun_attr_desc_t* find_attr_desc(unsigned type);
int zubo_p2p_decode_empty_attr(const uint8_t* attr, const stun_msg_t* msg, stun_attr_hdr_t** out);

// Option bits of check and decode.
enum {
  ZUBO_P2P_STUN_IS_DATAGRAM = 1,
  ZUBO_P2P_STUN_CHECK_PACKET = 2,
  ZUBO_P2P_STUN_NO_FINGERPRINT_CHECK = 8,
};

// tsx_id: 12 bytes used as they stand unless all zero or none; then an id is
// generated ("OBUZ" and 8 random bytes) and written back into a given buffer.
int zubo_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t* tsx_id, stun_msg_t** out);
// Success (err_code 0) or error response to a request, same magic and id.
int zubo_p2p_stun_msg_create_response(const stun_msg_t* request, int err_code,
                                      const zubo_p2p_str_t* reason, stun_msg_t** out);
int zubo_p2p_stun_msg_add_attr2(stun_msg_t* msg, const stun_attr_hdr_t* attr);
stun_attr_hdr_t* zubo_p2p_stun_msg_find_attr(const stun_msg_t* msg, unsigned type, unsigned start);
// Frees the attributes and clears the record; the second form also frees it.
void zubo_p2p_stun_msg_destroy(stun_msg_t* msg);
void zubo_p2p_stun_msg_free(stun_msg_t* msg);
stun_msg_t* zubo_p2p_stun_msg_clone(const stun_msg_t* msg);

// *len: capacity in, encoded length out. key: none or the MESSAGE-INTEGRITY key.
int zubo_p2p_stun_msg_encode(stun_msg_t* msg, uint8_t* buf, unsigned* len, unsigned options,
                             const zubo_p2p_str_t* key);
int zubo_p2p_stun_msg_check(const uint8_t* pkt, size_t len, unsigned options);
// On failure the message is freed; a request may get an error response to send.
int zubo_p2p_stun_msg_decode(const uint8_t* pkt, size_t len, unsigned options, stun_msg_t** out,
                             size_t* parsed_len, stun_msg_t** err_response);
int zubo_p2p_stun_msg_dump(const stun_msg_t* msg, char* buf, unsigned size, unsigned* printed);

// Padding byte of string attributes (zero unless changed).
void zubo_p2p_stun_set_padding_char(int c);

// ---- Attribute builders (1004 missing argument, 1001 out of memory) ----
int zubo_p2p_stun_sockaddr_attr_create(uint16_t type, int xor_flag, const p2p_sockaddr_t* addr,
                                       stun_sockaddr_attr_t** out);
int zubo_p2p_stun_string_attr_create(uint16_t type, const zubo_p2p_str_t* value,
                                     stun_string_attr_t** out);
int zubo_p2p_stun_uint_attr_create(uint16_t type, uint32_t value, stun_uint_attr_t** out);
int zubo_p2p_stun_uint64_attr_create(uint16_t type, const uint64_t* value, stun_uint64_attr_t** out);
int zubo_p2p_stun_empty_attr_create(uint16_t type, stun_empty_attr_t** out);
int zubo_p2p_stun_msgint_attr_create(stun_msgint_attr_t** out);
int zubo_p2p_stun_errcode_attr_create(int err_code, const zubo_p2p_str_t* reason,
                                      stun_errcode_attr_t** out);
int zubo_p2p_stun_unknown_attr_create(unsigned count, const uint16_t* types,
                                      stun_unknown_attr_t** out);
int zubo_p2p_stun_binary_attr_create(uint16_t type, const uint8_t* data, unsigned length,
                                     stun_binary_attr_t** out);
// Frees one record made by a create operation (or cloned).
void zubo_p2p_stun_attr_free(stun_attr_hdr_t* attr);

int zubo_p2p_stun_msg_add_sockaddr_attr(stun_msg_t* msg, uint16_t type, int xor_flag,
                                        const p2p_sockaddr_t* addr);
int zubo_p2p_stun_msg_add_string_attr(stun_msg_t* msg, uint16_t type, const zubo_p2p_str_t* value);
int zubo_p2p_stun_msg_add_uint_attr(stun_msg_t* msg, uint16_t type, uint32_t value);
int zubo_p2p_stun_msg_add_uint64_attr(stun_msg_t* msg, uint16_t type, const uint64_t* value);
int zubo_p2p_stun_msg_add_empty_attr(stun_msg_t* msg, uint16_t type);
int zubo_p2p_stun_msg_add_msgint_attr(stun_msg_t* msg);
int zubo_p2p_stun_msg_add_errcode_attr(stun_msg_t* msg, int err_code, const zubo_p2p_str_t* reason);
int zubo_p2p_stun_msg_add_unknown_attr(stun_msg_t* msg, unsigned count, const uint16_t* types);
int zubo_p2p_stun_msg_add_binary_attr(stun_msg_t* msg, uint16_t type, const uint8_t* data,
                                      unsigned length);
// Value of a uint64 record, 0 when its length is not 8.
uint64_t zubo_p2p_stun_uint64_attr_get(const stun_uint64_attr_t* attr);

// ---- Names ----
const char* zubo_p2p_stun_get_err_reason(int err_code);  // none when not a standard code
const char* zubo_p2p_stun_get_method_name(unsigned type);
const char* zubo_p2p_stun_get_class_name(unsigned type);
const char* zubo_p2p_stun_get_attr_name(unsigned type);

inline bool zubo_p2p_stun_is_request(unsigned type) {
  return (type & ZUBO_P2P_STUN_CLASS_MASK) == ZUBO_P2P_STUN_REQUEST_CLASS;
}
inline bool zubo_p2p_stun_is_indication(unsigned type) {
  return (type & ZUBO_P2P_STUN_CLASS_MASK) == ZUBO_P2P_STUN_INDICATION_CLASS;
}
inline bool zubo_p2p_stun_is_success_response(unsigned type) {
  return (type & ZUBO_P2P_STUN_CLASS_MASK) == ZUBO_P2P_STUN_SUCCESS_CLASS;
}
inline bool zubo_p2p_stun_is_error_response(unsigned type) {
  return (type & ZUBO_P2P_STUN_CLASS_MASK) == ZUBO_P2P_STUN_ERROR_CLASS;
}
// Success or error response (bit 0x0100).
inline bool zubo_p2p_stun_is_response(unsigned type) { return (type & 0x0100) != 0; }
