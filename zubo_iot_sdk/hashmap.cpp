// Chained hash map with text keys.
#include "zubo_iot_sdk/hashmap.h"

#include <cstddef>
#include <cstring>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_error.h"
#include "zubo_base/crc32.h"

namespace {

// Adapts Malloc to the HashAllocFn signature.
void* default_alloc(int size) { return Malloc(size); }

// Shared by every map: a hashmap_create given a pair replaces them for all maps, including the
// freeing of maps created earlier.
HashAllocFn g_alloc = default_alloc;
HashFreeFn g_free = Free;

HashNode* node_of(HlistNode* link) {
  // Recovers the HashNode from its embedded link by subtracting the member offset.
  return reinterpret_cast<HashNode*>(reinterpret_cast<char*>(link) - offsetof(HashNode, link));
}

HashNode* node_of_value_slot(void** slot) {
  // Same recovery from the address of the value member, which is the cursor that
  // hashmap_data_traversal returns.
  return reinterpret_cast<HashNode*>(reinterpret_cast<char*>(slot) - offsetof(HashNode, value));
}

bool same_key(const char* a, size_t a_len, const char* b) {
  // Compares lengths first, so "ab" never matches "abc" even though their first two bytes agree.
  return strlen(b) == a_len && memcmp(a, b, a_len) == 0;
}

// The first node from `from` on (in chain order) with the key.
HashNode* find_from(HlistNode* from, const char* key) {
  const size_t len = strlen(key);
  for (HlistNode* n = from; n != nullptr; n = n->next) {
    HashNode* node = node_of(n);
    if (same_key(key, len, node->key)) return node;
  }
  return nullptr;
}

HlistHead* bucket_of(HashMap* map, const char* key) { return &map->buckets[hashmap_bucket(key, map->bucket_num)]; }

}  // namespace

uint32_t hashmap_bucket(const char* key, uint32_t bucket_num) {
  // CRC-32 of the key without the usual start and end inversions, then a mix.
  uint32_t x = 0;
  // crc32_update takes a 16-bit length, so long keys are fed in chunks. Example: a 70000-character
  // key is fed as 65535 bytes, then 4465.
  for (const char* p = key; *p != '\0';) {
    const size_t left = strlen(p);
    const uint16_t n = left > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(left);
    x = crc32_update(x, reinterpret_cast<const uint8_t*>(p), n);
    p += n;
  }
  x += x << 12;
  x ^= x >> 22;
  x += x << 4;
  x ^= x >> 9;
  x += x << 10;
  x ^= x >> 2;
  x += x << 7;
  x ^= x >> 12;
  x >>= 3;
  const uint32_t h = x * 2654435761u;
  // bucket_num must be non-zero; hashmap_create refuses 0.
  return h % bucket_num;
}

HashMap* hashmap_create(uint32_t bucket_num, HashAllocFn alloc_fn, HashFreeFn free_fn) {
  // The allocator and free functions must be given both or neither; with neither, the current pair
  // is kept.
  if (bucket_num == 0 || (alloc_fn == nullptr) != (free_fn == nullptr)) return nullptr;
  if (alloc_fn != nullptr) {
    g_alloc = alloc_fn;
    g_free = free_fn;
  }
  auto* map = static_cast<HashMap*>(g_alloc(sizeof(HashMap)));
  if (map == nullptr) return nullptr;
  const size_t bytes = sizeof(HlistHead) * bucket_num;
  // The allocator takes an int, so bucket arrays over 0x7FFFFFFF bytes fail as if out of memory.
  map->buckets = bytes > 0x7FFFFFFF ? nullptr : static_cast<HlistHead*>(g_alloc(static_cast<int>(bytes)));
  if (map->buckets == nullptr) {
    g_free(map);
    return nullptr;
  }
  memset(map->buckets, 0, bytes);
  map->count = 0;
  map->bucket_num = bucket_num;
  return map;
}

// Keeps the key pointer without copying it, so the text must outlive the node. Duplicates are not
// checked: each put adds a node at the bucket head, so lookups find the newest.
int hashmap_put(HashMap* map, const char* key, void* value) {
  if (map == nullptr || key == nullptr) return UNI_INVALID_PARM;
  auto* node = static_cast<HashNode*>(g_alloc(sizeof(HashNode)));
  if (node == nullptr) return UNI_COM_ERROR;
  node->key = key;
  node->value = value;
  hlist_add_head(&node->link, bucket_of(map, key));
  ++map->count;
  return UNI_OK;
}

HashNode* hashmap_find_node(HashMap* map, const char* key) {
  if (map == nullptr || key == nullptr) return nullptr;
  return find_from(bucket_of(map, key)->first, key);
}

int hashmap_get(HashMap* map, const char* key, void** value) {
  if (value == nullptr) return UNI_INVALID_PARM;
  const HashNode* node = hashmap_find_node(map, key);
  *value = node != nullptr ? node->value : nullptr;
  return node != nullptr ? UNI_OK : UNI_INVALID_PARM;
}

// A null *cursor starts at the newest node with the key; each later call continues down the chain
// after the cursor's node. At the end *cursor becomes null and UNI_INVALID_PARM is returned.
int hashmap_data_traversal(HashMap* map, const char* key, void*** cursor) {
  if (map == nullptr || key == nullptr || cursor == nullptr) return UNI_INVALID_PARM;
  HashNode* node = nullptr;
  if (*cursor == nullptr) {
    node = hashmap_find_node(map, key);
  } else {
    const HashNode* current = node_of_value_slot(*cursor);
    node = find_from(current->link.next, current->key);
  }
  *cursor = node != nullptr ? &node->value : nullptr;
  return node != nullptr ? UNI_OK : UNI_INVALID_PARM;
}

// Removes only the first match in chain order, the newest. A null value matches any value;
// otherwise the stored value must be that same pointer.
int hashmap_remove(HashMap* map, const char* key, void* value) {
  if (map == nullptr || key == nullptr) return UNI_INVALID_PARM;
  const size_t len = strlen(key);
  for (HlistNode* n = bucket_of(map, key)->first; n != nullptr; n = n->next) {
    HashNode* node = node_of(n);
    if (!same_key(key, len, node->key) || (value != nullptr && node->value != value)) continue;
    hlist_del(&node->link);
    g_free(node);
    --map->count;
    return UNI_OK;
  }
  return UNI_INVALID_PARM;
}

// Frees the nodes, buckets and map, but not the keys or values.
void hashmap_free(HashMap* map) {
  if (map == nullptr) return;
  for (uint32_t b = 0; b < map->bucket_num; ++b) {
    while (map->buckets[b].first != nullptr) {
      HashNode* node = node_of(map->buckets[b].first);
      hlist_del(&node->link);
      g_free(node);
    }
  }
  g_free(map->buckets);
  g_free(map);
}
