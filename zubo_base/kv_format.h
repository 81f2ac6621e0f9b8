#pragma once
// On-disk layout of the encrypted key/value store: a 28700-byte header region (the
// header and 512 index records) followed by the records' reserved data areas. All
// integers little-endian; values are AES-128-ECB with PKCS#7 padding.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zubo_base/crc32.h"

static_assert(std::endian::native == std::endian::little, "the store's records are little-endian");

inline constexpr uint32_t KV_VERSION = 2;
inline constexpr uint32_t KV_MAGIC = 0x55AA55AA;
inline constexpr uint32_t KV_REC_MAX = 512;
inline constexpr size_t KV_KEY_MAX = 32;       // characters, without the NUL
inline constexpr uint32_t KV_V0_HD_SIZE = 2048;  // header region of the oldest format
inline constexpr size_t KV_KEY_LEN = 16;

struct DATA_HD_S {
  uint32_t crc32;  // CRC-32 of the bytes from offset 4, see kv_header_crc
  uint32_t version;
  uint32_t wr_count;  // incremented by every header write
  uint32_t data_hd_size;
  uint32_t magic;
  uint32_t mag_rec_max;
  uint32_t mag_rec_cnt;  // records in use, valid or not
};

struct KvIndexRecord {
  uint32_t valid;  // 1 = live value, anything else = free for reuse
  char key[36];
  uint32_t size;   // bytes reserved in the data area
  uint32_t start;  // file offset of the data
  uint16_t datalen;
  uint16_t reserved;
  uint32_t crc32;  // CRC-32 of the datalen stored bytes
};

struct KvHeaderRegion {
  DATA_HD_S hd;
  KvIndexRecord rec[KV_REC_MAX];
};

inline constexpr uint32_t KV_DATA_HD_SIZE = sizeof(KvHeaderRegion);
static_assert(sizeof(DATA_HD_S) == 28 && sizeof(KvIndexRecord) == 56 && KV_DATA_HD_SIZE == 28700);
static_assert(offsetof(KvIndexRecord, size) == 40 && offsetof(KvIndexRecord, datalen) == 48 &&
              offsetof(KvIndexRecord, crc32) == 52);

// CRC of the header from offset 4 over the header fields and the records in use;
// the count must not exceed KV_REC_MAX.
inline uint32_t kv_header_crc(const KvHeaderRegion& region) {
  const auto len = static_cast<uint16_t>((56 * region.hd.mag_rec_cnt + 24) & 0xFFF8);
  return crc32_checksum(reinterpret_cast<const uint8_t*>(&region) + 4, len);
}

// Bytes reserved for a new record holding len encrypted bytes.
inline uint32_t kv_reserved_size(uint32_t len) { return ((len + 64) & ~3u) + 4; }

// The key file holds the key with its 8-byte halves exchanged and the bytes of
// each pair exchanged; the same permutation restores it.
inline void kv_permute_key(const uint8_t in[KV_KEY_LEN], uint8_t out[KV_KEY_LEN]) {
  for (size_t i = 0; i < KV_KEY_LEN; ++i) out[i] = in[i ^ 9];
}
