#pragma once
// Send and receive queues of WebRTC-type sessions: packet units, packetized frames in
// a frame list with a sequence index for retransmission, and plain packet queues.
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "p2p/src/zubo_pool.h"

struct rtc_frame_t;

// One unit of a packet pool: 64 bytes of bookkeeping, the RTP header, the payload.
struct zubo_p2p_rtc_packet_t {
  zubo_p2p_rtc_packet_t* next;  // within its frame or queue
  zubo_p2p_rtc_packet_t* prev;
  int capacity;    // the pool's unit size
  int length;      // RTP header + payload (+ SRTP tag once protected)
  int header_len;  // 12
  int extra_len;   // 0
  int payload_len;
  int marker;           // 1 on the last packet of a frame
  int rtx_budget;       // retransmissions left, 3 at creation
  int rtx_interval_ms;  // minimum interval between retransmissions, 0 until the first
  uint64_t last_send_ms;
  uint64_t seq;  // RTP sequence, written when first sent
  uint8_t rtp_header[12];
};

constexpr int ZUBO_P2P_RTC_PACKET_BOOKKEEPING = 64;
constexpr int ZUBO_P2P_RTC_PACKET_PAYLOAD_OFFSET = ZUBO_P2P_RTC_PACKET_BOOKKEEPING + 12;
constexpr int ZUBO_P2P_SRTP_TAG_LEN = 10;
static_assert(offsetof(zubo_p2p_rtc_packet_t, rtp_header) == ZUBO_P2P_RTC_PACKET_BOOKKEEPING);

// Pool unit for a given room of RTP header and payload: bookkeeping in front and the
// SRTP tag behind, so protecting a full packet in place never overruns its unit.
constexpr int zubo_p2p_rtc_packet_unit(int room) {
  return room + ZUBO_P2P_RTC_PACKET_BOOKKEEPING + ZUBO_P2P_SRTP_TAG_LEN;
}

inline uint8_t* zubo_p2p_rtc_packet_payload(zubo_p2p_rtc_packet_t* p) {
  return reinterpret_cast<uint8_t*>(p) + ZUBO_P2P_RTC_PACKET_PAYLOAD_OFFSET;
}

// A unit from the pool with fresh bookkeeping (capacity, header 12, budget 3); none when
// the pool is empty.
zubo_p2p_rtc_packet_t* zubo_p2p_rtc_packet_alloc(zubo_p2p_memory_pool_t* pool);

// Packets of one frame, in order.
struct zubo_p2p_rtc_packet_list_t {
  zubo_p2p_rtc_packet_t* head;
  zubo_p2p_rtc_packet_t* tail;
  int count;
};

void zubo_p2p_rtc_packet_list_append(zubo_p2p_rtc_packet_list_t* list, zubo_p2p_rtc_packet_t* p);
// Returns every packet of the list to its pool.
void zubo_p2p_rtc_packet_list_release(zubo_p2p_rtc_packet_list_t* list);

struct zubo_p2p_rtc_packetized_frame_t {
  zubo_p2p_rtc_packetized_frame_t* next;  // within the frame list
  zubo_p2p_rtc_packetized_frame_t* prev;
  zubo_p2p_rtc_packet_t* cursor;  // next packet to send
  int type;
  int length;
  uint64_t timestamp;  // ms, from the frame
  uint64_t pts_ms;     // the frame's pts (us) / 1000
  zubo_p2p_rtc_packet_list_t packets;
  int number;     // assigned on append
  int first_seq;  // RTP sequence of its first packet, -1 until sent
};

struct zubo_p2p_rtc_frame_list_t {
  zubo_p2p_rtc_packetized_frame_t* head;  // oldest first
  zubo_p2p_rtc_packetized_frame_t* tail;
  zubo_p2p_rtc_packetized_frame_t* cursor;  // next frame with packets to send
  uv_mutex_t mutex;
  zubo_p2p_memory_pool_t* packet_pool;
  int closed;
  uint64_t newest_pts_ms;
  int counter;
  int counter_wraps;
  zubo_p2p_rtc_packet_t** index;
  uint32_t index_mask;
  int low_water;  // free packets below which old frames are dropped
};

// room: bytes of RTP header and payload per packet.
zubo_p2p_rtc_frame_list_t* zubo_p2p_rtc_frame_list_create(int frames, int packets, int low_water, int room);
void zubo_p2p_rtc_frame_list_destroy(zubo_p2p_rtc_frame_list_t* list);

// Cuts an H.264 frame into a new packetized frame; none on failure (nothing kept).
zubo_p2p_rtc_packetized_frame_t* zubo_p2p_rtc_packetize_frame(zubo_p2p_memory_pool_t* pool, const rtc_frame_t* frame);
// Returns its packets (clearing index slots that still name them) and frees it.
void zubo_p2p_rtc_packetized_frame_destroy(zubo_p2p_rtc_frame_list_t* list, zubo_p2p_rtc_packetized_frame_t* frame);

// -1 when closed (the caller still owns and destroys the frame), else 0.
int zubo_p2p_rtc_frame_list_append(zubo_p2p_rtc_frame_list_t* list, zubo_p2p_rtc_packetized_frame_t* frame);
zubo_p2p_rtc_packetized_frame_t* zubo_p2p_rtc_frame_list_current(zubo_p2p_rtc_frame_list_t* list);
zubo_p2p_rtc_packetized_frame_t* zubo_p2p_rtc_frame_list_advance(zubo_p2p_rtc_frame_list_t* list);

zubo_p2p_rtc_packet_t* zubo_p2p_rtc_packetized_frame_first(zubo_p2p_rtc_packetized_frame_t* frame);
zubo_p2p_rtc_packet_t* zubo_p2p_rtc_packetized_frame_last(zubo_p2p_rtc_packetized_frame_t* frame);
zubo_p2p_rtc_packet_t* zubo_p2p_rtc_packetized_frame_current(zubo_p2p_rtc_packetized_frame_t* frame);
zubo_p2p_rtc_packet_t* zubo_p2p_rtc_packetized_frame_advance(zubo_p2p_rtc_packetized_frame_t* frame);

// Retransmission index, by 16-bit wire sequence.
int zubo_p2p_rtc_frame_list_index_packet(zubo_p2p_rtc_frame_list_t* list, uint16_t seq, zubo_p2p_rtc_packet_t* p);
int zubo_p2p_rtc_frame_list_find_packet(zubo_p2p_rtc_frame_list_t* list, uint16_t seq, zubo_p2p_rtc_packet_t** p);

// Drops the oldest frames while they are age_ms older than the newest or the packet
// pool runs below the low-water mark; 0.
int zubo_p2p_rtc_frame_list_check_limit(zubo_p2p_rtc_frame_list_t* list, uint64_t age_ms);
int zubo_p2p_rtc_frame_list_close(zubo_p2p_rtc_frame_list_t* list);
int zubo_p2p_rtc_frame_list_is_closed(zubo_p2p_rtc_frame_list_t* list);
// Removes the oldest frame (none when empty); -1 when closed.
int zubo_p2p_rtc_frame_list_pop(zubo_p2p_rtc_frame_list_t* list, zubo_p2p_rtc_packetized_frame_t** frame);
void zubo_p2p_rtc_frame_list_dump(zubo_p2p_rtc_frame_list_t* list);

// Plain queue of packets taken from its own pool and filled by the caller.
struct zubo_p2p_rtc_pkt_queue_t {
  zubo_p2p_rtc_packet_t* head;
  zubo_p2p_rtc_packet_t* tail;
  uv_mutex_t mutex;
  int count;
  int capacity;
  int closed;
  zubo_p2p_memory_pool_t* pool;
};

// room: bytes of RTP header and payload per packet.
zubo_p2p_rtc_pkt_queue_t* zubo_p2p_rtc_pkt_queue_create(int count, int room);
int zubo_p2p_rtc_pkt_queue_push(zubo_p2p_rtc_pkt_queue_t* queue, zubo_p2p_rtc_packet_t* p);
// 0 with the head packet or none; -1 when closed.
int zubo_p2p_rtc_pkt_queue_pop(zubo_p2p_rtc_pkt_queue_t* queue, zubo_p2p_rtc_packet_t** p);
int zubo_p2p_rtc_pkt_queue_close(zubo_p2p_rtc_pkt_queue_t* queue);
int zubo_p2p_rtc_pkt_queue_is_closed(zubo_p2p_rtc_pkt_queue_t* queue);
void zubo_p2p_rtc_pkt_queue_destroy(zubo_p2p_rtc_pkt_queue_t* queue);
