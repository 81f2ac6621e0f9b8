// Conversion of the store's older formats: version 0 (a 2048-byte header region)
// to version 1 (the 28700-byte region, values in the clear), and version 1 to the
// current one (values encrypted).
#include <bitset>
#include <cstring>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_base/simplekv_internal.h"

// The file's header is version 0 with the old header size and the magic. Its
// index has no CRC: it is checked against the old layout before anything is
// written from it.
int __upgrade_from_v0_to_v1(KvStore& s, const DATA_HD_S& file_hd) {
  const uint32_t old_size = KV_V0_HD_SIZE;
  PR_DEBUG("curr db is V0 %d %d. Upgrade to V1", file_hd.version, old_size);
  const long file_size = kv_file_size(s.file);
  if (file_size < static_cast<long>(old_size)) return -4;
  std::vector<uint8_t> whole(static_cast<size_t>(file_size));
  if (kv_read_at(s.file, 0, whole.data(), whole.size()) != 0) return -4;

  const size_t copied = old_size - offsetof(DATA_HD_S, mag_rec_cnt);
  PR_DEBUG("SIZEOF(DATA_HD_S) is %u,SIZEOF(UINT_T) is %u,size is %u", static_cast<unsigned>(sizeof(DATA_HD_S)),
           static_cast<unsigned>(sizeof(uint32_t)), static_cast<unsigned>(copied));
  __create_data_hd(s);
  auto* region = reinterpret_cast<uint8_t*>(&s.hd);
  std::memcpy(region + offsetof(DATA_HD_S, mag_rec_cnt), whole.data() + offsetof(DATA_HD_S, mag_rec_cnt), copied);
  DATA_HD_S& hd = s.hd.hd;
  if (sizeof(DATA_HD_S) + size_t{hd.mag_rec_cnt} * sizeof(KvIndexRecord) > old_size ||
      !kv_index_valid(s.hd, old_size, file_size)) {
    return -4;
  }
  for (uint32_t i = 0; i < hd.mag_rec_cnt; ++i) {
    s.hd.rec[i].start += KV_DATA_HD_SIZE - old_size;
    PR_DEBUG("mag_rec:%d start_pos modify, new data_hd_size:%u, old data_hd_size:%u", static_cast<int>(i),
             KV_DATA_HD_SIZE, old_size);
  }
  hd.version = 1;
  // The data goes to its new place before the header that points there.
  if (kv_write_at(s.file, KV_DATA_HD_SIZE, whole.data() + old_size, whole.size() - old_size) != 0 ||
      kv_sync(s.file) != 0) {
    PR_DEBUG("fwrite error.");
    return -9;
  }
  if (__write_data_hd(s) != 0) {
    PR_DEBUG("__write_data_hd error");
    return -8;
  }
  return 0;
}

int __upgrade_from_v1_to_v2(KvStore& s) {
  PR_DEBUG("curr db is V1 %d %d. Upgrade to V2", s.hd.hd.version, s.hd.hd.data_hd_size);
  if (__read_and_check_hd(s) != 0) return -9;
  s.hd.hd.version = KV_VERSION;
  if (s.hd.hd.mag_rec_cnt == 0) {
    PR_DEBUG("curr element cnt is 0. write header.");
    return __write_data_hd(s) == 0 ? 0 : -9;
  }
  std::bitset<KV_REC_MAX> noted;
  for (uint32_t i = 0; i < s.hd.hd.mag_rec_cnt; ++i) noted[i] = s.hd.rec[i].valid == 1;

  std::vector<uint8_t> plain;
  // Rewriting a value may add records: the count is read on every round.
  for (uint32_t i = 0; i < s.hd.hd.mag_rec_cnt; ++i) {
    const KvIndexRecord& r = s.hd.rec[i];
    if (r.valid != 1) {
      PR_DEBUG("Erase Invalid Area: %d %s", static_cast<int>(i), r.key);
      if (kv_fill_area(s.file, r.start, r.size, 0x58) != 0) return -9;
      continue;
    }
    PR_DEBUG("Upgrade key:%d %s", static_cast<int>(i), r.key);
    if (!noted[i]) {
      PR_DEBUG("Upgrade key:%d check is invaild", static_cast<int>(i));
      continue;
    }
    PR_DEBUG("Upgrade key:%d check is vaild", static_cast<int>(i));
    char key[sizeof r.key];
    std::memcpy(key, r.key, sizeof key);
    if (__read_kv_raw(s, key, false, 0, &plain) != 0) {
      PR_DEBUG("read kv %s fail!!", key);
      return -9;
    }
    if (__write_kv_with_encode(s, key, plain.data(), static_cast<uint32_t>(plain.size())) != 0) {
      PR_DEBUG("write kv %s fail!!", key);
      return -9;
    }
  }
  return 0;
}
