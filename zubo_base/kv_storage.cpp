/*
 * Runs every store call under one process-wide mutex and forwards it to the simplekv functions,
 * translating read results into the front end's codes. kvs_write first reads the current value
 * through kvs_read and returns 0 without writing when the bytes are equal, freeing the read buffer
 * either way. kvs_fuzz_read advances the caller's index after each match, so repeated calls walk
 * the matches.
 */
#include "zubo_base/kv_storage.h"

#include <cstring>
#include <mutex>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/simplekv.h"

namespace {

std::mutex g_kvs_mutex;  // taken before the store's own mutex

int map_read_result(int rc) {
  if (rc == 0) return 0;
  return rc == KV_KEY_ABSENT ? UNI_KVS_KEY_NOT_FOUND : UNI_COM_ERROR;
}

}  // namespace

int kvs_init(const char* path, const uint8_t* key, int key_len) {
  PR_INFO("Init Kvs With File:%s", path ? path : "null");
  std::lock_guard lock(g_kvs_mutex);
  return simplekv_init(path, key, key_len);
}

int kvs_read(const char* key, uint8_t** data, uint32_t* len) {
  std::lock_guard lock(g_kvs_mutex);
  return map_read_result(simplekv_read(key, data, len));
}

int kvs_fuzz_read(const char* prefix, int* index, uint8_t** data, uint32_t* len) {
  std::lock_guard lock(g_kvs_mutex);
  const int rc = map_read_result(simplekv_fuzz_read(prefix, index, data, len));
  if (rc == 0) ++*index;
  return rc;
}

int kvs_write(const char* key, const uint8_t* data, uint32_t len) {
  uint8_t* old = nullptr;
  uint32_t old_len = 0;
  if (kvs_read(key, &old, &old_len) == 0) {
    // Two empty values count as equal without calling memcmp, whose pointers may be null at length
    // 0.
    const bool same = old_len == len && (len == 0 || std::memcmp(old, data, len) == 0);
    Free(old);
    if (same) return 0;
  }
  std::lock_guard lock(g_kvs_mutex);
  return simplekv_write(key, data, len);
}

int kvs_free_data(uint8_t* data) {
  if (!data) return UNI_INVALID_PARM;
  Free(data);
  return 0;
}

int kvs_delete(const char* key) {
  std::lock_guard lock(g_kvs_mutex);
  return simplekv_delete(key);
}

int kvs_fuzz_delete(const char* prefix) {
  std::lock_guard lock(g_kvs_mutex);
  return simplekv_fuzz_delete(prefix);
}

int kvs_deinit() {
  std::lock_guard lock(g_kvs_mutex);
  return simplekv_deinit();
}
