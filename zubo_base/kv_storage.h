#pragma once
// Key/value front end over the store: its own mutex (taken before the store's),
// skips writes that change nothing, and maps read results for the settings database.
#include <cstdint>

int kvs_init(const char* path, const uint8_t* key, int key_len);
// 0, UNI_KVS_KEY_NOT_FOUND (-901) when the key is absent, -1 for any other failure.
int kvs_read(const char* key, uint8_t** data, uint32_t* len);
// On success *index is incremented: start at 0 and repeat until -901 to visit
// every match once.
int kvs_fuzz_read(const char* prefix, int* index, uint8_t** data, uint32_t* len);
int kvs_write(const char* key, const uint8_t* data, uint32_t len);
int kvs_free_data(uint8_t* data);
int kvs_delete(const char* key);
int kvs_fuzz_delete(const char* prefix);
int kvs_deinit();
