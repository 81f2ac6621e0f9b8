#pragma once
// Block allocator of fixed-size blocks carved from page-rounded slabs, and the
// 1600-byte buffers charged against a per-queue byte budget.
#include <cstddef>
#include <cstdint>

struct zubo_p2p_block_allocator_t;

zubo_p2p_block_allocator_t* zubo_p2p_block_allocator_create(int unit, int count_hint);
// User area of one block; none when a new slab cannot be allocated.
void* zubo_p2p_block_alloc(zubo_p2p_block_allocator_t* allocator);
void zubo_p2p_block_free(void* block);
// Frees every slab; a block still in use stops the process.
void zubo_p2p_block_allocator_destroy(zubo_p2p_block_allocator_t* allocator);

struct zubo_p2p_mbuf_queue;

// One buffer: this header at the start of a block, its storage behind it.
struct zubo_p2p_mbuf {
  zubo_p2p_mbuf* next;
  zubo_p2p_mbuf* prev;
  zubo_p2p_mbuf_queue* queue;
  uint8_t* storage;
  uint8_t* data;  // first valid byte
  int len;        // valid bytes
  int size;       // bytes charged
  int flags;      // ZUBO_P2P_MBUF_UNCHARGED
};

inline constexpr int ZUBO_P2P_MBUF_SIZE = 1600;     // charge of one buffer
inline constexpr int ZUBO_P2P_MBUF_STORAGE = 1568;  // bytes behind the header
inline constexpr int ZUBO_P2P_MBUF_UNCHARGED = 1;
// Unit of the block allocator that backs buffer queues.
inline constexpr int ZUBO_P2P_MBUF_BLOCK_UNIT =
    static_cast<int>(sizeof(zubo_p2p_mbuf)) + ZUBO_P2P_MBUF_STORAGE;
// Charged bytes above which a queue reports an excess.
inline constexpr int ZUBO_P2P_MBUF_EXCESS_BASE = 320000;

// Empty open queue with a budget of capacity bytes; none when the allocator's
// unit cannot hold a buffer or memory is short.
zubo_p2p_mbuf_queue* zubo_p2p_mbuf_queue_create(int capacity, zubo_p2p_block_allocator_t* allocator);
void zubo_p2p_mbuf_queue_destroy(zubo_p2p_mbuf_queue* queue);

// Charged buffer with data = storage + headroom and len = total - headroom; none when
// closed-budget (charged >= capacity), headroom > total or total > the storage.
zubo_p2p_mbuf* zubo_p2p_mbuf_alloc(zubo_p2p_mbuf_queue* queue, int total, int headroom);
zubo_p2p_mbuf* zubo_p2p_mbuf_alloc_uncharged(zubo_p2p_mbuf_queue* queue, int total, int headroom);
// Charged buffer with len = total - headroom - tailroom and copy_len bytes of source
// at data; none also when headroom + tailroom > total or copy_len > total - headroom.
zubo_p2p_mbuf* zubo_p2p_mbuf_alloc_copy(zubo_p2p_mbuf_queue* queue, int total, int headroom,
                                        int tailroom, const void* source, int copy_len);
void zubo_p2p_mbuf_free(zubo_p2p_mbuf* buf);

uint8_t* zubo_p2p_mbuf_push_head(zubo_p2p_mbuf* buf, int n);
uint8_t* zubo_p2p_mbuf_pull_head(zubo_p2p_mbuf* buf, int n);
uint8_t* zubo_p2p_mbuf_trim_tail(zubo_p2p_mbuf* buf, int n);
uint8_t* zubo_p2p_mbuf_put_tail(zubo_p2p_mbuf* buf, int n);

int zubo_p2p_mbuf_queue_push(zubo_p2p_mbuf_queue* queue, zubo_p2p_mbuf* buf);
zubo_p2p_mbuf* zubo_p2p_mbuf_queue_pop(zubo_p2p_mbuf_queue* queue);
int zubo_p2p_mbuf_queue_read(zubo_p2p_mbuf_queue* queue, void* dest, int length);
void zubo_p2p_mbuf_queue_close(zubo_p2p_mbuf_queue* queue);
int zubo_p2p_mbuf_queue_check_closed(zubo_p2p_mbuf_queue* queue);
int zubo_p2p_mbuf_queue_is_closed_or_empty(zubo_p2p_mbuf_queue* queue);
int zubo_p2p_mbuf_queue_room(zubo_p2p_mbuf_queue* queue);
int zubo_p2p_mbuf_queue_excess(zubo_p2p_mbuf_queue* queue);
uint64_t zubo_p2p_mbuf_queue_pushed_total(zubo_p2p_mbuf_queue* queue);
uint64_t zubo_p2p_mbuf_queue_popped_total(zubo_p2p_mbuf_queue* queue);
