// The text-keyed hash map: buckets, repeated keys, traversal, removal, allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zubo_base/crc32.h"
#include "zubo_iot_sdk/hashmap.h"

namespace {

struct MapTest : ::testing::Test {
  // Five buckets, with both allocator members null so that the default allocator is used.
  HashMap* map = hashmap_create(5, nullptr, nullptr);
  void TearDown() override { hashmap_free(map); }

  // The cursor starts null, and each call moves it to the next node with this key until the call
  // returns non-zero. At the end the cursor must be null again.
  std::vector<void*> traverse(const char* key) {
    std::vector<void*> seen;
    void** cursor = nullptr;
    while (hashmap_data_traversal(map, key, &cursor) == 0) seen.push_back(*cursor);
    EXPECT_EQ(cursor, nullptr);
    return seen;
  }
};

TEST(HashMapBucket, KeysOfAFiveBucketMap) {
  const std::string abc = "abc";
  // The bucket function starts from a CRC-32 without its inversions.
  EXPECT_EQ(crc32_update(0, reinterpret_cast<const uint8_t*>(abc.data()), 3), 0xCA6598D0u);
  struct Case {
    const char* key;
    uint32_t bucket;
  };
  // The table fits taking that value modulo 5: 0xCA6598D0 is 3395655888, which leaves 3 for "abc",
  // and the empty key's CRC of 0 gives bucket 0.
  for (const Case c : {Case{"abc", 3}, Case{"", 0}, Case{"a", 2}, Case{"zb1234567890abcdef", 4}}) {
    EXPECT_EQ(hashmap_bucket(c.key, 5), c.bucket) << c.key;
  }
}

TEST_F(MapTest, PutLandsInTheKeysBucket) {
  int v = 0;
  ASSERT_EQ(hashmap_put(map, "abc", &v), 0);
  EXPECT_NE(map->buckets[3].first, nullptr);
  // Every other bucket stays empty and the count goes to 1.
  for (int b : {0, 1, 2, 4}) EXPECT_EQ(map->buckets[b].first, nullptr) << b;
  EXPECT_EQ(map->count, 1u);
}

TEST_F(MapTest, RepeatedKeysNewestFirst) {
  int first = 1, second = 2, other = 3;
  char key_copy[] = "dev";  // keys compare by content, not by pointer
  ASSERT_EQ(hashmap_put(map, "dev", &first), 0);
  ASSERT_EQ(hashmap_put(map, key_copy, &second), 0);
  ASSERT_EQ(hashmap_put(map, "de", &other), 0);
  void* got = nullptr;
  ASSERT_EQ(hashmap_get(map, "dev", &got), 0);
  // With repeated keys, get returns the newest value, and traversal goes from newest to oldest.
  EXPECT_EQ(got, &second);
  EXPECT_EQ(traverse("dev"), (std::vector<void*>{&second, &first}));
  EXPECT_EQ(traverse("de"), (std::vector<void*>{&other}));
  EXPECT_TRUE(traverse("devx").empty());

  ASSERT_EQ(hashmap_remove(map, "dev", &first), 0);  // by value: only that node
  EXPECT_EQ(traverse("dev"), (std::vector<void*>{&second}));
  EXPECT_EQ(map->count, 2u);
  // With a null value, the remaining "dev" node is removed; get then returns -2 and sets got to
  // null.
  ASSERT_EQ(hashmap_remove(map, "dev", nullptr), 0);
  EXPECT_EQ(hashmap_get(map, "dev", &got), -2);
  EXPECT_EQ(got, nullptr);
  // Removing "dev" leaves "de", which shares the key's prefix.
  EXPECT_EQ(hashmap_find_node(map, "de")->value, &other);
}

TEST_F(MapTest, RemovingWhatIsAbsentChangesNothing) {
  int a = 1, b = 2;
  ASSERT_EQ(hashmap_put(map, "abc", &a), 0);
  ASSERT_EQ(hashmap_put(map, "abc", &b), 0);
  // An absent key returns -2, and so does a present key with a value it does not hold; the count
  // and the order stay the same.
  EXPECT_EQ(hashmap_remove(map, "abd", nullptr), -2);
  int c = 3;
  EXPECT_EQ(hashmap_remove(map, "abc", &c), -2);  // key present, value not
  EXPECT_EQ(map->count, 2u);
  EXPECT_EQ(traverse("abc"), (std::vector<void*>{&b, &a}));
}

TEST_F(MapTest, ManyKeysAllFound) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("dev" + std::to_string(i));
  for (auto& k : keys) ASSERT_EQ(hashmap_put(map, k.c_str(), &k), 0);
  for (auto& k : keys) {
    void* got = nullptr;
    ASSERT_EQ(hashmap_get(map, k.c_str(), &got), 0) << k;
    EXPECT_EQ(got, &k);
  }
  EXPECT_EQ(map->count, 200u);  // the nodes still in the map are freed with it
}

int g_allocs = 0;
bool g_fail = false;
// While g_fail is set, allocation returns null, which lets a node allocation fail inside put.
void* counting_alloc(int size) {
  if (g_fail) return nullptr;
  ++g_allocs;
  return std::malloc(static_cast<size_t>(size));
}
void counting_free(void* p) {
  // Only non-null frees are counted, so g_allocs goes back to 0 once every allocation has been
  // released.
  if (p != nullptr) --g_allocs;
  std::free(p);
}

TEST(HashMapCreate, ArgumentsAndAllocatorPair) {
  // Zero buckets, or an allocator given without its matching free (or a free without its
  // allocator), returns null and allocates nothing.
  EXPECT_EQ(hashmap_create(0, nullptr, nullptr), nullptr);
  EXPECT_EQ(hashmap_create(5, counting_alloc, nullptr), nullptr);
  EXPECT_EQ(hashmap_create(5, nullptr, counting_free), nullptr);
  EXPECT_EQ(g_allocs, 0);

  HashMap* map = hashmap_create(5, counting_alloc, counting_free);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(g_allocs, 2);  // map and buckets
  int v = 0;
  ASSERT_EQ(hashmap_put(map, "k", &v), 0);
  g_fail = true;
  // A failed node allocation returns -1 and leaves the count at 1.
  EXPECT_EQ(hashmap_put(map, "k2", &v), -1);
  EXPECT_EQ(map->count, 1u);
  EXPECT_EQ(hashmap_create(5, nullptr, nullptr), nullptr);  // the pair stays for every map
  g_fail = false;
  hashmap_free(map);
  // Freeing the map releases the map, its buckets and the remaining node through counting_free.
  EXPECT_EQ(g_allocs, 0);
}

}  // namespace
