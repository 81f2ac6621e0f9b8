// Fixed-size memory pool: the pool header followed by its nodes in one allocation.
#include "p2p/src/zubo_pool.h"

#include <uv.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "p2p/src/zubo_log.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_pool"

namespace {

// Guard word written into every node when the pool is created; allocate and free check it and the
// matching suffix with ZUBO_P2P_ASSERT, so a node header that was overwritten, or a pointer that
// did not come from a pool, stops the process.
constexpr uint32_t kPrefix = 0x12345678;
constexpr uint32_t kSuffix = 0x87654321;

// Header placed directly before each unit of user data. data_of and node_of convert between the
// two by exactly kNodeHeader bytes, so free finds the header from the pointer allocate returned.
// The pool back-pointer lets free take the right lock without the caller naming the pool.
struct Node {
  Node* next;
  Node* prev;
  int unit;
  int in_use;
  zubo_p2p_memory_pool_t* pool;
  uint32_t prefix;
  uint32_t suffix;  // immediately before the user data
};

// Circular doubly linked list with a sentinel head: an empty list is a head pointing to itself,
// which is what allocate tests for.
void list_init(Node* head) { head->next = head->prev = head; }

void list_unlink(Node* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
}

void list_append(Node* head, Node* n) {
  n->prev = head->prev;
  n->next = head;
  head->prev->next = n;
  head->prev = n;
}

// Rounds n up to the next multiple of max_align_t's alignment; with an alignment of 16, 40 becomes
// (40 + 15) & ~15 = 48, and 48 stays 48.
constexpr size_t align_up(size_t n) { return (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1); }

}  // namespace

// Sits at the start of the single allocation; the nodes follow at offset kHeader, so node_at can
// locate node i by arithmetic alone.
struct zubo_p2p_memory_pool_t {
  int unit;
  int capacity;
  int free_count;
  Node free_list;
  Node used_list;
  uv_mutex_t mutex;
};

namespace {

constexpr size_t kHeader = align_up(sizeof(zubo_p2p_memory_pool_t));
constexpr size_t kNodeHeader = sizeof(Node);

// Header plus unit bytes, rounded up so every following node header stays aligned; with a 40-byte
// header, unit 100 and alignment 16, 140 rounds up to a stride of 144.
size_t node_stride(int unit) { return align_up(kNodeHeader + static_cast<size_t>(unit)); }

Node* node_at(zubo_p2p_memory_pool_t* pool, int i) {
  return reinterpret_cast<Node*>(reinterpret_cast<uint8_t*>(pool) + kHeader +
                                 static_cast<size_t>(i) * node_stride(pool->unit));
}

void* data_of(Node* n) { return reinterpret_cast<uint8_t*>(n) + kNodeHeader; }

Node* node_of(void* data) {
  return reinterpret_cast<Node*>(static_cast<uint8_t*>(data) - kNodeHeader);
}

}  // namespace

zubo_p2p_memory_pool_t* zubo_p2p_memory_pool_create(int count, int unit) {
  if (count <= 0 || unit <= 0) return nullptr;
  // One calloc holds the header and every node, so destroy releases all of it with a single free;
  // the zero fill also leaves in_use at 0 for every node.
  const size_t total = kHeader + static_cast<size_t>(count) * node_stride(unit);
  void* mem = calloc(1, total);
  if (mem == nullptr) return nullptr;
  auto* pool = new (mem) zubo_p2p_memory_pool_t{};
  pool->unit = unit;
  pool->capacity = count;
  pool->free_count = count;
  list_init(&pool->free_list);
  list_init(&pool->used_list);
  // Nothing else has been allocated yet, so freeing the block undoes everything on this path.
  if (uv_mutex_init(&pool->mutex) != 0) {
    free(mem);
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    Node* n = node_at(pool, i);
    n->unit = unit;
    n->pool = pool;
    n->prefix = kPrefix;
    n->suffix = kSuffix;
    list_append(&pool->free_list, n);
  }
  return pool;
}

void* zubo_p2p_memory_pool_allocate(zubo_p2p_memory_pool_t* pool) {
  if (pool == nullptr) return nullptr;
  uv_mutex_lock(&pool->mutex);
  // free appends to the tail and this takes from the head, so the node that has been free longest
  // is handed out first.
  Node* node = pool->free_list.next;
  if (node == &pool->free_list) {
    uv_mutex_unlock(&pool->mutex);
    return nullptr;
  }
  ZUBO_P2P_ASSERT(node != ((void *)0));
  ZUBO_P2P_ASSERT(node->prefix == 0x12345678);
  ZUBO_P2P_ASSERT(node->suffix == 0x87654321);
  list_unlink(node);
  list_append(&pool->used_list, node);
  node->in_use = 1;
  --pool->free_count;
  uv_mutex_unlock(&pool->mutex);
  return data_of(node);
}

void zubo_p2p_memory_pool_free(void* data) {
  if (data == nullptr) return;
  // The guards are checked before the node's pool pointer is trusted to find the mutex.
  Node* node = node_of(data);
  ZUBO_P2P_ASSERT(node->prefix == 0x12345678);
  ZUBO_P2P_ASSERT(node->suffix == 0x87654321);
  zubo_p2p_memory_pool_t* pool = node->pool;
  uv_mutex_lock(&pool->mutex);
  // A second free of the same pointer finds in_use already 0 and stops the process here.
  ZUBO_P2P_ASSERT(node->in_use == 1);
  node->in_use = 0;
  list_unlink(node);
  list_append(&pool->free_list, node);
  ++pool->free_count;
  uv_mutex_unlock(&pool->mutex);
}

void zubo_p2p_memory_pool_destroy(zubo_p2p_memory_pool_t* pool) {
  if (pool == nullptr) return;
  uv_mutex_destroy(&pool->mutex);
  // Every node must be back on the free list: a node still on used_list stops the process.
  ZUBO_P2P_ASSERT(pool->used_list.next == &pool->used_list);
  free(pool);
}

int zubo_p2p_memory_pool_free_count(zubo_p2p_memory_pool_t* pool) {
  if (pool == nullptr) return 0;
  uv_mutex_lock(&pool->mutex);
  const int n = pool->free_count;
  uv_mutex_unlock(&pool->mutex);
  return n;
}

void* zubo_p2p_zalloc(size_t size) { return calloc(1, size); }

void* zubo_p2p_malloc(size_t size) { return malloc(size); }
