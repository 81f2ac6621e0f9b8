/*
 * Keeps an encrypted key/value store in one data file: a fixed header region holds a CRC-guarded
 * index of records, and each record points to a value area behind that region. simplekv_init gets
 * the store key, opens the data file, upgrades and checks it, falls back to the backup copy or to
 * a new empty database, then adds the backup timer and publishes the store in g_kv. Each public
 * call takes the store mutex and works on the in-memory index s.hd. Writes and deletes save a copy
 * of that index, refresh the backup, change the file, rewrite the header, and roll back from the
 * backup on failure. Values are AES-128-ECB encoded before __write_kv_raw and decoded after
 * __read_kv_raw.
 */
#include "zubo_base/simplekv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/board_root.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/simplekv_internal.h"
#include "zubo_base/sys_timer.h"
#include "zubo_base/uni_time.h"

namespace {

constexpr char kDataName[] = "zubo_user.db";
constexpr char kBakName[] = "zubo_user.db_bak";
constexpr char kKeyName[] = "zubo_enckey.db";
constexpr size_t kPathMax = 128;  // longest file name, with its NUL
// A change within 60 seconds of the last backup arms a one-shot timer of kBackupTimerMs instead of
// copying at once.
constexpr int64_t kBackupDelaySecs = 60;
constexpr uint32_t kBackupTimerMs = 120000;
constexpr int64_t kFirstBackupBias = 160;  // seconds before the clock's zero
constexpr size_t kCopyPiece = 1024;
constexpr int kReadRounds = 4;  // V0 -> V1 -> V2 -> check

// The single store of the process; it is set only after init fully succeeds and is cleared by
// deinit.
KvStore* g_kv = nullptr;

bool board_file_exists(const std::string& path) {
  struct stat st;
  return stat(plat_path(path).c_str(), &st) == 0;
}

// The 32-bit seconds are widened so that now - last_backup is computed in int64_t and cannot wrap,
// even after the first-backup bias.
int64_t now_secs() {
  uint32_t secs = 0;
  uni_get_system_time(&secs, nullptr);
  return secs;
}

// ---- Key file ----

int __update_enc_key(const KvStore& s, uint8_t key[KV_KEY_LEN]) {
  const int fd = plat_open_file(s.key_path.c_str(), O_RDONLY);
  if (fd < 0) {
    PR_DEBUG("file open failed [%s]", s.key_path.c_str());
    return -1;
  }
  uint8_t stored[KV_KEY_LEN];
  // A key file shorter than KV_KEY_LEN counts as unreadable (-2); an open failure is -1. On
  // success the stored bytes pass through kv_permute_key into key.
  const ssize_t n = read(fd, stored, sizeof stored);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof stored)) {
    PR_DEBUG("read db enc key fails");
    return -2;
  }
  kv_permute_key(stored, key);
  return 0;
}

int __keyfile_data_restore(const KvStore& s) {
  // O_TRUNC replaces any old key. The open mode applies only to a newly created file, so fchmod
  // sets 0600 on an existing one as well, and fsync makes the key durable before any value is
  // written with it.
  const int fd = plat_open_file(s.key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    PR_DEBUG("file open failed [%s]", s.key_path.c_str());
    return -1;
  }
  uint8_t stored[KV_KEY_LEN];
  kv_permute_key(s.key, stored);
  const ssize_t n = write(fd, stored, sizeof stored);
  const bool ok = n == static_cast<ssize_t>(sizeof stored) && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
  close(fd);
  if (!ok) {
    PR_DEBUG("write data fail, ret = %d, size = %u\n", static_cast<int>(n), static_cast<unsigned>(sizeof stored));
    return -2;
  }
  return 0;
}

// The store key. Returns false when the key file of an existing database cannot be
// read: its values are then lost and the store starts anew with a new key.
bool __get_enc_key(KvStore& s, bool db_present, const uint8_t* passed) {
  // kept turns false only when a database exists and its key file is present but cannot be read.
  bool kept = true;
  int rc = 0;
  if (db_present && board_file_exists(s.key_path)) {
    rc = __update_enc_key(s, s.key);
    if (rc == 0) {
      PR_DEBUG("get encrypt_key[%zu bytes]", KV_KEY_LEN);
      return true;
    }
    kept = false;
  }
  // Database present and no key file: the caller's key is used. No database, or an unreadable key
  // file: random bytes are used. In both cases the key file is then written.
  if (db_present && kept) {
    std::memcpy(s.key, passed, KV_KEY_LEN);  // written by a version without a key file
  } else {
    rc = uni_system_get_random_bytes(s.key, KV_KEY_LEN, 0);
  }
  // The key file is written only when a key was obtained. A failure here is only logged; the
  // return value reports only whether the old key was kept.
  if (rc == 0) rc = __keyfile_data_restore(s);
  if (rc != 0) PR_DEBUG("get enc key failed");
  PR_DEBUG("get encrypt_key[%zu bytes]", KV_KEY_LEN);
  return kept;
}

// ---- Data file ----

// Copies the whole of from over to, from offset 0, and cuts to at the copied length.
int copy_file(FILE* from, FILE* to) {
  uint8_t piece[kCopyPiece];
  // Both streams are rewound, so the copy is whole whatever their positions were before.
  if (std::fseek(from, 0, SEEK_SET) != 0 || std::fseek(to, 0, SEEK_SET) != 0) return -1;
  long total = 0;
  for (;;) {
    const size_t n = std::fread(piece, 1, sizeof piece, from);
    if (n == 0) break;
    if (std::fwrite(piece, 1, n, to) != n) {
      PR_DEBUG("fwrite failed [%d]", static_cast<int>(n));
      return -1;
    }
    total += static_cast<long>(n);
  }
  // fflush moves buffered bytes to the descriptor before ftruncate cuts the file at the copied
  // length. For example, copying 3000 bytes over a 5000-byte file leaves 3000 bytes.
  if (std::ferror(from) || std::fflush(to) != 0 || ftruncate(fileno(to), total) != 0) return -1;
  return kv_sync(to);
}

int __user_data_restore(KvStore& s) {
  // -3 when there is no backup to open, -4 when the copy fails.
  FILE* bak = plat_fopen(s.bak_path.c_str(), "rb");
  if (!bak) {
    PR_DEBUG("open back file fails %s", s.bak_path.c_str());
    return -3;
  }
  const int rc = copy_file(bak, s.file);
  std::fclose(bak);
  if (rc != 0) {
    PR_DEBUG("write failed[%d]", rc);
    return -4;
  }
  PR_DEBUG("restore bak to normal file success");
  return 0;
}

// Copies the data file to the backup, at most once a minute; a change sooner
// arms the backup timer instead.
int __user_data_backup(KvStore& s) {
  const int64_t now = now_secs();
  // For example, last 100 and now 130: 30 < 60, so the timer is armed and nothing is copied. At
  // now 170 the copy runs and the timer is stopped.
  if (now - s.last_backup < kBackupDelaySecs) {
    PR_DEBUG("curr:%u last:%u <= delay. start backup timer", static_cast<uint32_t>(now),
             static_cast<uint32_t>(s.last_backup));
    sys_start_timer(s.backup_timer, kBackupTimerMs, TIMER_ONCE);
    return 0;
  }
  PR_DEBUG("curr:%u last:%u >= delay.start backup && stop backup timer", static_cast<uint32_t>(now),
           static_cast<uint32_t>(s.last_backup));
  sys_stop_timer(s.backup_timer);
  // Pending writes through s.file reach the file before it is read for the copy.
  if (std::fflush(s.file) != 0) return -1;
  FILE* bak = plat_fopen(s.bak_path.c_str(), "wb+");
  if (!bak) {
    PR_DEBUG("open back file fails %s", s.bak_path.c_str());
    return -3;
  }
  const int rc = copy_file(s.file, bak);
  std::fclose(bak);
  if (rc != 0) return -1;
  PR_DEBUG("backup normal file to bak success");
  // last_backup moves only after a full copy, so a failed copy is tried again at the next change.
  s.last_backup = now;
  return 0;
}

// Checks run in order: magic and header size, record count within mag_rec_max and mag_rec_max
// within KV_REC_MAX, header CRC, then the index layout against the file size.
bool __check_hd_valid(const KvHeaderRegion& r, long file_size) {
  const DATA_HD_S& hd = r.hd;
  if (hd.magic != KV_MAGIC || hd.data_hd_size != KV_DATA_HD_SIZE) {
    PR_DEBUG("magic check fail 0x%X 0x%X", hd.magic, KV_MAGIC);
    return false;
  }
  if (hd.mag_rec_max < hd.mag_rec_cnt || hd.mag_rec_max > KV_REC_MAX) {
    PR_DEBUG("max cnt invalid %d mag_rec_size:%d", hd.mag_rec_max, hd.mag_rec_cnt);
    return false;
  }
  const uint32_t crc = kv_header_crc(r);
  if (crc != hd.crc32) {
    PR_DEBUG("crc %u %u not equal", crc, hd.crc32);
    PR_DEBUG("crc32 check fails");
    return false;
  }
  return kv_index_valid(r, KV_DATA_HD_SIZE, file_size);
}

int __check_data_crc32(KvStore& s) {
  std::vector<uint8_t> data;
  // Only valid records are checked; the areas of deleted records may hold zeros or old bytes.
  for (uint32_t i = 0; i < s.hd.hd.mag_rec_cnt; ++i) {
    const KvIndexRecord& r = s.hd.rec[i];
    if (r.valid != 1) {
      PR_DEBUG("key [%s] is invalid, dont crc check", r.key);
      continue;
    }
    data.resize(r.datalen);
    if (kv_read_at(s.file, r.start, data.data(), r.datalen) != 0) {
      PR_DEBUG("read data fails %d %d", i, r.datalen);
      return -1;
    }
    const uint32_t crc = crc32_checksum(data.data(), r.datalen);
    if (crc != r.crc32) {
      PR_DEBUG("key[%s] data crc32 check fails %u %u", r.key, crc, r.crc32);
      return -2;
    }
  }
  return 0;
}

// Reads the data file, upgrading older formats on the way.
int __rd_hd_and_check(KvStore& s) {
  PR_DEBUG("read from normal file");
  // Each round reads the header from the file again, because an upgrade rewrites it. A v0 file
  // goes v0→v1, then v1→v2, then the check; if the loop runs out, the result is -5.
  for (int round = 0; round < kReadRounds; ++round) {
    DATA_HD_S file_hd;
    if (kv_read_at(s.file, 0, &file_hd, sizeof file_hd) != 0) {
      PR_DEBUG("fread error %d", static_cast<int>(sizeof file_hd));
      return -4;
    }
    // A version newer than KV_VERSION is refused rather than read.
    if (file_hd.version > KV_VERSION) {
      PR_DEBUG("undefined version %x", file_hd.version);
      return -5;
    }
    if (file_hd.version == 0) {
      if (file_hd.data_hd_size != KV_V0_HD_SIZE || file_hd.magic != KV_MAGIC) {
        PR_DEBUG("version 0 without the old header: hd size %u magic 0x%X", file_hd.data_hd_size, file_hd.magic);
        return -5;
      }
      const int rc = __upgrade_from_v0_to_v1(s, file_hd);
      if (rc != 0) return rc;
      continue;
    }
    if (file_hd.version == 1) {
      const int rc = __upgrade_from_v1_to_v2(s);
      if (rc != 0) {
        PR_DEBUG("__upgrade_from_V1_to_V2 error %d", rc);
        return -9;
      }
      continue;
    }
    PR_DEBUG("curr db is V2. No need to upgrade");
    // Only a current-version header reaches the full index check and the per-value CRC check. -10
    // and -11 lead init to restore from the backup.
    if (__read_and_check_hd(s) != 0) return -10;
    if (__check_data_crc32(s) != 0) {
      PR_DEBUG(" check db data crc failed need restore bak_db");
      return -11;
    }
    PR_DEBUG("read from normal file success");
    return 0;
  }
  return -5;
}

// A new, empty database in a data file cut to nothing.
int init_new_database(KvStore& s) {
  PR_DEBUG("init NEW normal file");
  __create_data_hd(s);
  // The stream is flushed before ftruncate, so buffered bytes cannot land past the cut. Then the
  // empty header set by __create_data_hd is written at offset 0.
  if (std::fflush(s.file) != 0 || ftruncate(fileno(s.file), 0) != 0) return -5;
  return __write_data_hd(s) == 0 ? 0 : -5;
}

// Rolls back a failed change: the data file from the backup, then the index from
// the restored file so both agree; the saved index when that is not possible.
void roll_back(KvStore& s, const KvHeaderRegion& saved) {
  // The data file is copied back from the backup and its index reread. If either step fails,
  // memory keeps the index saved before the change.
  if (__user_data_restore(s) == 0 && __read_and_check_hd(s) == 0) return;
  s.hd = saved;
}

// Exact mode returns the first valid record equal to key. Fuzzy mode compares the first
// strlen(key) characters without case and passes over skip matches: with skip 1 and matches at
// records 2, 5 and 9, it returns 5. The result is -1 when nothing matches.
int find_record(const KvHeaderRegion& r, const char* key, bool fuzzy, int skip) {
  const size_t len = std::strlen(key);
  for (uint32_t i = 0; i < r.hd.mag_rec_cnt; ++i) {
    const KvIndexRecord& rec = r.rec[i];
    if (rec.valid != 1) continue;
    if (!fuzzy) {
      if (std::strcmp(rec.key, key) == 0) return static_cast<int>(i);
      continue;
    }
    if (uni_strncasecmp(rec.key, key, static_cast<int>(len)) == 0) {
      PR_DEBUG("Fuzzy Find %s %s %d and skipIdx:%d", rec.key, key, static_cast<int>(i), skip);
      if (skip-- == 0) return static_cast<int>(i);
    }
  }
  return -1;
}

// Writes len bytes at the record's start and zeros over the rest of its area.
// Data moving to another area is synced before the header points there; an
// overwrite in place gains nothing from that (the old CRC no longer matches
// either way) and is synced with the header.
int write_area(KvStore& s, const KvIndexRecord& r, const uint8_t* data, uint32_t len, bool moved) {
  // Callers pick an area with size >= len. The zero fill clears the tail of a longer old value:
  // with size 64 and len 48, bytes 48 to 63 become zero.
  if (kv_write_at(s.file, r.start, data, len) != 0) {
    PR_DEBUG("write data fail, ret = %d, size = %u\n", -1, len);
    return -1;
  }
  if (kv_fill_area(s.file, r.start + len, r.size - len, 0) != 0) return -1;
  return moved ? kv_sync(s.file) : 0;
}

void show_status_locked(const KvStore& s) {
  const DATA_HD_S& hd = s.hd.hd;
  PR_DEBUG("file path:%s", s.data_path.c_str());
  PR_DEBUG("bak file path:%s", s.bak_path.c_str());
  PR_DEBUG("crc32:%d", static_cast<int>(hd.crc32));
  PR_DEBUG("version:%d", hd.version);
  PR_DEBUG("wr_count:%d", hd.wr_count);
  PR_DEBUG("data_hd_size:%d", hd.data_hd_size);
  PR_DEBUG("magic:0x%X", hd.magic);
  PR_DEBUG("mag_rec_max:%d", hd.mag_rec_max);
  PR_DEBUG("mag_rec_cnt:%d", hd.mag_rec_cnt);
  PR_DEBUG("index\t\t valid\t\t key\t\t size\t\t start\t\t datalen\t\t crc32");
  for (uint32_t i = 0; i < hd.mag_rec_cnt; ++i) {
    const KvIndexRecord& r = s.hd.rec[i];
    PR_DEBUG("%d\t\t %d\t\t %s\t\t %u\t\t 0x%X\t\t %d\t\t %d", static_cast<int>(i), r.valid, r.key, r.size, r.start,
             r.datalen, static_cast<int>(r.crc32));
  }
}

// Where a new record's area goes: behind the highest end of all areas, never
// inside the header region.
uint64_t new_area_start(const KvHeaderRegion& r) {
  // Areas of deleted records count too, so a new area never overlaps one that may be reused later.
  // With an empty index, the first area starts at KV_DATA_HD_SIZE.
  uint64_t start = KV_DATA_HD_SIZE;
  for (uint32_t i = 0; i < r.hd.mag_rec_cnt; ++i) {
    start = std::max<uint64_t>(start, uint64_t{r.rec[i].start} + r.rec[i].size);
  }
  return start;
}

int __write_kv_raw(KvStore& s, const char* key, const uint8_t* data, uint32_t len) {
  DATA_HD_S& hd = s.hd.hd;
  KvIndexRecord* rec = s.hd.rec;
  const int same = find_record(s.hd, key, false, 0);
  int target = -1;
  int stale = -1;
  bool fresh = false;
  // Choice of target: the same key's record when its area fits; otherwise the first deleted record
  // whose area fits; otherwise a new record appended. The old record of a key that outgrew its
  // area becomes stale.
  if (same >= 0 && rec[same].size >= len) {
    PR_DEBUG("%d key same AND size old %d >= new %d", same, rec[same].size, len);
    target = same;
  } else {
    if (same >= 0) {
      PR_DEBUG("%d key same BUT size old %d < new %d need find new hd", same, rec[same].size, len);
      stale = same;
    }
    for (uint32_t i = 0; i < hd.mag_rec_cnt && target < 0; ++i) {
      if (rec[i].valid != 1 && rec[i].size >= len) {
        PR_DEBUG("%d valid is false AND size old %d >= new %d", i, rec[i].size, len);
        target = static_cast<int>(i);
      }
    }
    if (target < 0) {
      const uint64_t end = new_area_start(s.hd) + kv_reserved_size(len);
      // The end is checked against UINT32_MAX because a record's start and size are stored in 32
      // bits.
      if (hd.mag_rec_cnt >= hd.mag_rec_max || end > UINT32_MAX) {
        PR_DEBUG("No Available Space %d %d!!", hd.mag_rec_cnt, hd.mag_rec_max);
        show_status_locked(s);
        return KV_NO_SPACE;
      }
      target = static_cast<int>(hd.mag_rec_cnt);
      fresh = true;
    }
  }

  // The index is copied before any change, so roll_back can restore it. The copy goes on the heap
  // because KvHeaderRegion holds the whole index region.
  std::unique_ptr<KvHeaderRegion> saved(new (std::nothrow) KvHeaderRegion(s.hd));
  if (!saved) {
    PR_DEBUG("malloc fails %d", static_cast<int>(sizeof(KvHeaderRegion)));
    return -3;
  }
  KvIndexRecord& r = rec[target];
  if (fresh) {
    r = KvIndexRecord{};
    r.start = static_cast<uint32_t>(new_area_start(s.hd));
    r.size = kv_reserved_size(len);
    PR_DEBUG("new space %d startpos:%u size:%u", target, r.start, r.size);
    ++hd.mag_rec_cnt;
  } else {
    PR_DEBUG("find %d available space", target);
  }
  // The backup is refreshed, or deferred to the timer, before any byte of the data file changes.
  __user_data_backup(s);
  // The stale record is marked deleted only in memory. The header written below stores this
  // together with the new record, so the file never shows two valid records for the key.
  if (stale >= 0) rec[stale].valid = 0;

  // moved is true when the value goes to an area other than the key's own record; such data must
  // be synced before the header points to it.
  int rc = write_area(s, r, data, len, target != same);
  if (rc != 0) {
    PR_DEBUG("write data fails %d", rc);
  } else {
    r.valid = 1;
    std::memset(r.key, 0, sizeof r.key);
    std::memcpy(r.key, key, std::strlen(key));
    // datalen is 16 bits; __write_kv_with_encode keeps len at most UINT16_MAX.
    r.datalen = static_cast<uint16_t>(len);
    r.reserved = 0;
    r.crc32 = crc32_checksum(data, static_cast<uint16_t>(len));
    rc = __write_data_hd(s);
    if (rc != 0) PR_DEBUG("write header fails %d", rc);
  }
  if (rc != 0) {
    PR_DEBUG("fwrite fails %d  retore from bak file", rc);
    roll_back(s, *saved);
    PR_DEBUG("write kv %s fail!!", key);
    return -7;
  }
  // The stale area is zeroed only after the new header is on disk. Its start and size stay in the
  // index, so the area can be reused.
  if (stale >= 0 && kv_fill_area(s.file, rec[stale].start, rec[stale].size, 0) == 0) kv_sync(s.file);
  PR_DEBUG("write success");
  return 0;
}

int __read_kv_with_decode(KvStore& s, const char* key, bool fuzzy, int skip, uint8_t** data, uint32_t* len) {
  std::vector<uint8_t> stored;
  int rc = __read_kv_raw(s, key, fuzzy, skip, &stored);
  if (rc != 0) {
    PR_DEBUG("__read_kv_raw fail. %d", rc);
    return rc;
  }
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  rc = aes128_ecb_decode(stored.data(), static_cast<uint32_t>(stored.size()), &plain, &plain_len, s.key);
  // A decode failure and a bad padding both end in -7, and the decoded buffer is freed in either
  // case.
  const int unpadded = rc == 0 ? aes128_unpad_len(plain, static_cast<int>(plain_len)) : -1;
  if (unpadded < 0) {
    PR_DEBUG("aes128_ecb_decode fail. %d", rc);
    if (plain) Free(plain);
    return -7;
  }
  // The added NUL lets a string value be used as it is; *len does not count it.
  plain[unpadded] = '\0';
  *data = plain;
  *len = static_cast<uint32_t>(unpadded);
  return 0;
}

int __delete_kv(KvStore& s, const char* key, bool fuzzy) {
  // A key longer than KV_KEY_MAX cannot be stored, so it is refused before the search.
  if (std::strlen(key) > KV_KEY_MAX) return -2;
  PR_DEBUG("delete key:%s isFuzzy:%d", key, fuzzy);
  // Matches are collected first, so the header is written only once, whatever the number of
  // records deleted.
  std::bitset<KV_REC_MAX> marked;
  const size_t len = std::strlen(key);
  for (uint32_t i = 0; i < s.hd.hd.mag_rec_cnt; ++i) {
    const KvIndexRecord& r = s.hd.rec[i];
    if (r.valid != 1) continue;
    // An exact delete stops at the first match; a fuzzy delete marks every valid record whose key
    // begins with the prefix.
    if (!fuzzy && std::strcmp(r.key, key) == 0) {
      PR_DEBUG("delete key find %d", static_cast<int>(i));
      marked.set(i);
      break;
    }
    if (fuzzy && uni_strncasecmp(r.key, key, static_cast<int>(len)) == 0) {
      PR_DEBUG("fuzzy del find %d %s And set Arr[%d]=0x%X", static_cast<int>(i), r.key, static_cast<int>(i / 8),
               1u << (i % 8));
      marked.set(i);
    }
  }
  if (marked.none()) {
    PR_DEBUG("key:%s not find", key);
    return 0;
  }
  std::unique_ptr<KvHeaderRegion> saved(new (std::nothrow) KvHeaderRegion(s.hd));
  if (!saved) {
    PR_DEBUG("malloc fails %d", static_cast<int>(sizeof(KvHeaderRegion)));
    return -2;
  }
  // The backup is refreshed, or deferred, before the header changes.
  __user_data_backup(s);
  for (uint32_t i = 0; i < s.hd.hd.mag_rec_cnt; ++i) {
    if (!marked[i]) continue;
    s.hd.rec[i].valid = 0;
    PR_DEBUG("Delete key:%d %s", static_cast<int>(i), s.hd.rec[i].key);
  }
  const int rc = __write_data_hd(s);
  if (rc != 0) {
    PR_DEBUG("write header fails");
    PR_DEBUG("Delete FAIL");
    roll_back(s, *saved);
    return rc;
  }
  // Areas are zeroed only after the header no longer points to them. Their start and size stay in
  // the index, so __write_kv_raw can reuse them.
  for (uint32_t i = 0; i < s.hd.hd.mag_rec_cnt; ++i) {
    if (marked[i]) kv_fill_area(s.file, s.hd.rec[i].start, s.hd.rec[i].size, 0);
  }
  kv_sync(s.file);
  PR_DEBUG("Delete success");
  return 0;
}

void release_store(KvStore* s) {
  // Also used as the unique_ptr deleter when init fails, where backup_timer may still be 0 and
  // file may still be null.
  if (s->backup_timer != 0) {
    sys_delete_timer(s->backup_timer);
    sys_wait_timer_callback(s->backup_timer);  // a running backup still uses the store
  }
  if (s->file) std::fclose(s->file);
  delete s;
}

}  // namespace

// ---- Shared with the upgrades ----

int kv_write_at(FILE* f, long offset, const void* data, size_t len) {
  if (std::fseek(f, offset, SEEK_SET) != 0) return -1;
  // The result is 0 only when all len bytes are written; a short write counts as failure.
  return std::fwrite(data, 1, len, f) == len ? 0 : -1;
}

int kv_read_at(FILE* f, long offset, void* data, size_t len) {
  if (std::fseek(f, offset, SEEK_SET) != 0) return -1;
  return std::fread(data, 1, len, f) == len ? 0 : -1;
}

// fflush moves the FILE buffer to the descriptor, and fsync then moves it to storage; both steps
// are needed for durability.
int kv_sync(FILE* f) { return std::fflush(f) == 0 && fsync(fileno(f)) == 0 ? 0 : -1; }

int kv_fill_area(FILE* f, uint32_t start, uint32_t len, uint8_t byte) {
  uint8_t piece[kCopyPiece];
  std::memset(piece, byte, sizeof piece);
  if (std::fseek(f, start, SEEK_SET) != 0) return -1;
  // The area is written in pieces of kCopyPiece bytes: a len of 2500 writes 1024, 1024, then 452.
  for (uint32_t done = 0; done < len;) {
    const size_t n = std::min<size_t>(sizeof piece, len - done);
    if (std::fwrite(piece, 1, n, f) != n) {
      PR_DEBUG("fwrite failed ret[%u] len[%u]", done, len);
      return -1;
    }
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

void __create_data_hd(KvStore& s) {
  // The whole region is zeroed, so the record count is 0 and no record is valid.
  std::memset(&s.hd, 0, sizeof s.hd);
  s.hd.hd.version = KV_VERSION;
  s.hd.hd.data_hd_size = KV_DATA_HD_SIZE;
  s.hd.hd.magic = KV_MAGIC;
  s.hd.hd.mag_rec_max = KV_REC_MAX;
  PR_DEBUG("size in: %d and final: %d And mag_rec_max: %d", 0, KV_DATA_HD_SIZE, KV_REC_MAX);
  PR_DEBUG("create data hd success");
}

// The file position is left at the end; every caller seeks again before its next access.
long kv_file_size(FILE* f) { return std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1; }

bool kv_index_valid(const KvHeaderRegion& r, uint32_t data_start, long file_size) {
  const uint32_t cnt = r.hd.mag_rec_cnt;
  if (cnt > KV_REC_MAX) {
    PR_DEBUG("record count %u invalid", cnt);
    return false;
  }
  std::vector<std::pair<uint64_t, uint64_t>> areas;
  areas.reserve(cnt);
  for (uint32_t i = 0; i < cnt; ++i) {
    const KvIndexRecord& rec = r.rec[i];
    // The key must end inside its array, so strcmp and the log calls on it stay in bounds.
    if (!std::memchr(rec.key, '\0', sizeof rec.key)) {
      PR_DEBUG("record %u key unterminated", i);
      return false;
    }
    const uint64_t end = uint64_t{rec.start} + rec.size;
    if (rec.start < data_start || file_size < 0 || end > static_cast<uint64_t>(file_size) || end > UINT32_MAX ||
        rec.size < rec.datalen) {
      PR_DEBUG("record %u outside the data area: start %u size %u datalen %u", i, rec.start, rec.size, rec.datalen);
      return false;
    }
    areas.emplace_back(rec.start, end);
  }
  // After sorting by start, each start is compared with the previous end. [100,164) and [150,200)
  // overlap because 150 < 164; [100,164) and [164,200) pass.
  std::sort(areas.begin(), areas.end());
  for (size_t i = 1; i < areas.size(); ++i) {
    if (areas[i].first < areas[i - 1].second) {
      PR_DEBUG("record areas overlap at 0x%X", static_cast<uint32_t>(areas[i].first));
      return false;
    }
  }
  return true;
}

int __read_and_check_hd(KvStore& s) {
  // The header is read straight into s.hd, so a failed check leaves that index in memory; callers
  // then restore it or start a new database.
  if (kv_read_at(s.file, 0, &s.hd, KV_DATA_HD_SIZE) != 0) {
    PR_DEBUG("fread error %d %d", -1, KV_DATA_HD_SIZE);
    return -2;
  }
  if (!__check_hd_valid(s.hd, kv_file_size(s.file))) {
    PR_DEBUG("__check_hd_valid error");
    return -3;
  }
  PR_DEBUG("head check success");
  PR_DEBUG("read and check head success");
  return 0;
}

int __write_data_hd(KvStore& s) {
  // wr_count is raised before the CRC is computed, so the CRC covers it.
  ++s.hd.hd.wr_count;
  s.hd.hd.crc32 = kv_header_crc(s.hd);
  PR_DEBUG("update crc %u", s.hd.hd.crc32);
  if (kv_write_at(s.file, 0, &s.hd, KV_DATA_HD_SIZE) != 0 || kv_sync(s.file) != 0) {
    PR_DEBUG("write head fails %d len[%u]", -1, KV_DATA_HD_SIZE);
    return -2;
  }
  PR_DEBUG("write head to normal file success");
  return 0;
}

int __read_kv_raw(KvStore& s, const char* key, bool fuzzy, int skip, std::vector<uint8_t>* out) {
  // A null key or one longer than KV_KEY_MAX is refused with -2.
  if (!key || std::strlen(key) > KV_KEY_MAX) return -2;
  PR_DEBUG("read key:%s isFuzzy:%d skipCnt:%d", key, fuzzy, skip);
  const int i = find_record(s.hd, key, fuzzy, skip);
  if (i < 0) {
    PR_DEBUG("no key find");
    return KV_KEY_ABSENT;
  }
  const KvIndexRecord& r = s.hd.rec[i];
  PR_DEBUG("find key:%d %s", i, r.key);
  // These are the stored, still encoded bytes; their CRC is checked against the index before any
  // decoding.
  out->resize(r.datalen);
  if (kv_read_at(s.file, r.start, out->data(), r.datalen) != 0) {
    PR_DEBUG("read data fails %d %d", i, r.datalen);
    return -5;
  }
  const uint32_t crc = crc32_checksum(out->data(), r.datalen);
  if (crc != r.crc32) {
    PR_DEBUG("data crc32 check fails %u %u", crc, r.crc32);
    return -6;
  }
  PR_DEBUG("key:%s find value.Len:%d", key, r.datalen);
  return 0;
}

int __write_kv_with_encode(KvStore& s, const char* key, const uint8_t* data, uint32_t len) {
  uint8_t* enc = nullptr;
  uint32_t enc_len = 0;
  const int rc = aes128_ecb_encode(data, len, &enc, &enc_len, s.key);
  if (rc != 0) {
    PR_DEBUG("aes128_ecb_encode fail:%d", rc);
    return rc;
  }
  // The encoded buffer is owned here and freed on every return path.
  std::unique_ptr<uint8_t, decltype(&Free)> owned(enc, Free);
  if (enc_len == 0 || enc_len > UINT16_MAX) return -1;  // datalen is 16 bits
  if (std::strlen(key) > KV_KEY_MAX) return -2;
  PR_DEBUG("write key:%s And Value Len:%d", key, enc_len);
  return __write_kv_raw(s, key, enc, enc_len);
}

// ---- Public operations ----

int simplekv_init(const char* path, const uint8_t* key, int key_len) {
  // A second init returns 0 without checking its arguments, and the first store stays.
  if (g_kv) {
    PR_DEBUG("has inited");
    return 0;
  }
  if (!key || key_len != static_cast<int>(KV_KEY_LEN)) {
    PR_DEBUG("encrypt_key_len:%d or key is invalid.", key_len);
    return -8;
  }
  // kBakName is the longest of the three names, so this check bounds all three paths. For example,
  // a 100-character path plus 17 bytes gives 117, which is ≤ 128.
  if (!path || std::strlen(path) + sizeof kBakName > kPathMax) {
    PR_DEBUG("path %s invalid", path ? path : "null");
    return -1;
  }
  std::unique_ptr<KvStore, decltype(&release_store)> s(new (std::nothrow) KvStore, release_store);
  if (!s) {
    PR_DEBUG("malloc fail");
    return -2;
  }
  // The names are appended exactly as given, with no separator added between path and name.
  s->data_path = std::string(path) + kDataName;
  s->bak_path = std::string(path) + kBakName;
  s->key_path = std::string(path) + kKeyName;

  const bool data_exists = board_file_exists(s->data_path);
  const bool bak_exists = board_file_exists(s->bak_path);
  // A backup alone also counts as an existing database, so its key is kept.
  const bool key_kept = __get_enc_key(*s, data_exists || bak_exists, key);

  // "rb+" keeps the existing contents; "wb+" creates the file or empties it.
  s->file = plat_fopen(s->data_path.c_str(), data_exists ? "rb+" : "wb+");
  if (!s->file) {
    PR_DEBUG("open file fails");
    return -3;
  }
  if (!data_exists && !bak_exists) PR_DEBUG("both file not exist %s", s->data_path.c_str());
  if (data_exists && !bak_exists) PR_DEBUG("normal file exist. bak file not exist");
  if (!data_exists && bak_exists) PR_DEBUG("bak file eixst BUT normal file not exist");
  if (data_exists && bak_exists) PR_DEBUG("both file exist");
  __create_data_hd(*s);

  // A lost key makes the old values unreadable, so a new database is started even over existing
  // files.
  bool fresh = !key_kept || (!data_exists && !bak_exists);
  if (!fresh) {
    bool restored = false;
    // A missing data file is first filled from the backup; restored then keeps a failed check from
    // restoring a second time.
    if (!data_exists) {
      fresh = __user_data_restore(*s) != 0;
      restored = true;
    }
    // At most two reads happen: the data file, then the backup's copy after one restore. A second
    // failure starts a new database.
    while (!fresh) {
      const int rc = __rd_hd_and_check(*s);
      if (rc == 0) break;
      PR_DEBUG("__rd_hd_and_check error:%d", rc);
      if (restored) {
        fresh = true;
        break;
      }
      PR_DEBUG("restore from bak file");
      restored = true;
      const int restore_rc = __user_data_restore(*s);
      if (restore_rc != 0) {
        PR_DEBUG("__user_data_restore error:%d", restore_rc);
        fresh = true;
      } else {
        PR_DEBUG("restore file success");
      }
    }
  }
  // A new database truncates the data file before writing the empty header.
  if (fresh && init_new_database(*s) != 0) {
    PR_DEBUG("__write_data_hd error:%d", -5);
    return -5;
  }
  // Because the bias of 160 is at least 60, the first change after init backs up at once.
  s->last_backup = now_secs() - kFirstBackupBias;
  system_timer_init();  // a failure here leaves the timer below unavailable
  // The timer callback gets the raw store pointer; release_store waits for the callback before the
  // store is deleted.
  const int timer_rc = sys_add_timer(simplekv_backup_timer_cb, s.get(), &s->backup_timer);
  if (timer_rc != 0) {
    PR_DEBUG("sys_add_timer error:%d", timer_rc);
    return -6;
  }
  PR_DEBUG("init from normal file success.");
  // The store is published only after every step has succeeded; each earlier return frees it
  // through release_store.
  g_kv = s.release();
  return 0;
}

int simplekv_deinit() {
  if (!g_kv) {
    PR_DEBUG("not inited");
    return 0;
  }
  // release_store deletes the timer and waits for a running callback before it closes the file and
  // frees the store.
  release_store(g_kv);
  g_kv = nullptr;
  return 0;
}

int simplekv_read(const char* key, uint8_t** data, uint32_t* len) {
  if (!key || !data || !len) return -1;
  if (!g_kv) {
    PR_DEBUG("not inited");
    return -2;
  }
  std::lock_guard lock(g_kv->mutex);
  const int rc = __read_kv_with_decode(*g_kv, key, false, 0, data, len);
  if (rc != 0) PR_DEBUG("__read_kv_with_decode fail. %d", rc);
  return rc;
}

int simplekv_fuzz_read(const char* prefix, int* index, uint8_t** data, uint32_t* len) {
  // A negative index is refused; 0 selects the first match.
  if (!prefix || !index || !data || !len || *index < 0) return -1;
  if (!g_kv) {
    PR_DEBUG("not inited");
    return -2;
  }
  std::lock_guard lock(g_kv->mutex);
  return __read_kv_with_decode(*g_kv, prefix, true, *index, data, len);
}

int simplekv_write(const char* key, const uint8_t* data, uint32_t len) {
  if (!key || !data) return -1;
  // Keys of 1000 or more characters are refused here; shorter keys are still checked against
  // KV_KEY_MAX later.
  if (std::strlen(key) >= 1000) return -2;
  if (!g_kv) {
    PR_DEBUG("not inited");
    return -3;
  }
  std::lock_guard lock(g_kv->mutex);
  return __write_kv_with_encode(*g_kv, key, data, len);
}

int simplekv_delete(const char* key) {
  if (!key) return -1;
  if (!g_kv) {
    PR_DEBUG("not inited");
    return -2;
  }
  std::lock_guard lock(g_kv->mutex);
  return __delete_kv(*g_kv, key, false);
}

int simplekv_fuzz_delete(const char* prefix) {
  if (!prefix) return -1;
  if (!g_kv) {
    PR_DEBUG("not inited");
    return -2;
  }
  std::lock_guard lock(g_kv->mutex);
  return __delete_kv(*g_kv, prefix, true);
}

void simplekv_show_status() {
  if (!g_kv) {
    PR_DEBUG("not inited");
    return;
  }
  std::lock_guard lock(g_kv->mutex);
  show_status_locked(*g_kv);
}

void simplekv_backup_timer_cb(uint16_t /*timer_id*/, void* arg) {
  PR_DEBUG("backup timer called. backup file -->>");
  KvStore& s = *static_cast<KvStore*>(arg);
  // The callback takes the same mutex as the public calls, so a deferred backup never copies the
  // file in the middle of a change.
  std::lock_guard lock(s.mutex);
  __user_data_backup(s);
  PR_DEBUG("backup timer called. backup file <<--");
}
