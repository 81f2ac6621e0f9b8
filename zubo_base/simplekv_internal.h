#pragma once
// Shared between the store (simplekv.cpp) and its format upgrades (simplekv_upgrade.cpp).
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "zubo_base/kv_format.h"
#include "zubo_base/sys_timer.h"

struct KvStore {
  FILE* file = nullptr;  // data file, read and write
  std::string data_path, bak_path, key_path;  // board paths
  uint8_t key[KV_KEY_LEN] = {};
  KvHeaderRegion hd{};  // the in-memory index: the truth for every lookup
  int64_t last_backup = 0;  // seconds of uni_get_system_time
  SysTimerId backup_timer = 0;  // 0 until it is added
  std::mutex mutex;
};

// Low-level file access; each returns 0 or -1.
int kv_write_at(FILE* f, long offset, const void* data, size_t len);
int kv_read_at(FILE* f, long offset, void* data, size_t len);
int kv_sync(FILE* f);
// Fills [start, start + len) with byte; the caller syncs.
int kv_fill_area(FILE* f, uint32_t start, uint32_t len, uint8_t byte);

// Size of the file, or -1.
long kv_file_size(FILE* f);
// True when the index fits a data area that starts at data_start and ends at
// file_size: at most KV_REC_MAX records, each with a terminated key, inside the
// area, at least as large as its data, and no two overlapping. A file failing
// this is damaged.
bool kv_index_valid(const KvHeaderRegion& r, uint32_t data_start, long file_size);

void __create_data_hd(KvStore& s);
int __read_and_check_hd(KvStore& s);
int __write_data_hd(KvStore& s);
int __read_kv_raw(KvStore& s, const char* key, bool fuzzy, int skip, std::vector<uint8_t>* out);
int __write_kv_with_encode(KvStore& s, const char* key, const uint8_t* data, uint32_t len);

// Format upgrades, each ending with the new header written.
int __upgrade_from_v0_to_v1(KvStore& s, const DATA_HD_S& file_hd);
int __upgrade_from_v1_to_v2(KvStore& s);
