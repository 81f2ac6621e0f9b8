#pragma once
// Relay TLV units: a 4-byte root header (type, length, big-endian) followed by
// padded type-length-value attributes, optionally closed by an HMAC signature.
#include <cstddef>
#include <cstdint>

#include "mbedtls/md.h"

constexpr uint16_t ZUBO_TLV_ROOT_HANDSHAKE = 0xF400;
constexpr uint16_t ZUBO_TLV_ROOT_HEARTBEAT = 0xF500;
constexpr uint16_t ZUBO_TLV_ROOT_DATA = 0xF600;

constexpr uint16_t ZUBO_TLV_ATTR_STEP = 1;
constexpr uint16_t ZUBO_TLV_ATTR_IV = 2;
constexpr uint16_t ZUBO_TLV_ATTR_SESSION_ID = 3;
constexpr uint16_t ZUBO_TLV_ATTR_USERNAME = 4;
constexpr uint16_t ZUBO_TLV_ATTR_PAYLOAD = 7;
constexpr uint16_t ZUBO_TLV_ATTR_SIGNATURE = 8;

constexpr int ZUBO_TLV_MAX_ATTRS = 20;
constexpr size_t ZUBO_TLV_HEADER_LEN = 4;

// Value kinds of an attribute.
enum {
  ZUBO_TLV_KIND_U16 = 0,  // value points to a host-order uint16_t
  ZUBO_TLV_KIND_U32 = 1,  // value points to a host-order uint32_t
  ZUBO_TLV_KIND_BYTES = 2,
  ZUBO_TLV_KIND_TEXT = 3,
};

struct tlv_attr_t {
  uint16_t type;
  uint16_t length;    // value length without padding
  const void* value;  // not owned
  uint32_t kind;
  uint16_t padding;
};

struct root_tlv_t {
  uint16_t type;
  uint16_t length;  // bytes after the root header
  tlv_attr_t attrs[ZUBO_TLV_MAX_ATTRS];
  uint16_t attr_count;
  mbedtls_md_context_t* hmac;  // caller's context set up for HMAC
  const mbedtls_md_info_t* md_info;
  const uint8_t* key;
  int32_t key_len;
};

root_tlv_t* zubo_p2p_tlv_root_new(uint16_t type, mbedtls_md_context_t* hmac, const mbedtls_md_info_t* md_info,
                                  const uint8_t* key, int32_t key_len);
void zubo_p2p_tlv_free(root_tlv_t* unit);

// Appends an attribute; -1 when the table is full.
int zubo_p2p_tlv_add_attr(root_tlv_t* unit, uint16_t type, uint16_t length, const void* value, uint32_t kind);

// Serialisers write at *offset into buf (the unit must start at offset 0) and
// advance *offset; each refuses with -1 a unit that would not fit in cap bytes.
int zubo_p2p_tlv_encode(root_tlv_t* unit, uint8_t* buf, size_t cap, size_t* offset);
int zubo_p2p_tlv_encode_signed(root_tlv_t* unit, uint8_t* buf, size_t cap, size_t* offset);
int zubo_p2p_tlv_encode_empty(uint16_t type, uint8_t* buf, size_t cap, size_t* offset);

// Root type and root length of the unit at data (at least 4 bytes).
int zubo_p2p_tlv_get_root(const uint8_t* data, uint16_t* type, uint16_t* length);

// Fills the root header and attribute table (values point into data); -1 for
// fewer than 4 bytes, more than 20 attributes or an attribute past len.
int zubo_p2p_tlv_decode(root_tlv_t* unit, const uint8_t* data, size_t len);
// As decode, and the unit must end with a signature attribute of the digest
// size that matches the HMAC of the bytes before its value; 0 or -1.
int zubo_p2p_tlv_decode_verify(root_tlv_t* unit, const uint8_t* data, size_t len);

// The last attribute of the type, or null.
const tlv_attr_t* zubo_p2p_tlv_find(const root_tlv_t* unit, uint16_t type);
