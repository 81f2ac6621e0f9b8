/*
 * Tests the memory pool behind Malloc and Free by counting free blocks per partition. The counts
 * come from ShowMemPoolInfo's log lines, captured through a log output term. The fixture adds that
 * term and creates the default pool before each test, then releases the pool afterwards; the last
 * test skips the fixture to see the path with no pool.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"

namespace {

// Filled by the "dump" output term from each "memNFree:%d" line; free_counts clears it before each
// dump.
std::vector<int> g_free_counts;

// Free blocks per partition in table order, read from the pool dump.
std::vector<int> free_counts() {
  g_free_counts.clear();
  ShowMemPoolInfo();
  return g_free_counts;
}

struct MemPoolTest : ::testing::Test {
  void SetUp() override {
    // When the build sends Malloc straight to the heap, the counts would never move, so these
    // tests are skipped.
    if (ZUBO_MEM_POOL_BYPASS) GTEST_SKIP() << "Malloc bypasses the pool in this build";
    ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_DEBUG, 1024, [](const char*) {}), 0);
    ASSERT_EQ(uni_log_add_output_term("dump", [](const char* line) {
      int n = 0;
      if (sscanf(line, "memNFree:%d", &n) == 1) g_free_counts.push_back(n);
    }), 0);
    ASSERT_EQ(InitDefaultMemPool(), 0);
  }
  void TearDown() override { ReleaseMemPool(); }

  std::vector<void*> take(int size, int count) {
    std::vector<void*> blocks;
    for (int i = 0; i < count; ++i) blocks.push_back(Malloc(size));
    return blocks;
  }
};

using Counts = std::vector<int>;

TEST_F(MemPoolTest, DefaultTableAndFirstFitOrder) {
  EXPECT_EQ(free_counts(), (Counts{64, 32, 32, 8}));
  // Even a zero-byte request takes a block from the first partition.
  void* zero = Malloc(0);
  EXPECT_EQ(free_counts(), (Counts{63, 32, 32, 8}));
  take(16, 63);
  Malloc(12);  // 16-byte partition exhausted: the 32-byte one serves
  EXPECT_EQ(free_counts(), (Counts{0, 31, 32, 8}));
  take(20, 31);
  Malloc(20);
  EXPECT_EQ(free_counts(), (Counts{0, 0, 31, 8}));
  take(64, 31);
  Malloc(20);
  EXPECT_EQ(free_counts(), (Counts{0, 0, 0, 7}));
  take(256, 7);
  void* heap = Malloc(16);  // everything taken: the heap serves
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(free_counts(), (Counts{0, 0, 0, 0}));
  Free(heap);
  Free(zero);
  // Freeing the heap block leaves every count alone; only zero's block returns.
  EXPECT_EQ(free_counts(), (Counts{1, 0, 0, 0}));
}

TEST_F(MemPoolTest, LargeRequestsNeverTouchThePartitions) {
  void* big = Malloc(257);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(free_counts(), (Counts{64, 32, 32, 8}));
  // FreeToPool refuses a heap block with a code that differs from the double-free code below.
  EXPECT_EQ(FreeToPool(big), -113);
  Free(big);
}

TEST_F(MemPoolTest, LastFreedBlockIsReusedFirst) {
  void* a = Malloc(40);
  void* b = Malloc(40);
  Free(a);
  EXPECT_EQ(Malloc(40), a);
  EXPECT_NE(Malloc(40), b);
}

TEST_F(MemPoolTest, DoubleFreeIsDetectedAndTheBlockHandedOutOnce) {
  void* a = Malloc(16);
  void* b = Malloc(16);
  Free(a);
  EXPECT_EQ(FreeToPool(a), -112);
  // The second Free must not add a block to the free list again: the count stays at 63, and a is
  // handed out only once.
  Free(a);
  EXPECT_EQ(free_counts(), (Counts{63, 32, 32, 8}));
  void* x = Malloc(16);
  void* y = Malloc(16);
  EXPECT_EQ(x, a);
  EXPECT_NE(y, a);
  EXPECT_NE(y, b);
  // A pointer into the middle of a block is no block of the partition.
  EXPECT_EQ(FreeToPool(static_cast<char*>(y) + 4), -112);
}

TEST_F(MemPoolTest, PartitionArgumentsAreChecked) {
  // Bad arguments give -2, the same code every pool call returns with no pool.
  EXPECT_EQ(CreateMemPartition(1, 16), -2);
  EXPECT_EQ(CreateMemPartition(4, 2), -2);
  ASSERT_EQ(CreateMemPartition(4, 512), 0);  // added after the default ones
  EXPECT_EQ(free_counts(), (Counts{64, 32, 32, 8, 4}));
  void* p = Malloc(300);
  EXPECT_EQ(free_counts(), (Counts{64, 32, 32, 8, 3}));
  Free(p);
}

// No fixture here, so no pool exists. Malloc falls back to the heap, pool-only calls give -2, and
// Free accepts nullptr.
TEST(MemPoolNoPoolTest, HeapServesWithoutAPool) {
  void* p = Malloc(16);
  ASSERT_NE(p, nullptr);
  int rc = 0;
  EXPECT_EQ(MallocFromPool(16, &rc), nullptr);
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(FreeToPool(p), -2);
  EXPECT_EQ(CreateMemPartition(4, 16), -2);
  Free(p);
  Free(nullptr);
}

}  // namespace
