/*
 * Builds and reads TLV units. Each unit has a root header of a 16-bit type and a 16-bit length,
 * both big-endian, followed by attributes; each attribute has its own 4-byte type/length header
 * and a value padded to a multiple of four bytes. A root_tlv_t holds up to ZUBO_TLV_MAX_ATTRS
 * entries that point at their values instead of copying them, so decoded entries point into the
 * received data. Signed units end with a signature attribute holding an HMAC under the unit's key;
 * encode_signed computes it and decode_verify checks it in constant time.
 */
#include "p2p/src/relay/zubo_tlv.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_tlv"

#include <cstdlib>
#include <cstring>

extern "C" {  // this header lacks its own C linkage block
#include "mbedtls/constant_time.h"
}
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_pool.h"


namespace {

// Big-endian: byte 0 is the high byte.
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void write_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void write_u32(uint8_t* p, uint32_t v) {
  write_u16(p, static_cast<uint16_t>(v >> 16));
  write_u16(p + 2, static_cast<uint16_t>(v));
}

// Bytes needed to reach a multiple of four: a length of 5 gives 3, and a length of 8 gives 0.
uint16_t pad_of(size_t length) { return static_cast<uint16_t>((4 - length % 4) % 4); }

// Encoded size of all attributes, each taking 4 header bytes plus its value and padding. Example:
// lengths 2 and 5 take (4+2+2) + (4+5+3) = 20 bytes.
size_t attrs_size(const root_tlv_t* unit) {
  size_t n = 0;
  for (int i = 0; i < unit->attr_count; ++i) n += 4u + unit->attrs[i].length + unit->attrs[i].padding;
  return n;
}

// Writes the header and attributes; the root length grows by their size.
int encode_body(root_tlv_t* unit, uint8_t* buf, size_t cap, size_t* offset, size_t reserve) {
  // reserve is room kept after the body, used for the signature attribute when signing. Nothing is
  // written unless the whole unit fits in buf, and the root length must stay within 16 bits.
  const size_t body = attrs_size(unit);
  if (*offset > cap || cap - *offset < ZUBO_TLV_HEADER_LEN + body + reserve ||
      unit->length + body + reserve > UINT16_MAX) {
    P2P_LOG_ERROR("tlv unit does not fit: %zu bytes\n", ZUBO_TLV_HEADER_LEN + body + reserve);
    return -1;
  }
  // The body size is added to whatever unit->length already holds; a new unit starts at zero.
  unit->length = static_cast<uint16_t>(unit->length + body);
  write_u16(buf + *offset, unit->type);
  size_t at = *offset + ZUBO_TLV_HEADER_LEN;
  for (int i = 0; i < unit->attr_count; ++i) {
    const tlv_attr_t& a = unit->attrs[i];
    write_u16(buf + at, a.type);
    write_u16(buf + at + 2, a.length);
    uint8_t* v = buf + at + 4;
    switch (a.kind) {
      // U16 and U32 values are read through their pointer as native integers and written
      // big-endian, while other kinds are copied raw. Padding bytes are skipped over and keep
      // whatever buf held.
      case ZUBO_TLV_KIND_U16: write_u16(v, *static_cast<const uint16_t*>(a.value)); break;
      case ZUBO_TLV_KIND_U32: write_u32(v, *static_cast<const uint32_t*>(a.value)); break;
      default:
        if (a.length > 0) std::memcpy(v, a.value, a.length);
        break;
    }
    at += 4u + a.length + a.padding;
  }
  write_u16(buf + 2, unit->length);
  *offset = at;
  return 0;
}

// HMAC of len bytes with the unit's key into out.
int unit_hmac(const root_tlv_t* unit, const uint8_t* data, size_t len, uint8_t* out, const char* what) {
  // unit->hmac must be a context already set up for HMAC with md_info; starts resets it with the
  // key on every call.
  int ret = mbedtls_md_hmac_starts(unit->hmac, unit->key, static_cast<size_t>(unit->key_len));
  if (ret != 0) {
    P2P_LOG_ERROR("%s hmac start failed: %d\n", what, ret);
    return ret;
  }
  ret = mbedtls_md_hmac_update(unit->hmac, data, len);
  if (ret != 0) {
    P2P_LOG_ERROR("%s hmac update failed: %d\n", what, ret);
    return ret;
  }
  ret = mbedtls_md_hmac_finish(unit->hmac, out);
  if (ret != 0) P2P_LOG_ERROR("%s hmac finish failed: %d\n", what, ret);
  return ret;
}

// Walks the attributes of data[0, len); stops before a signature attribute
// when stop_at_sig, reporting its offset in *sig_at (else len).
int parse(root_tlv_t* unit, const uint8_t* data, size_t len, bool stop_at_sig, size_t* sig_at) {
  // Attribute walking is bounded by len. The root length field is stored but not compared with
  // len.
  if (data == nullptr || len < ZUBO_TLV_HEADER_LEN) {
    P2P_LOG_ERROR("not enough for root TL (4 bytes)\n");
    return -1;
  }
  unit->type = read_u16(data);
  unit->length = read_u16(data + 2);
  unit->attr_count = 0;
  size_t at = ZUBO_TLV_HEADER_LEN;
  while (at < len) {
    if (len - at < 4) {
      P2P_LOG_ERROR("truncated tlv attribute header at %zu\n", at);
      return -1;
    }
    const uint16_t type = read_u16(data + at);
    const uint16_t length = read_u16(data + at + 2);
    const uint16_t padding = pad_of(length);
    // Value and padding must both lie inside the data, and the test is written as a subtraction so
    // a large length cannot overflow. Example: at offset 4 with len 12, an attribute of length 5
    // needs 5+3 = 8 bytes but only 12-4-4 = 4 remain, so parsing fails.
    if (len - at - 4 < static_cast<size_t>(length) + padding) {
      P2P_LOG_ERROR("tlv attribute %u of %u bytes runs past the unit\n", type, length);
      return -1;
    }
    // The bounds check runs before this stop, so a truncated signature attribute fails as a parse
    // error.
    if (stop_at_sig && type == ZUBO_TLV_ATTR_SIGNATURE) break;
    if (unit->attr_count == ZUBO_TLV_MAX_ATTRS) {
      P2P_LOG_ERROR("too many tlv attributes\n");
      return -1;
    }
    // Decoded entries are all of kind BYTES and point into data, which must outlive the unit.
    unit->attrs[unit->attr_count++] = tlv_attr_t{type, length, data + at + 4, ZUBO_TLV_KIND_BYTES, padding};
    at += 4u + length + padding;
  }
  *sig_at = at < len ? at : len;
  return 0;
}

}  // namespace

root_tlv_t* zubo_p2p_tlv_root_new(uint16_t type, mbedtls_md_context_t* hmac, const mbedtls_md_info_t* md_info,
                                  const uint8_t* key, int32_t key_len) {
  // The unit is zeroed, so attr_count and length start at 0. hmac, md_info and key are kept as
  // pointers and must outlive the unit.
  auto* unit = static_cast<root_tlv_t*>(zubo_p2p_zalloc(sizeof(root_tlv_t)));
  if (unit == nullptr) {
    P2P_LOG_ERROR("zmalloc root_tlv_t failed\n");
    return nullptr;
  }
  unit->type = type;
  unit->hmac = hmac;
  unit->md_info = md_info;
  unit->key = key;
  unit->key_len = key_len;
  return unit;
}

void zubo_p2p_tlv_free(root_tlv_t* unit) { std::free(unit); }

int zubo_p2p_tlv_add_attr(root_tlv_t* unit, uint16_t type, uint16_t length, const void* value, uint32_t kind) {
  if (unit->attr_count == ZUBO_TLV_MAX_ATTRS) {
    P2P_LOG_ERROR("too many tlv attributes\n");
    return -1;
  }
  // Only the pointer is stored, so value must stay valid until the unit is encoded.
  unit->attrs[unit->attr_count++] = tlv_attr_t{type, length, value, kind, pad_of(length)};
  return 0;
}

int zubo_p2p_tlv_encode(root_tlv_t* unit, uint8_t* buf, size_t cap, size_t* offset) {
  return encode_body(unit, buf, cap, offset, 0);
}

// The body is written first with room reserved for the signature. The signature header and the new
// root length are written before the HMAC, which covers buf from its start up to the digest, so
// the final length is signed. Example: a 32-byte digest makes sig_attr 4+32+0 = 36 bytes.
int zubo_p2p_tlv_encode_signed(root_tlv_t* unit, uint8_t* buf, size_t cap, size_t* offset) {
  const size_t digest = mbedtls_md_get_size(unit->md_info);
  const size_t sig_attr = 4 + digest + pad_of(digest);
  if (encode_body(unit, buf, cap, offset, sig_attr) != 0) return -1;
  const size_t d = *offset;
  write_u16(buf + d, ZUBO_TLV_ATTR_SIGNATURE);
  write_u16(buf + d + 2, static_cast<uint16_t>(digest));
  unit->length = static_cast<uint16_t>(unit->length + sig_attr);
  write_u16(buf + 2, unit->length);
  if (unit_hmac(unit, buf, d + 4, buf + d + 4, "sign") != 0) {
    P2P_LOG_ERROR("calculate sig failed\n");
    return -1;
  }
  *offset = d + sig_attr;
  return 0;
}

// Writes a header-only unit whose length is 0.
int zubo_p2p_tlv_encode_empty(uint16_t type, uint8_t* buf, size_t cap, size_t* offset) {
  if (*offset > cap || cap - *offset < ZUBO_TLV_HEADER_LEN) return -1;
  write_u16(buf + *offset, type);
  write_u16(buf + *offset + 2, 0);
  *offset += ZUBO_TLV_HEADER_LEN;
  return 0;
}

// Reads only the 4 header bytes, so the caller must have at least that many.
int zubo_p2p_tlv_get_root(const uint8_t* data, uint16_t* type, uint16_t* length) {
  *type = read_u16(data);
  *length = read_u16(data + 2);
  return 0;
}

int zubo_p2p_tlv_decode(root_tlv_t* unit, const uint8_t* data, size_t len) {
  size_t end = 0;
  return parse(unit, data, len, false, &end);
}

// Attributes before the signature are collected. The signature must be the last attribute and end
// exactly at len, and its HMAC covers everything up to and including its 4-byte header.
int zubo_p2p_tlv_decode_verify(root_tlv_t* unit, const uint8_t* data, size_t len) {
  size_t sig_at = 0;
  if (parse(unit, data, len, true, &sig_at) != 0) return -1;
  const size_t digest = mbedtls_md_get_size(unit->md_info);
  // The signature must be present, of the digest size, and the last attribute.
  if (sig_at + 4 > len || read_u16(data + sig_at + 2) != digest || sig_at + 4 + digest + pad_of(digest) != len) {
    P2P_LOG_ERROR("no valid sig attribute\n");
    P2P_LOG_ERROR("verify sig failed\n");
    return -1;
  }
  uint8_t expect[MBEDTLS_MD_MAX_SIZE];
  if (unit_hmac(unit, data, sig_at + 4, expect, "verify") != 0) {
    P2P_LOG_ERROR("calculate sig failed\n");
    P2P_LOG_ERROR("verify sig failed\n");
    return -1;
  }
  // mbedtls_ct_memcmp takes the same time wherever the bytes differ.
  if (mbedtls_ct_memcmp(expect, data + sig_at + 4, digest) != 0) {
    P2P_LOG_ERROR("sig not match\n");
    P2P_LOG_ERROR("verify sig failed\n");
    return -1;
  }
  return 0;
}

// The search runs from the last attribute, so with duplicate types the last one wins.
const tlv_attr_t* zubo_p2p_tlv_find(const root_tlv_t* unit, uint16_t type) {
  for (int i = unit->attr_count - 1; i >= 0; --i) {
    if (unit->attrs[i].type == type) return &unit->attrs[i];
  }
  return nullptr;
}
