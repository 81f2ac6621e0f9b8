#pragma once
// Chained hash map from NUL-terminated text keys to value pointers. The map keeps the
// caller's key and value pointers and copies neither. Keys may repeat: the newest
// entry of a key is found first and a traversal visits the others.
#include <cstdint>

#include "zubo_adapter/uni_list.h"

struct HashNode {
  const char* key;
  void* value;
  HlistNode link;
};

struct HashMap {
  uint32_t count;
  uint32_t bucket_num;
  HlistHead* buckets;
};

using HashAllocFn = void* (*)(int size);
using HashFreeFn = void (*)(void* ptr);

// The bucket of a key in a map of bucket_num buckets.
uint32_t hashmap_bucket(const char* key, uint32_t bucket_num);

// Null for 0 buckets or when exactly one of the two functions is given; both given
// become the allocator of every map (Malloc and Free until then).
HashMap* hashmap_create(uint32_t bucket_num, HashAllocFn alloc_fn, HashFreeFn free_fn);
int hashmap_put(HashMap* map, const char* key, void* value);
HashNode* hashmap_find_node(HashMap* map, const char* key);
// 0 with the newest value of the key; -2 with a null value when there is none.
int hashmap_get(HashMap* map, const char* key, void** value);
// With *cursor null: the value slot of the key's newest node; then the next older
// node of the same key. 0 while one is found, -2 with a null cursor at the end.
int hashmap_data_traversal(HashMap* map, const char* key, void*** cursor);
// Removes the newest node of the key (with that value when value is not null); -2
// when none matches.
int hashmap_remove(HashMap* map, const char* key, void* value);
// Frees the map with its nodes; keys and values stay the caller's.
void hashmap_free(HashMap* map);
