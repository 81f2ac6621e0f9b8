// Fixed-block memory partitions with the heap behind them.
#include "zubo_adapter/mem_pool.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"

namespace {

// An area of memNBlks blocks of memBlkSize bytes; while free, each block holds the address of the
// next free block in its first word.
struct MemPartition {
  UniListHead node;
  uint8_t* begin;         // first byte of the area
  // Inclusive, so owner_of compares with <= to take in the last byte.
  uint8_t* end;           // last byte of the area
  void* pMemFreeList;     // first free block, linked through its first word
  uint32_t memBlkSize;
  // Set once at creation; memNFree counts down from it as blocks are taken.
  uint32_t memNBlks;
  uint32_t memNFree;
  uint8_t* blkFree;       // one flag per block, set while the block is free
};

// Partitions are kept in creation order, which take_block relies on for first fit.
struct MemPool {
  int32_t count;
  UniListHead partitions;
  MutexHandle mutex;
};

// Rows are {blockSize, blockCount}: for example 64 blocks of 16 bytes, a 1024-byte area.
constexpr MemPartitionCfg kDefaultPartitions[] = {
    {16, 64},
    {32, 32},
    {64, 32},
    {256, 8},
};

MemPool* g_pool = nullptr;

// Valid because node is the first member of MemPartition.
MemPartition* as_partition(UniListHead* node) { return reinterpret_cast<MemPartition*>(node); }

// With 32-byte blocks, a pointer 70 bytes past begin gives index 2.
uint32_t block_index(const MemPartition* part, const void* ptr) {
  return static_cast<uint32_t>((static_cast<const uint8_t*>(ptr) - part->begin) / part->memBlkSize);
}

void free_partition(MemPartition* part) {
  uni_system_free(part->blkFree);
  uni_system_free(part->begin);
  uni_system_free(part);
}

// Takes a block of the first partition that fits and has one free; the pool mutex is held.
void* take_block(MemPool* pool, uint32_t size) {
  // First fit in list order: with the default table a 20-byte request skips the 16-byte partition
  // and takes a 32-byte block, or a 64-byte one if the 32-byte list is empty; 300 bytes matches
  // nothing and yields null.
  for (UniListHead* n = pool->partitions.next; n != &pool->partitions; n = n->next) {
    MemPartition* part = as_partition(n);
    if (part->memBlkSize < size || part->pMemFreeList == nullptr) continue;
    void* blk = part->pMemFreeList;
    // Pops the head: the block's first word holds the next free block, which becomes the new head.
    memcpy(&part->pMemFreeList, blk, sizeof(void*));
    part->blkFree[block_index(part, blk)] = 0;
    --part->memNFree;
    return blk;
  }
  return nullptr;
}

// Finds the partition whose area holds ptr; the pool mutex is held.
MemPartition* owner_of(MemPool* pool, const void* ptr) {
  const auto* p = static_cast<const uint8_t*>(ptr);
  for (UniListHead* n = pool->partitions.next; n != &pool->partitions; n = n->next) {
    MemPartition* part = as_partition(n);
    if (p >= part->begin && p <= part->end) return part;
  }
  return nullptr;
}

// Returns ptr to its partition; the pool mutex is held.
int give_back(MemPartition* part, void* ptr) {
  // Refuses a full partition, a block already flagged free, and a pointer that is not at a block's
  // start; for example 70 bytes into 32-byte blocks gives index 2, whose start is at 64, so it is
  // refused.
  const uint32_t idx = block_index(part, ptr);
  if (part->memNFree >= part->memNBlks || part->blkFree[idx] != 0 ||
      static_cast<uint8_t*>(ptr) != part->begin + static_cast<size_t>(idx) * part->memBlkSize) {
    return UNI_MEM_PARTITION_FULL;
  }
  // Pushes the block back on the head of the free list by storing the old head in its first word.
  memcpy(ptr, &part->pMemFreeList, sizeof(void*));
  part->pMemFreeList = ptr;
  part->blkFree[idx] = 1;
  ++part->memNFree;
  return UNI_OK;
}

}  // namespace

// Each block must hold a pointer for the free list, and the pool must already exist.
int CreateMemPartition(uint32_t block_count, uint32_t block_size) {
  if (block_size < sizeof(void*) || block_count < 2 || g_pool == nullptr) return UNI_INVALID_PARM;
  auto* part = static_cast<MemPartition*>(uni_system_malloc(sizeof(MemPartition)));
  const size_t area = static_cast<size_t>(block_size) * block_count;
  auto* begin = static_cast<uint8_t*>(uni_system_malloc(area));
  auto* flags = static_cast<uint8_t*>(uni_system_malloc(block_count));
  if (part == nullptr || begin == nullptr || flags == nullptr) {
    uni_system_free(part);
    uni_system_free(begin);
    uni_system_free(flags);
    return UNI_MALLOC_FAILED;
  }
  *part = MemPartition{{}, begin, begin + area - 1, begin, block_size, block_count, block_count, flags};
  memset(flags, 1, block_count);
  // Links block i to block i + 1; the last block gets null, which ends the free list.
  for (uint32_t i = 0; i < block_count; ++i) {
    void* next = i + 1 < block_count ? begin + static_cast<size_t>(i + 1) * block_size : nullptr;
    memcpy(begin + static_cast<size_t>(i) * block_size, &next, sizeof(void*));
  }
  // The lock is held only to link the finished partition into the list.
  MutexGuard lock(g_pool->mutex);
  uni_list_add_tail(&part->node, &g_pool->partitions);
  ++g_pool->count;
  return UNI_OK;
}

// The first call creates the pool and its mutex; later calls add partitions to it. If any row
// fails, the whole pool is released, including partitions made by earlier calls.
int CreateMemPool(const MemPartitionCfg* table, int rows) {
  if (table == nullptr || rows < 0) return UNI_INVALID_PARM;
  if (g_pool == nullptr) {
    auto* pool = static_cast<MemPool*>(uni_system_malloc(sizeof(MemPool)));
    if (pool == nullptr) return UNI_MALLOC_FAILED;
    pool->count = 0;
    uni_list_init(&pool->partitions);
    if (CreateMutexAndInit(&pool->mutex) != UNI_OK) {
      uni_system_free(pool);
      return UNI_CR_MEM_POOL_LOCK_ERR;
    }
    g_pool = pool;
  }
  for (int i = 0; i < rows; ++i) {
    const int rc = CreateMemPartition(table[i].blockCount, table[i].blockSize);
    if (rc != UNI_OK) {
      ReleaseMemPool();
      return rc;
    }
  }
  return UNI_OK;
}

int InitDefaultMemPool() {
  return CreateMemPool(kDefaultPartitions, static_cast<int>(std::size(kDefaultPartitions)));
}

void ReleaseMemPool() {
  if (g_pool == nullptr) return;
  MemPool* pool = g_pool;
  // g_pool is cleared before the partitions are freed, so Malloc and Free go straight to the heap
  // from then on.
  g_pool = nullptr;
  while (!uni_list_empty(&pool->partitions)) {
    MemPartition* part = as_partition(pool->partitions.next);
    uni_list_del(&part->node);
    free_partition(part);
  }
  ReleaseMutex(pool->mutex);
  uni_system_free(pool);
}

void* MallocFromPool(int size, int* result) {
  // A size of 0 is accepted and takes a block of the first partition with one free.
  if (g_pool == nullptr || g_pool->mutex == nullptr || size < 0) {
    if (result != nullptr) *result = UNI_INVALID_PARM;
    return nullptr;
  }
  void* blk;
  {
    MutexGuard lock(g_pool->mutex);
    blk = take_block(g_pool, static_cast<uint32_t>(size));
  }
  if (result != nullptr) *result = blk != nullptr ? UNI_OK : UNI_MEM_PARTITION_NOT_FOUND;
  return blk;
}

int FreeToPool(void* ptr) {
  if (g_pool == nullptr || ptr == nullptr) return UNI_INVALID_PARM;
  MutexGuard lock(g_pool->mutex);
  MemPartition* part = owner_of(g_pool, ptr);
  if (part == nullptr) return UNI_MEM_PARTITION_NOT_FOUND;
  return give_back(part, ptr);
}

// Falls back to the heap when the pool is absent, no block size fits, or every fitting partition
// is empty.
void* Malloc(int size) {
  if (size < 0) return nullptr;
  if (!ZUBO_MEM_POOL_BYPASS && g_pool != nullptr) {
    if (void* blk = MallocFromPool(size, nullptr)) return blk;
  }
  void* p = uni_system_malloc(static_cast<size_t>(size));
  if (p == nullptr) PR_ERR("SysMalloc failed size:0x%x", static_cast<unsigned>(size));
  return p;
}

// Only a pointer outside every partition area goes to the heap; OK and FULL both return here, so a
// refused pool block is logged but never passed to the heap.
void Free(void* ptr) {
  if (ptr == nullptr) return;
  if (!ZUBO_MEM_POOL_BYPASS && g_pool != nullptr) {
    const int rc = FreeToPool(ptr);
    if (rc == UNI_MEM_PARTITION_FULL) PR_ERR("double free of pool block %p", ptr);
    if (rc != UNI_MEM_PARTITION_NOT_FOUND) return;
  }
  uni_system_free(ptr);
}

void ShowMemPoolInfo() {
  if (g_pool == nullptr) return;
  // Copied under the pool lock and printed outside it: terminals may allocate.
  std::vector<MemPartition> parts;
  {
    MutexGuard lock(g_pool->mutex);
    for (UniListHead* n = g_pool->partitions.next; n != &g_pool->partitions; n = n->next) {
      parts.push_back(*as_partition(n));
    }
  }
  // Partitions are numbered in list order, which is the order they were created.
  for (size_t index = 0; index < parts.size(); ++index) {
    const MemPartition& part = parts[index];
    uni_log_print_raw("mem partition index:%d\r\n", static_cast<int>(index));
    uni_log_print_raw("begin:%p\r\n", static_cast<void*>(part.begin));
    uni_log_print_raw("end:%p\r\n", static_cast<void*>(part.end));
    uni_log_print_raw("pMemFreeList:%p\r\n", part.pMemFreeList);
    uni_log_print_raw("memBlkSize:%d\r\n", static_cast<int>(part.memBlkSize));
    uni_log_print_raw("memNBlks:%d\r\n", static_cast<int>(part.memNBlks));
    uni_log_print_raw("memNFree:%d\r\n", static_cast<int>(part.memNFree));
    uni_log_print_raw("***********************************\r\n");
  }
}
