#pragma once
// Encrypted key/value file store: one data file with a fixed index region, a backup
// copy refreshed at most once a minute, and the key file. One store per process,
// guarded by its own mutex. Values read are new Malloc buffers (release with Free).
#include <cstdint>

inline constexpr int KV_NO_SPACE = -100;  // all 512 index records hold live values
inline constexpr int KV_KEY_ABSENT = -3;  // read: no valid record with that key

int simplekv_init(const char* path, const uint8_t* key, int key_len);
int simplekv_deinit();
int simplekv_read(const char* key, uint8_t** data, uint32_t* len);
// The (*index + 1)-th valid record, in record order, whose key begins with prefix
// (letters compared without case); *index is left as it is.
int simplekv_fuzz_read(const char* prefix, int* index, uint8_t** data, uint32_t* len);
int simplekv_write(const char* key, const uint8_t* data, uint32_t len);
int simplekv_delete(const char* key);
int simplekv_fuzz_delete(const char* prefix);
void simplekv_show_status();

// Callback of the backup timer (system timer callback form: timer id, argument,
// which is the store): takes the backup that a change within a minute of the
// previous one deferred.
void simplekv_backup_timer_cb(uint16_t timer_id, void* arg);
