// Block allocator, charged buffers and their queues.
#include "p2p/src/zubo_mbuf.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "p2p/src/zubo_log.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_mbuf"

namespace {

// Slab sizes are rounded up to whole multiples of this.
constexpr int kPage = 4096;
// Number of freed blocks a queue keeps for reuse before it returns blocks to the allocator.
constexpr int kSpareBlocks = 4;

struct Slab;

// Header at the front of each block: next_free links the free blocks of one slab, and slab lets a
// freed user pointer find its slab and allocator.
struct Block {
  Block* next_free;
  Slab* slab;
  // the user area follows, aligned to 8
};

struct Slab {
  Slab* next;
  Slab* prev;
  Block* free_head;
  int count;
  zubo_p2p_block_allocator_t* allocator;
};

constexpr int round_up(int n, int to) { return (n + to - 1) / to * to; }
// On a 64-bit build Block takes 16 bytes and Slab 40, so user areas start 16 bytes into a block
// and the first block starts 40 bytes into a slab.
constexpr int kBlockHeader = round_up(static_cast<int>(sizeof(Block)), 8);
constexpr int kSlabHeader = round_up(static_cast<int>(sizeof(Slab)), 8);

uint8_t* user_area(Block* b) { return reinterpret_cast<uint8_t*>(b) + kBlockHeader; }
Block* block_of(void* user) { return reinterpret_cast<Block*>(static_cast<uint8_t*>(user) - kBlockHeader); }

}  // namespace

// Slabs with at least one free block sit on a circular list whose head is the embedded list
// member. A full slab stays off the list until one of its blocks comes back. in_use counts
// handed-out blocks; created counts every block carved so far.
struct zubo_p2p_block_allocator_t {
  Slab list;  // slabs that still have a free block
  std::mutex mutex;
  int in_use = 0;
  int created = 0;
  int stride = 0;
  int per_slab = 0;
  int slab_size = 0;
  int unit = 0;
};

namespace {

// Leaves the unlinked slab pointing at itself, the same state new_slab gives a fresh slab.
void slab_unlink(Slab* s) {
  s->prev->next = s->next;
  s->next->prev = s->prev;
  s->next = s->prev = s;
}

void slab_push_front(Slab* head, Slab* s) {
  s->next = head->next;
  s->prev = head;
  head->next->prev = s;
  head->next = s;
}

// The slab header and all its blocks come from one malloc of slab_size bytes, and they are freed
// only together with the slab.
Slab* new_slab(zubo_p2p_block_allocator_t* a) {
  auto* s = static_cast<Slab*>(malloc(static_cast<size_t>(a->slab_size)));
  if (s == nullptr) return nullptr;
  s->next = s->prev = s;
  s->count = a->per_slab;
  s->allocator = a;
  s->free_head = nullptr;
  uint8_t* first = reinterpret_cast<uint8_t*>(s) + kSlabHeader;
  // Chained front to back, so the last block ends up as the head of the chain.
  for (int i = 0; i < a->per_slab; ++i) {
    auto* b = reinterpret_cast<Block*>(first + static_cast<size_t>(i) * static_cast<size_t>(a->stride));
    b->slab = s;
    b->next_free = s->free_head;
    s->free_head = b;
  }
  return s;
}

}  // namespace

zubo_p2p_block_allocator_t* zubo_p2p_block_allocator_create(int unit, int count_hint) {
  if (unit <= 0 || count_hint <= 0) return nullptr;
  auto* a = new (std::nothrow) zubo_p2p_block_allocator_t;
  if (a == nullptr) return nullptr;
  a->list.next = a->list.prev = &a->list;
  a->unit = unit;
  // Example: unit 100 with a 16-byte header gives stride 120. count_hint 10 needs 1200 + 40 bytes,
  // rounded up to one 4096-byte slab, which holds (4096 - 40) / 120 = 33 blocks, more than the
  // hint.
  a->stride = round_up(unit + kBlockHeader, 8);
  a->slab_size = round_up(a->stride * count_hint + kSlabHeader, kPage);
  a->per_slab = (a->slab_size - kSlabHeader) / a->stride;
  return a;
}

void* zubo_p2p_block_alloc(zubo_p2p_block_allocator_t* a) {
  if (a == nullptr) return nullptr;
  std::lock_guard lock(a->mutex);
  // An empty list means every slab is full, so a new slab is carved only in that case.
  if (a->list.next == &a->list) {
    Slab* s = new_slab(a);
    if (s == nullptr) return nullptr;
    slab_push_front(&a->list, s);
    a->created += s->count;
  }
  Slab* s = a->list.next;
  Block* b = s->free_head;
  s->free_head = b->next_free;
  // A slab whose last free block was just taken leaves the list, so the head of the list can
  // always serve a block.
  if (s->free_head == nullptr) slab_unlink(s);
  b->next_free = nullptr;
  ++a->in_use;
  return user_area(b);
}

void zubo_p2p_block_free(void* user) {
  if (user == nullptr) return;
  Block* b = block_of(user);
  Slab* s = b->slab;
  zubo_p2p_block_allocator_t* a = s->allocator;
  std::lock_guard lock(a->mutex);
  // A slab that was full rejoins the front of the list when its first block comes back.
  if (s->free_head == nullptr) slab_push_front(&a->list, s);
  b->next_free = s->free_head;
  s->free_head = b;
  --a->in_use;
}

void zubo_p2p_block_allocator_destroy(zubo_p2p_block_allocator_t* a) {
  if (a == nullptr) return;
  // Stops the process while any block is still handed out, since freeing the slabs would also free
  // that block's memory.
  ZUBO_P2P_ASSERT(a->in_use == 0);
  // With every block back, every slab has a free block and sits on the list.
  while (a->list.next != &a->list) {
    Slab* s = a->list.next;
    slab_unlink(s);
    free(s);
  }
  delete a;
}

// Buffers are blocks of the queue's allocator. charged counts 1600 bytes against capacity for each
// live charged buffer of this queue, whether it is queued or not. pushed and popped total the
// payload bytes that went in and came out.
struct zubo_p2p_mbuf_queue {
  zubo_p2p_mbuf head;  // circular list of queued buffers
  std::mutex mutex;
  int charged = 0;
  int capacity = 0;
  // A few blocks this queue freed, handed out again without the allocator's mutex.
  void* spare[kSpareBlocks] = {};
  int spares = 0;
  zubo_p2p_block_allocator_t* allocator = nullptr;
  // Once set, push, pop and read refuse to work, and released blocks skip the spare array.
  int closed = 0;
  uint64_t pushed = 0;
  uint64_t popped = 0;
};

namespace {

void buf_unlink(zubo_p2p_mbuf* b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
  b->next = b->prev = b;
}

void buf_append(zubo_p2p_mbuf* head, zubo_p2p_mbuf* b) {
  b->prev = head->prev;
  b->next = head;
  head->prev->next = b;
  head->prev = b;
}

bool list_empty(const zubo_p2p_mbuf_queue* q) { return q->head.next == &q->head; }

// Block and charge under the queue's mutex; none when the budget is spent or no
// block can be had.
zubo_p2p_mbuf* take_block(zubo_p2p_mbuf_queue* q, int headroom, int len, bool charged) {
  void* mem = nullptr;
  {
    std::lock_guard lock(q->mutex);
    // The budget is checked before charging, so it can be passed by less than one buffer. With
    // capacity 2000 and 1600 charged, one more buffer is allowed and charged rises to 3200.
    if (charged && q->charged >= q->capacity) return nullptr;
    // Spare blocks are reused first, which avoids the allocator's mutex. The allocator is locked
    // here inside the queue's mutex, the same order release_locked uses.
    mem = q->spares > 0 ? q->spare[--q->spares] : zubo_p2p_block_alloc(q->allocator);
    if (mem == nullptr) return nullptr;
    if (charged) q->charged += ZUBO_P2P_MBUF_SIZE;
  }
  // The mbuf header sits at the start of the block with storage right behind it, which is why
  // queue_create requires the allocator's unit to be at least ZUBO_P2P_MBUF_BLOCK_UNIT.
  auto* b = static_cast<zubo_p2p_mbuf*>(mem);
  b->next = b->prev = b;
  b->queue = q;
  b->storage = static_cast<uint8_t*>(mem) + sizeof(zubo_p2p_mbuf);
  b->data = b->storage + headroom;
  b->len = len;
  b->size = ZUBO_P2P_MBUF_SIZE;
  // The flag records whether a charge was taken, so release_locked gives back exactly what was
  // charged.
  b->flags = charged ? 0 : ZUBO_P2P_MBUF_UNCHARGED;
  return b;
}

// Gives back the charge and the block; the caller holds the queue's mutex.
void release_locked(zubo_p2p_mbuf_queue* q, zubo_p2p_mbuf* b) {
  if ((b->flags & ZUBO_P2P_MBUF_UNCHARGED) == 0) q->charged -= ZUBO_P2P_MBUF_SIZE;
  // A closed queue returns blocks straight to the allocator, so after close no block is left
  // parked in spare.
  if (q->spares < kSpareBlocks && !q->closed) {
    q->spare[q->spares++] = b;
  } else {
    zubo_p2p_block_free(b);
  }
}

// Returns the spare blocks; the caller holds the queue's mutex.
void drop_spares_locked(zubo_p2p_mbuf_queue* q) {
  while (q->spares > 0) zubo_p2p_block_free(q->spare[--q->spares]);
}

bool bad_total(int total, int headroom) {
  // Example: total 1568 with headroom 64 is accepted and gives len 1504. Total 1569 is rejected,
  // and so is headroom 65 with total 64.
  return total < 0 || headroom < 0 || headroom > total || total > ZUBO_P2P_MBUF_STORAGE;
}

}  // namespace

zubo_p2p_mbuf_queue* zubo_p2p_mbuf_queue_create(int capacity, zubo_p2p_block_allocator_t* allocator) {
  if (allocator == nullptr || allocator->unit < ZUBO_P2P_MBUF_BLOCK_UNIT) return nullptr;
  auto* q = new (std::nothrow) zubo_p2p_mbuf_queue;
  if (q == nullptr) return nullptr;
  q->head.next = q->head.prev = &q->head;
  q->capacity = capacity;
  q->allocator = allocator;
  return q;
}

void zubo_p2p_mbuf_queue_destroy(zubo_p2p_mbuf_queue* q) {
  if (q == nullptr) return;
  {
    std::lock_guard lock(q->mutex);
    // closed is set before the queued buffers are released, so release_locked frees their blocks
    // instead of keeping them as spares.
    q->closed = 1;
    while (!list_empty(q)) {
      zubo_p2p_mbuf* b = q->head.next;
      buf_unlink(b);
      release_locked(q, b);
    }
    drop_spares_locked(q);
    q->allocator = nullptr;
  }
  delete q;
}

zubo_p2p_mbuf* zubo_p2p_mbuf_alloc(zubo_p2p_mbuf_queue* q, int total, int headroom) {
  if (q == nullptr || bad_total(total, headroom)) return nullptr;
  return take_block(q, headroom, total - headroom, true);
}

zubo_p2p_mbuf* zubo_p2p_mbuf_alloc_uncharged(zubo_p2p_mbuf_queue* q, int total, int headroom) {
  if (q == nullptr || bad_total(total, headroom)) return nullptr;
  return take_block(q, headroom, total - headroom, false);
}

zubo_p2p_mbuf* zubo_p2p_mbuf_alloc_copy(zubo_p2p_mbuf_queue* q, int total, int headroom, int tailroom,
                                        const void* source, int copy_len) {
  if (q == nullptr || bad_total(total, headroom) || tailroom < 0 || copy_len < 0) return nullptr;
  if (headroom + tailroom > total || total - headroom < copy_len) return nullptr;
  // tailroom is left out of len so that put_tail can grow into it later; copy_len is bounded by
  // total - headroom, not by len.
  zubo_p2p_mbuf* b = take_block(q, headroom, total - headroom - tailroom, true);
  if (b != nullptr && source != nullptr && copy_len > 0) memcpy(b->data, source, static_cast<size_t>(copy_len));
  return b;
}

void zubo_p2p_mbuf_free(zubo_p2p_mbuf* b) {
  if (b == nullptr) return;
  zubo_p2p_mbuf_queue* q = b->queue;
  // The queue is taken from the buffer itself, so a buffer is freed under its own queue's mutex
  // whether or not it was ever pushed.
  std::lock_guard lock(q->mutex);
  release_locked(q, b);
}

uint8_t* zubo_p2p_mbuf_push_head(zubo_p2p_mbuf* b, int n) {
  // The room in front is the gap between storage and data: a buffer allocated with headroom 64 can
  // have up to 64 bytes prepended.
  if (n < 0 || b->data - b->storage < n) return nullptr;
  b->data -= n;
  b->len += n;
  return b->data;
}

uint8_t* zubo_p2p_mbuf_pull_head(zubo_p2p_mbuf* b, int n) {
  if (n < 0 || b->len < n) return nullptr;
  b->data += n;
  b->len -= n;
  return b->data;
}

uint8_t* zubo_p2p_mbuf_trim_tail(zubo_p2p_mbuf* b, int n) {
  if (n < 0 || b->len < n) return nullptr;
  b->len -= n;
  return b->data;
}

uint8_t* zubo_p2p_mbuf_put_tail(zubo_p2p_mbuf* b, int n) {
  // The room at the back runs from the current end of the data to the end of the 1568 storage
  // bytes.
  const uint8_t* end = b->storage + ZUBO_P2P_MBUF_STORAGE;
  if (n < 0 || end - (b->data + b->len) < n) return nullptr;
  b->len += n;
  return b->data;
}

int zubo_p2p_mbuf_queue_push(zubo_p2p_mbuf_queue* q, zubo_p2p_mbuf* b) {
  std::lock_guard lock(q->mutex);
  if (q->closed) return -1;
  buf_append(&q->head, b);
  // Counts payload bytes, not the 1600-byte charge; the charge stays until the buffer is freed.
  q->pushed += static_cast<uint64_t>(b->len);
  return 0;
}

zubo_p2p_mbuf* zubo_p2p_mbuf_queue_pop(zubo_p2p_mbuf_queue* q) {
  std::lock_guard lock(q->mutex);
  if (q->closed || list_empty(q)) return nullptr;
  zubo_p2p_mbuf* b = q->head.next;
  buf_unlink(b);
  q->popped += static_cast<uint64_t>(b->len);
  return b;
}

// Copies from the head buffer only, never across buffers. A head that fits whole is unlinked and
// released; a larger one has its front consumed in place. Returns -1 when closed, and 0 when empty
// or when length is not positive. Example: head len 1000 and length 400 return 400 and leave 600
// bytes at data + 400.
int zubo_p2p_mbuf_queue_read(zubo_p2p_mbuf_queue* q, void* dest, int length) {
  std::lock_guard lock(q->mutex);
  if (q->closed) return -1;
  if (list_empty(q) || length <= 0) return 0;
  zubo_p2p_mbuf* b = q->head.next;
  int n = b->len;
  if (n <= length) {
    memcpy(dest, b->data, static_cast<size_t>(n));
    buf_unlink(b);
    release_locked(q, b);
  } else {
    n = length;
    memcpy(dest, b->data, static_cast<size_t>(n));
    b->data += n;
    b->len -= n;
  }
  q->popped += static_cast<uint64_t>(n);
  return n;
}

void zubo_p2p_mbuf_queue_close(zubo_p2p_mbuf_queue* q) {
  std::lock_guard lock(q->mutex);
  // Queued buffers stay linked; pop and read refuse them, and they are released only when the
  // queue is destroyed.
  q->closed = 1;
  drop_spares_locked(q);
}

int zubo_p2p_mbuf_queue_check_closed(zubo_p2p_mbuf_queue* q) {
  std::lock_guard lock(q->mutex);
  return q->closed ? -1 : 0;
}

int zubo_p2p_mbuf_queue_is_closed_or_empty(zubo_p2p_mbuf_queue* q) {
  std::lock_guard lock(q->mutex);
  return q->closed || list_empty(q) ? 1 : 0;
}

// The result can be negative, since allocation checks the budget before it charges.
int zubo_p2p_mbuf_queue_room(zubo_p2p_mbuf_queue* q) {
  std::lock_guard lock(q->mutex);
  return q->capacity - q->charged;
}

int zubo_p2p_mbuf_queue_excess(zubo_p2p_mbuf_queue* q) {
  std::lock_guard lock(q->mutex);
  // Example: 330000 charged reports 10000, while 320000 or less reports 0.
  return q->charged > ZUBO_P2P_MBUF_EXCESS_BASE ? q->charged - ZUBO_P2P_MBUF_EXCESS_BASE : 0;
}

uint64_t zubo_p2p_mbuf_queue_pushed_total(zubo_p2p_mbuf_queue* q) {
  std::lock_guard lock(q->mutex);
  return q->pushed;
}

uint64_t zubo_p2p_mbuf_queue_popped_total(zubo_p2p_mbuf_queue* q) {
  std::lock_guard lock(q->mutex);
  return q->popped;
}
