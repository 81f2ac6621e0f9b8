/*
 * Checks the fixed pool through its C interface. A pool of a given node count and unit size hands
 * out nodes until none are free, takes them back, and hands out the most recently freed one first.
 * Each node's data sits behind two guard words, and the pool tracks whether a node is in use.
 * Overwritten guards, a double free, or destroying a pool with a node still out stop the process.
 * Null pools and pointers are tolerated, and a zero count or size gives no pool.
 */
#include "p2p/src/zubo_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(P2pPool, TwoNodesThenNoneAndAFreedNodeComesBack) {
  zubo_p2p_memory_pool_t* pool = zubo_p2p_memory_pool_create(2, 64);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(zubo_p2p_memory_pool_free_count(pool), 2);
  void* a = zubo_p2p_memory_pool_allocate(pool);
  void* b = zubo_p2p_memory_pool_allocate(pool);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  memset(a, 0xAA, 64);  // the whole unit is usable without touching the neighbour's guards
  memset(b, 0xBB, 64);
  EXPECT_EQ(zubo_p2p_memory_pool_allocate(pool), nullptr);
  EXPECT_EQ(zubo_p2p_memory_pool_free_count(pool), 0);
  zubo_p2p_memory_pool_free(a);
  EXPECT_EQ(zubo_p2p_memory_pool_free_count(pool), 1);
  // The freed node is the next one handed out.
  EXPECT_EQ(zubo_p2p_memory_pool_allocate(pool), a);
  zubo_p2p_memory_pool_free(a);
  zubo_p2p_memory_pool_free(b);
  EXPECT_EQ(zubo_p2p_memory_pool_free_count(pool), 2);
  zubo_p2p_memory_pool_destroy(pool);
}

TEST(P2pPool, MissingPoolOrDataIsHarmless) {
  EXPECT_EQ(zubo_p2p_memory_pool_allocate(nullptr), nullptr);
  EXPECT_EQ(zubo_p2p_memory_pool_free_count(nullptr), 0);
  zubo_p2p_memory_pool_free(nullptr);
  zubo_p2p_memory_pool_destroy(nullptr);
  EXPECT_EQ(zubo_p2p_memory_pool_create(0, 16), nullptr);
  EXPECT_EQ(zubo_p2p_memory_pool_create(4, 0), nullptr);
}

TEST(P2pPool, ThreadsShareOnePoolWithoutLosingNodes) {
  constexpr int kNodes = 16;
  zubo_p2p_memory_pool_t* pool = zubo_p2p_memory_pool_create(kNodes, 32);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads race over 16 nodes. A null from allocate only means every node is out at that
    // moment.
    threads.emplace_back([pool, t] {
      for (int i = 0; i < 20000; ++i) {
        auto* p = static_cast<uint8_t*>(zubo_p2p_memory_pool_allocate(pool));
        if (p == nullptr) continue;
        memset(p, t, 32);
        zubo_p2p_memory_pool_free(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  // After the join, all 16 must be free again, and 16 allocations must give 16 distinct non-null
  // nodes, so none was lost or handed out twice.
  EXPECT_EQ(zubo_p2p_memory_pool_free_count(pool), kNodes);
  std::set<void*> distinct;
  for (int i = 0; i < kNodes; ++i) distinct.insert(zubo_p2p_memory_pool_allocate(pool));
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(distinct.count(nullptr), 0u);
  for (void* p : distinct) zubo_p2p_memory_pool_free(p);
  zubo_p2p_memory_pool_destroy(pool);
}

TEST(P2pPool, ZallocZeroes) {
  auto* p = static_cast<uint8_t*>(zubo_p2p_zalloc(4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  // This block is released with the C library's free, not through a pool.
  free(p);
}

// The word written over sits in front of the data: the suffix right before it,
// the prefix before the suffix.
void corrupt_word(void* data, int words_back) {
  // Counting back in 32-bit words from the data pointer, 1 reaches the suffix and 2 the prefix, as
  // the death messages confirm.
  auto* w = reinterpret_cast<uint32_t*>(data) - words_back;
  *w = 0xDEADBEEF;
}

TEST(P2pPoolDeath, BrokenGuardsAndMisuseStopTheProcess) {
  struct Case {
    const char* name;
    void (*act)();
    const char* message;
  };
  const Case cases[] = {
      {"prefix overwritten",
       [] {
         auto* pool = zubo_p2p_memory_pool_create(2, 32);
         void* p = zubo_p2p_memory_pool_allocate(pool);
         corrupt_word(p, 2);
         zubo_p2p_memory_pool_free(p);
       },
       "node->prefix == 0x12345678"},
      {"suffix overwritten",
       [] {
         auto* pool = zubo_p2p_memory_pool_create(2, 32);
         void* p = zubo_p2p_memory_pool_allocate(pool);
         corrupt_word(p, 1);
         zubo_p2p_memory_pool_free(p);
       },
       "node->suffix == 0x87654321"},
      {"free node overrun by its neighbour",
       [] {
         auto* pool = zubo_p2p_memory_pool_create(2, 32);
         auto* p = static_cast<uint8_t*>(zubo_p2p_memory_pool_allocate(pool));
         void* q = zubo_p2p_memory_pool_allocate(pool);
         zubo_p2p_memory_pool_free(q);
         // q is damaged only after it is freed, so the fault is found by the next allocate, which
         // hands q out again and checks its suffix.
         corrupt_word(q, 1);
         (void)p;
         zubo_p2p_memory_pool_allocate(pool);
       },
       "node->suffix == 0x87654321"},
      {"double free",
       [] {
         auto* pool = zubo_p2p_memory_pool_create(2, 32);
         void* p = zubo_p2p_memory_pool_allocate(pool);
         zubo_p2p_memory_pool_free(p);
         zubo_p2p_memory_pool_free(p);
       },
       "assertion failed: node->in_use == 1"},
      {"destroy in use",
       [] {
         auto* pool = zubo_p2p_memory_pool_create(2, 32);
         zubo_p2p_memory_pool_allocate(pool);
         zubo_p2p_memory_pool_destroy(pool);
       },
       "src/zubo_pool:[0-9]+:.*assertion failed: pool->used_list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in its own death-test child process, so the pools it leaves behind never
    // reach the test process.
    EXPECT_DEATH(c.act(), c.message);
  }
}

}  // namespace
