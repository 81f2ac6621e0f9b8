// Frame lists of packetized video frames and plain packet queues.
#include "p2p/src/rtp/zubo_frame.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "p2p/src/rtp/zubo_h264_packetizer.h"
#include "p2p/src/rtp/zubo_rtp.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_rtc.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_frame"

namespace {

// Upper bound on index slots. Larger packet counts get a one-slot index (mask 0), so every
// sequence shares slot zero.
constexpr int kMaxIndex = 4096;

class Lock {
 public:
  explicit Lock(uv_mutex_t* m) : m_(m) { uv_mutex_lock(m_); }
  ~Lock() { uv_mutex_unlock(m_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  uv_mutex_t* m_;
};

// Smallest power of two >= packets; 1 below 2 or above the table limit.
uint32_t index_size(int packets) {
  // Examples: 100 packets gives 128 slots (mask 127), 4096 gives 4096, and 4097 gives 1.
  if (packets < 2 || packets > kMaxIndex) return 1;
  uint32_t size = 1;
  while (size < static_cast<uint32_t>(packets)) size <<= 1;
  return size;
}

void unlink_frame(zubo_p2p_rtc_frame_list_t* list, zubo_p2p_rtc_packetized_frame_t* f) {
  // Moving the cursor first means an unlinked frame can never remain the next frame to send.
  if (list->cursor == f) list->cursor = f->next;
  (f->prev != nullptr ? f->prev->next : list->head) = f->next;
  (f->next != nullptr ? f->next->prev : list->tail) = f->prev;
  f->next = f->prev = nullptr;
}

// Returns the frame's packets and frees it; the caller holds the list's mutex.
void destroy_frame(zubo_p2p_rtc_frame_list_t* list, zubo_p2p_rtc_packetized_frame_t* f) {
  zubo_p2p_rtc_packet_t* packet = f->packets.head;
  for (int i = 0; i < f->packets.count; ++i) {
    // The walk is bounded by count, and the assertion checks that the links hold at least count
    // packets.
    ZUBO_P2P_ASSERT(packet != ((void*)0));
    zubo_p2p_rtc_packet_t* next = packet->next;
    if (list != nullptr && list->index != nullptr) {
      // A slot is cleared only if it still names this packet. A newer packet with a colliding
      // sequence keeps its slot. A null list skips the index entirely.
      zubo_p2p_rtc_packet_t*& slot = list->index[static_cast<uint16_t>(packet->seq) & list->index_mask];
      if (slot == packet) slot = nullptr;
    }
    zubo_p2p_memory_pool_free(packet);
    packet = next;
  }
  // The frame came from zubo_p2p_zalloc and is released with free, while its packets go back to
  // their pool.
  free(f);
}

}  // namespace

zubo_p2p_rtc_packet_t* zubo_p2p_rtc_packet_alloc(zubo_p2p_memory_pool_t* pool) {
  auto* p = static_cast<zubo_p2p_rtc_packet_t*>(zubo_p2p_memory_pool_allocate(pool));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(*p));
  // capacity is the pool's whole unit size, which includes the bookkeeping and tag space, not only
  // the room.
  p->capacity = zubo_p2p_memory_pool_unit(pool);
  p->header_len = ZUBO_P2P_RTP_HDR_LEN;
  // Each new packet may be retransmitted at most three times.
  p->rtx_budget = 3;
  return p;
}

void zubo_p2p_rtc_packet_list_append(zubo_p2p_rtc_packet_list_t* list, zubo_p2p_rtc_packet_t* p) {
  p->next = nullptr;
  p->prev = list->tail;
  (list->tail != nullptr ? list->tail->next : list->head) = p;
  list->tail = p;
  list->count++;
}

void zubo_p2p_rtc_packet_list_release(zubo_p2p_rtc_packet_list_t* list) {
  for (zubo_p2p_rtc_packet_t* p = list->head; p != nullptr;) {
    zubo_p2p_rtc_packet_t* next = p->next;
    zubo_p2p_memory_pool_free(p);
    p = next;
  }
  *list = {};
}

// ---------------------------------------------------------------- frame list

zubo_p2p_rtc_frame_list_t* zubo_p2p_rtc_frame_list_create(int frames, int packets, int low_water, int room) {
  (void)frames;  // frames live on the heap; the list has no frame store of its own
  // Zeroed memory leaves head, tail, cursor, closed and the counters null or zero.
  auto* list = static_cast<zubo_p2p_rtc_frame_list_t*>(zubo_p2p_zalloc(sizeof(zubo_p2p_rtc_frame_list_t)));
  if (list == nullptr) {
    P2P_LOG_ERROR("frame list: create list failed (malloc)\n");
    return nullptr;
  }
  // Only the list memory exists at this point, so freeing it is enough.
  if (uv_mutex_init(&list->mutex) != 0) {
    free(list);
    return nullptr;
  }
  list->low_water = low_water;
  list->packet_pool = zubo_p2p_memory_pool_create(packets, zubo_p2p_rtc_packet_unit(room));
  const uint32_t size = index_size(packets);
  // An index is allocated even when it has a single slot.
  list->index = static_cast<zubo_p2p_rtc_packet_t**>(zubo_p2p_zalloc(sizeof(zubo_p2p_rtc_packet_t*) * size));
  list->index_mask = size - 1;
  if (list->packet_pool == nullptr || list->index == nullptr) {
    // destroy is reused for cleanup because the mutex is already initialised.
    zubo_p2p_rtc_frame_list_destroy(list);
    return nullptr;
  }
  return list;
}

void zubo_p2p_rtc_frame_list_destroy(zubo_p2p_rtc_frame_list_t* list) {
  if (list == nullptr) return;
  for (zubo_p2p_rtc_packetized_frame_t* f = list->head; f != nullptr;) {
    zubo_p2p_rtc_packetized_frame_t* next = f->next;
    // Passing null skips index clearing, since the index is freed just below.
    destroy_frame(nullptr, f);
    f = next;
  }
  uv_mutex_destroy(&list->mutex);
  // The frames' packets were returned above, before their pool is destroyed.
  zubo_p2p_memory_pool_destroy(list->packet_pool);
  free(list->index);
  free(list);
}

zubo_p2p_rtc_packetized_frame_t* zubo_p2p_rtc_packetize_frame(zubo_p2p_memory_pool_t* pool, const rtc_frame_t* frame) {
  auto* f = static_cast<zubo_p2p_rtc_packetized_frame_t*>(zubo_p2p_zalloc(sizeof(zubo_p2p_rtc_packetized_frame_t)));
  if (f == nullptr) return nullptr;
  f->type = frame->type;
  f->length = frame->length;
  f->timestamp = frame->timestamp;
  // pts arrives in microseconds; for example 1,234,567 us becomes 1234 ms.
  f->pts_ms = frame->pts / 1000;
  // -1 marks a frame whose packets have not been sent yet.
  f->first_seq = -1;
  // On failure, packets already produced are returned to the pool before the frame is freed.
  if (zubo_p2p_h264_packetize(pool, frame->data, frame->length, &f->packets) < 0) {
    P2P_LOG_WARN("packetize frame failed: h264 packetize failed\n");
    zubo_p2p_rtc_packet_list_release(&f->packets);
    free(f);
    return nullptr;
  }
  // The last packet of the frame carries the RTP marker.
  f->packets.tail->marker = 1;
  // Sending starts at the frame's first packet.
  f->cursor = f->packets.head;
  P2P_LOG_DEBUG("packetized frame: pts %llu, len %d, type %d, total_packet_number %d\n",
                static_cast<unsigned long long>(f->pts_ms), f->length, f->type, f->packets.count);
  return f;
}

void zubo_p2p_rtc_packetized_frame_destroy(zubo_p2p_rtc_frame_list_t* list, zubo_p2p_rtc_packetized_frame_t* frame) {
  if (frame == nullptr) return;
  // Neither path unlinks the frame, so it must already be out of the list, as it is after pop.
  if (list == nullptr) return destroy_frame(nullptr, frame);
  Lock lock(&list->mutex);
  destroy_frame(list, frame);
}

int zubo_p2p_rtc_frame_list_append(zubo_p2p_rtc_frame_list_t* list, zubo_p2p_rtc_packetized_frame_t* frame) {
  if (list == nullptr || frame == nullptr) return -1;
  Lock lock(&list->mutex);
  if (list->closed) {
    P2P_LOG_INFO("frame list closed\n");
    return -1;
  }
  frame->next = nullptr;
  frame->prev = list->tail;
  (list->tail != nullptr ? list->tail->next : list->head) = frame;
  list->tail = frame;
  // Numbers start at 1. When counter is INT_MAX - 1 the frame gets INT_MAX, counter resets to 0 so
  // the next frame is 1 again, and counter_wraps counts the resets.
  frame->number = list->counter + 1;
  if (list->counter == INT_MAX - 1) {
    list->counter = 0;
    list->counter_wraps++;
  } else {
    list->counter++;
  }
  // Becomes the reference point against which check_limit ages the oldest frames.
  list->newest_pts_ms = frame->pts_ms;
  P2P_LOG_DEBUG("frame %d: %d ms, %d bytes, %d packets\n", frame->number, static_cast<int>(frame->pts_ms),
                frame->length, frame->packets.count);
  // A null cursor means everything earlier was sent or the list was empty, so the new frame
  // becomes the next to send.
  if (list->cursor == nullptr) list->cursor = frame;
  return 0;
}

zubo_p2p_rtc_packetized_frame_t* zubo_p2p_rtc_frame_list_current(zubo_p2p_rtc_frame_list_t* list) {
  if (list == nullptr) return nullptr;
  Lock lock(&list->mutex);
  return list->cursor;
}

zubo_p2p_rtc_packetized_frame_t* zubo_p2p_rtc_frame_list_advance(zubo_p2p_rtc_frame_list_t* list) {
  if (list == nullptr) return nullptr;
  Lock lock(&list->mutex);
  // Advancing past the last frame leaves the cursor null until append sets it again.
  if (list->cursor != nullptr) list->cursor = list->cursor->next;
  return list->cursor;
}

zubo_p2p_rtc_packet_t* zubo_p2p_rtc_packetized_frame_first(zubo_p2p_rtc_packetized_frame_t* frame) {
  return frame == nullptr ? nullptr : frame->packets.head;
}

zubo_p2p_rtc_packet_t* zubo_p2p_rtc_packetized_frame_last(zubo_p2p_rtc_packetized_frame_t* frame) {
  return frame == nullptr ? nullptr : frame->packets.tail;
}

zubo_p2p_rtc_packet_t* zubo_p2p_rtc_packetized_frame_current(zubo_p2p_rtc_packetized_frame_t* frame) {
  return frame == nullptr ? nullptr : frame->cursor;
}

// The per-frame packet cursor is moved without taking the list mutex.
zubo_p2p_rtc_packet_t* zubo_p2p_rtc_packetized_frame_advance(zubo_p2p_rtc_packetized_frame_t* frame) {
  if (frame == nullptr) return nullptr;
  if (frame->cursor != nullptr) frame->cursor = frame->cursor->next;
  return frame->cursor;
}

int zubo_p2p_rtc_frame_list_index_packet(zubo_p2p_rtc_frame_list_t* list, uint16_t seq, zubo_p2p_rtc_packet_t* p) {
  if (list == nullptr) return -1;
  Lock lock(&list->mutex);
  // Overwrites whatever the slot held; with mask 127, sequences 5 and 133 share slot 5.
  list->index[seq & list->index_mask] = p;
  return 0;
}

int zubo_p2p_rtc_frame_list_find_packet(zubo_p2p_rtc_frame_list_t* list, uint16_t seq, zubo_p2p_rtc_packet_t** p) {
  if (list == nullptr) return -1;
  Lock lock(&list->mutex);
  zubo_p2p_rtc_packet_t* slot = list->index[seq & list->index_mask];
  // Comparing the stored sequence on 16 bits turns a collision into a miss rather than a wrong
  // packet.
  if (slot == nullptr || static_cast<uint16_t>(slot->seq) != seq) return -1;
  *p = slot;
  return 0;
}

int zubo_p2p_rtc_frame_list_check_limit(zubo_p2p_rtc_frame_list_t* list, uint64_t age_ms) {
  if (list == nullptr) return -1;
  Lock lock(&list->mutex);
  // An empty list ends the walk: packets held by a caller may keep the pool low.
  while (zubo_p2p_rtc_packetized_frame_t* oldest = list->head) {
    // Example: newest 5000 ms, oldest 2900 ms and age_ms 2000 gives 2100 >= 2000, so the oldest
    // frame is dropped.
    const bool too_old = list->newest_pts_ms - oldest->pts_ms >= age_ms;
    // While free packets stay below low_water, even recent frames are dropped, oldest first.
    const bool low = zubo_p2p_memory_pool_free_count(list->packet_pool) < list->low_water;
    if (!too_old && !low) break;
    // Unlinking first moves the list cursor past the dropped frame.
    unlink_frame(list, oldest);
    destroy_frame(list, oldest);
  }
  return 0;
}

int zubo_p2p_rtc_frame_list_close(zubo_p2p_rtc_frame_list_t* list) {
  if (list == nullptr) return -1;
  Lock lock(&list->mutex);
  // Closing only sets the flag. Frames stay in place until destroy, while append and pop refuse
  // them from now on.
  list->closed = 1;
  P2P_LOG_INFO("frame list set close flag\n");
  return 0;
}

int zubo_p2p_rtc_frame_list_is_closed(zubo_p2p_rtc_frame_list_t* list) {
  if (list == nullptr) return -1;
  Lock lock(&list->mutex);
  // Returns -1 when closed and 0 when open; a null list also gives -1.
  return list->closed ? -1 : 0;
}

int zubo_p2p_rtc_frame_list_pop(zubo_p2p_rtc_frame_list_t* list, zubo_p2p_rtc_packetized_frame_t** frame) {
  if (list == nullptr) return -1;
  Lock lock(&list->mutex);
  if (list->closed) {
    P2P_LOG_INFO("frame list closed\n");
    return -1;
  }
  *frame = list->head;
  // The popped frame now belongs to the caller, who frees it with
  // zubo_p2p_rtc_packetized_frame_destroy. Its packets stay indexed until then.
  if (list->head != nullptr) unlink_frame(list, list->head);
  return 0;
}

void zubo_p2p_rtc_frame_list_dump(zubo_p2p_rtc_frame_list_t* list) {
  if (list == nullptr) return;
  Lock lock(&list->mutex);
  P2P_LOG_INFO("dump frame list:\n");
  for (zubo_p2p_rtc_packetized_frame_t* f = list->head; f != nullptr; f = f->next) {
    P2P_LOG_INFO("packetized frame %d, %d, %d, %llu, %d, %d\n", f->number, f->type, f->length,
                 static_cast<unsigned long long>(f->pts_ms), f->first_seq, f->packets.count);
    for (zubo_p2p_rtc_packet_t* p = f->packets.head; p != nullptr; p = p->next) {
      P2P_LOG_INFO("pkt: %p: %d, %d, %d = %d + %d + %d\n", static_cast<void*>(p), p->marker, p->capacity, p->length,
                   p->header_len, p->extra_len, p->payload_len);
      zubo_p2p_rtp_dump_rtp_hdr(p->rtp_header);
    }
  }
}

// ---------------------------------------------------------------- packet queue

zubo_p2p_rtc_pkt_queue_t* zubo_p2p_rtc_pkt_queue_create(int count, int room) {
  auto* q = static_cast<zubo_p2p_rtc_pkt_queue_t*>(zubo_p2p_zalloc(sizeof(zubo_p2p_rtc_pkt_queue_t)));
  if (q == nullptr) return nullptr;
  if (uv_mutex_init(&q->mutex) != 0) {
    free(q);
    return nullptr;
  }
  // The queue has its own pool; callers take packets from it with zubo_p2p_rtc_packet_alloc.
  q->pool = zubo_p2p_memory_pool_create(count, zubo_p2p_rtc_packet_unit(room));
  if (q->pool == nullptr) {
    uv_mutex_destroy(&q->mutex);
    free(q);
    return nullptr;
  }
  // capacity records the pool size; push does not compare count against it.
  q->capacity = count;
  return q;
}

int zubo_p2p_rtc_pkt_queue_push(zubo_p2p_rtc_pkt_queue_t* q, zubo_p2p_rtc_packet_t* p) {
  if (q == nullptr || p == nullptr) return -1;
  Lock lock(&q->mutex);
  if (q->closed) {
    P2P_LOG_INFO("frame list closed\n");
    return -1;
  }
  p->next = nullptr;
  p->prev = q->tail;
  (q->tail != nullptr ? q->tail->next : q->head) = p;
  q->tail = p;
  q->count++;
  return 0;
}

int zubo_p2p_rtc_pkt_queue_pop(zubo_p2p_rtc_pkt_queue_t* q, zubo_p2p_rtc_packet_t** p) {
  if (q == nullptr) return -1;
  Lock lock(&q->mutex);
  if (q->closed) {
    P2P_LOG_INFO("frame list closed\n");
    return -1;
  }
  zubo_p2p_rtc_packet_t* head = q->head;
  *p = head;
  if (head != nullptr) {
    q->head = head->next;
    (q->head != nullptr ? q->head->prev : q->tail) = nullptr;
    head->next = head->prev = nullptr;
    q->count--;
  }
  return 0;
}

int zubo_p2p_rtc_pkt_queue_close(zubo_p2p_rtc_pkt_queue_t* q) {
  if (q == nullptr) return -1;
  Lock lock(&q->mutex);
  q->closed = 1;
  P2P_LOG_INFO("frame list set close flag\n");
  return 0;
}

int zubo_p2p_rtc_pkt_queue_is_closed(zubo_p2p_rtc_pkt_queue_t* q) {
  if (q == nullptr) return -1;
  Lock lock(&q->mutex);
  return q->closed ? -1 : 0;
}

void zubo_p2p_rtc_pkt_queue_destroy(zubo_p2p_rtc_pkt_queue_t* q) {
  if (q == nullptr) return;
  uv_mutex_destroy(&q->mutex);
  // Packets still queued go back to the pool before it is destroyed.
  for (zubo_p2p_rtc_packet_t* p = q->head; p != nullptr;) {
    zubo_p2p_rtc_packet_t* next = p->next;
    zubo_p2p_memory_pool_free(p);
    p = next;
  }
  zubo_p2p_memory_pool_destroy(q->pool);
  free(q);
}
