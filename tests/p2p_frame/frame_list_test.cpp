// Frame lists: append and cursors, the age and low-water limit, the retransmission
// index, close, and packet queues; callers appending while a worker sends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p/src/rtp/zubo_frame.h"
#include "p2p/src/zubo_rtc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An access unit of packets NAL units of 1000 bytes (one STAP-A packet each).
Bytes access_unit(int packets) {
  // Each unit is a four-byte start code, header 0x41 and 1000 body bytes, each with the top bit
  // set, so no zero byte can form a start code inside a body; a unit is 1005 bytes.
  Bytes out;
  for (int i = 0; i < packets; ++i) {
    out.insert(out.end(), {0, 0, 0, 1, 0x41});
    for (int j = 0; j < 1000; ++j) out.push_back(static_cast<uint8_t>(0x80 | j));
  }
  return out;
}

// pts is given in milliseconds and stored in microseconds (10 becomes 10000), with timestamp left
// in milliseconds; the frame is only packetized from the list's pool, not appended, and comes back
// null when the pool runs short.
zubo_p2p_rtc_packetized_frame_t* make_frame(zubo_p2p_rtc_frame_list_t* list, uint64_t pts_ms, int packets = 1) {
  const Bytes data = access_unit(packets);
  rtc_frame_t f{};
  f.data = const_cast<uint8_t*>(data.data());
  f.length = static_cast<int>(data.size());
  f.pts = pts_ms * 1000;
  f.timestamp = pts_ms;
  f.type = 1;
  return zubo_p2p_rtc_packetize_frame(list->packet_pool, &f);
}

std::vector<uint64_t> pts_of(zubo_p2p_rtc_frame_list_t* list) {
  std::vector<uint64_t> out;
  // Walks from head by next, oldest first, so the vector shows both which frames are left and
  // their order.
  for (auto* f = list->head; f != nullptr; f = f->next) out.push_back(f->pts_ms);
  return out;
}

struct List {
  zubo_p2p_rtc_frame_list_t* l;
  // packets sizes the list's packet pool and low_water is the free count check_limit works toward.
  List(int packets, int low_water) : l(zubo_p2p_rtc_frame_list_create(100, packets, low_water, 1500)) {}
  ~List() { zubo_p2p_rtc_frame_list_destroy(l); }
};

TEST(FrameList, LimitTable) {
  struct Row {
    const char* name;
    int packets, low_water;
    std::vector<uint64_t> pts;  // one frame each, of packets_each packets
    int packets_each;
    int held;  // packets a caller holds outside the list
    std::vector<uint64_t> left;
  };
  // Row 1: the newest pts is 2500, so 0 and 500 (2500 and 2000 ms older) go and 1000 stays. Row 3:
  // four frames of 2 use 8 of 10 packets, leaving 2 free; dropping 0 leaves 4, still under 5, and
  // dropping 40 leaves 6. Row 5: the held 6 and two frames of 1 leave 2 free; dropping both frames
  // still leaves only 4, so the list ends empty.
  const Row rows[] = {
      {"2500 ms span drops frames 2000 ms older",
       64,
       0,
       {0, 500, 1000, 1500, 2000, 2500},
       1,
       0,
       {1000, 1500, 2000, 2500}},
      {"1999 ms span keeps all", 64, 0, {1, 1000, 2000}, 1, 0, {1, 1000, 2000}},
      {"low store drops until enough are free", 10, 5, {0, 40, 80, 120}, 2, 0, {80, 120}},
      {"pts stepping back flushes the later-stamped frames", 64, 0, {1000, 1100, 500}, 1, 0, {500}},
      {"packets held by a caller empty the list and stop", 10, 5, {0, 40}, 1, 6, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    List list(r.packets, r.low_water);
    ASSERT_NE(list.l, nullptr);
    // The held frame takes packets from the same pool but is never appended, so check_limit cannot
    // free them.
    zubo_p2p_rtc_packetized_frame_t* held = r.held > 0 ? make_frame(list.l, 9999, r.held) : nullptr;
    for (uint64_t pts : r.pts) {
      zubo_p2p_rtc_packetized_frame_t* f = make_frame(list.l, pts, r.packets_each);
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(zubo_p2p_rtc_frame_list_append(list.l, f), 0);
    }
    // check_limit returns 0 in every row, including the one where low water is never reached.
    EXPECT_EQ(zubo_p2p_rtc_frame_list_check_limit(list.l, 2000), 0);
    EXPECT_EQ(pts_of(list.l), r.left);
    EXPECT_EQ(zubo_p2p_rtc_frame_list_current(list.l), list.l->head) << "the cursor moves past dropped frames";
    zubo_p2p_rtc_packetized_frame_destroy(list.l, held);
  }
}

TEST(FrameList, AppendNumbersAndCursors) {
  List list(32, 0);
  EXPECT_EQ(zubo_p2p_rtc_frame_list_current(list.l), nullptr);
  auto* a = make_frame(list.l, 10, 3);
  auto* b = make_frame(list.l, 50, 1);
  ASSERT_EQ(zubo_p2p_rtc_frame_list_append(list.l, a), 0);
  ASSERT_EQ(zubo_p2p_rtc_frame_list_append(list.l, b), 0);
  // Numbers start at 1 and go up by one per append; newest_pts_ms follows the last frame appended.
  EXPECT_EQ(a->number, 1);
  EXPECT_EQ(b->number, 2);
  EXPECT_EQ(list.l->newest_pts_ms, 50u);
  EXPECT_EQ(zubo_p2p_rtc_frame_list_current(list.l), a);
  // A packetized frame carries its own packet cursor, which starts on the first packet; after the
  // last packet, advance returns null.
  EXPECT_EQ(zubo_p2p_rtc_packetized_frame_current(a), zubo_p2p_rtc_packetized_frame_first(a));
  EXPECT_NE(zubo_p2p_rtc_packetized_frame_advance(a), nullptr);
  EXPECT_EQ(zubo_p2p_rtc_packetized_frame_advance(a), zubo_p2p_rtc_packetized_frame_last(a));
  EXPECT_EQ(zubo_p2p_rtc_packetized_frame_advance(a), nullptr);
  // The list cursor moves independently of head; once it is past the last frame, current stays
  // null until something is appended.
  EXPECT_EQ(zubo_p2p_rtc_frame_list_advance(list.l), b);
  EXPECT_EQ(zubo_p2p_rtc_frame_list_advance(list.l), nullptr);
  auto* c = make_frame(list.l, 90);
  ASSERT_EQ(zubo_p2p_rtc_frame_list_append(list.l, c), 0);
  EXPECT_EQ(zubo_p2p_rtc_frame_list_current(list.l), c) << "a new frame becomes the cursor when there is none";
  zubo_p2p_rtc_packetized_frame_t* popped = nullptr;
  // pop takes the head (a), even though the cursor has already gone past it; the popped frame
  // belongs to the caller, who returns its packets through destroy.
  ASSERT_EQ(zubo_p2p_rtc_frame_list_pop(list.l, &popped), 0);
  EXPECT_EQ(popped, a);
  zubo_p2p_rtc_packetized_frame_destroy(list.l, popped);
  zubo_p2p_rtc_frame_list_dump(list.l);
}

TEST(FrameList, ClosedListRefusesAndTheCallerDestroys) {
  List list(8, 0);
  auto* f = make_frame(list.l, 0, 2);
  EXPECT_EQ(zubo_p2p_rtc_frame_list_is_closed(list.l), 0);
  zubo_p2p_rtc_frame_list_close(list.l);
  // is_closed reports a closed list as -1, not 1.
  EXPECT_EQ(zubo_p2p_rtc_frame_list_is_closed(list.l), -1);
  // A refused frame stays with the caller, which is why its 2 packets are still out of the pool (6
  // of 8 free) until destroy.
  EXPECT_EQ(zubo_p2p_rtc_frame_list_append(list.l, f), -1);
  zubo_p2p_rtc_packetized_frame_t* popped = nullptr;
  EXPECT_EQ(zubo_p2p_rtc_frame_list_pop(list.l, &popped), -1);
  EXPECT_EQ(zubo_p2p_memory_pool_free_count(list.l->packet_pool), 6);
  zubo_p2p_rtc_packetized_frame_destroy(list.l, f);
  EXPECT_EQ(zubo_p2p_memory_pool_free_count(list.l->packet_pool), 8);
}

TEST(FrameList, IndexTable) {
  struct Row {
    int packets;
    uint32_t size;
  };
  // The index has the next power of two at or above packets slots (3 gives 4, 100 gives 128, 4096
  // stays 4096), and 4097 gives a single slot.
  const Row rows[] = {{1, 1}, {2, 2}, {3, 4}, {100, 128}, {4096, 4096}, {4097, 1}};
  for (const Row& r : rows) {
    List list(r.packets, 0);
    ASSERT_NE(list.l, nullptr);
    EXPECT_EQ(list.l->index_mask + 1, r.size) << r.packets;
  }
}

TEST(FrameList, SequenceIndexFindsByWireSequence) {
  List list(4, 0);  // table of 4 slots
  auto* f = make_frame(list.l, 0, 4);
  ASSERT_EQ(zubo_p2p_rtc_frame_list_append(list.l, f), 0);
  // Stamped across the wrap with the extended counter: 65534, 65535, 65536, 65537.
  uint64_t ext = 65534;
  for (auto* p = f->packets.head; p != nullptr; p = p->next, ++ext) {
    p->seq = ext;
    zubo_p2p_rtc_frame_list_index_packet(list.l, static_cast<uint16_t>(ext), p);
  }
  struct Row {
    uint16_t seq;
    int rc;
    zubo_p2p_rtc_packet_t* want;
  };
  auto* p0 = f->packets.head;
  auto* p3 = f->packets.tail;
  // 2 falls into slot 2, which holds 65534, and 5 falls into slot 1, which holds 1; the stored 16
  // bits differ, so both miss with -1 instead of returning the wrong packet.
  const Row rows[] = {{65534, 0, p0},  {65535, 0, p0->next}, {0, 0, p3->prev},
                      {1, 0, p3},      {2, -1, nullptr},  // slot of 65534, another sequence
                      {5, -1, nullptr}};
  for (const Row& r : rows) {
    zubo_p2p_rtc_packet_t* got = nullptr;
    EXPECT_EQ(zubo_p2p_rtc_frame_list_find_packet(list.l, r.seq, &got), r.rc) << r.seq;
    EXPECT_EQ(got, r.want) << r.seq;
  }
  zubo_p2p_rtc_packet_t* got = nullptr;
  // 65538 wraps to 2, the same miss as the row for 2.
  EXPECT_EQ(zubo_p2p_rtc_frame_list_find_packet(list.l, 65538 & 0xFFFF, &got), -1);
}

TEST(FrameList, ReusedSlotFindsNothing) {
  List list(8, 0);  // table of 8 slots
  auto* f = make_frame(list.l, 0, 2);
  ASSERT_EQ(zubo_p2p_rtc_frame_list_append(list.l, f), 0);
  zubo_p2p_rtc_packet_t* first = f->packets.head;
  zubo_p2p_rtc_packet_t* later = f->packets.tail;
  first->seq = 10;
  zubo_p2p_rtc_frame_list_index_packet(list.l, 10, first);
  // 10 and 18 both fall into slot 2 of 8, so indexing 18 replaces 10 and a lookup of 10 now
  // misses.
  later->seq = 18;  // same slot, 8 sequences on
  zubo_p2p_rtc_frame_list_index_packet(list.l, 18, later);
  zubo_p2p_rtc_packet_t* got = nullptr;
  EXPECT_EQ(zubo_p2p_rtc_frame_list_find_packet(list.l, 10, &got), -1);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(zubo_p2p_rtc_frame_list_find_packet(list.l, 18, &got), 0);
  EXPECT_EQ(got, later);
}

TEST(FrameList, DroppedFramesLeaveNoIndexEntry) {
  List list(8, 0);
  auto* old_frame = make_frame(list.l, 0, 2);
  ASSERT_EQ(zubo_p2p_rtc_frame_list_append(list.l, old_frame), 0);
  uint16_t seq = 100;
  for (auto* p = old_frame->packets.head; p != nullptr; p = p->next, ++seq) {
    p->seq = seq;
    zubo_p2p_rtc_frame_list_index_packet(list.l, seq, p);
  }
  // A frame at 3000 makes the first frame 3000 ms old, so check_limit(2000) drops it and frees the
  // indexed packets.
  ASSERT_EQ(zubo_p2p_rtc_frame_list_append(list.l, make_frame(list.l, 3000, 1)), 0);
  zubo_p2p_rtc_frame_list_check_limit(list.l, 2000);
  ASSERT_EQ(pts_of(list.l), std::vector<uint64_t>{3000});
  zubo_p2p_rtc_packet_t* got = nullptr;
  EXPECT_EQ(zubo_p2p_rtc_frame_list_find_packet(list.l, 100, &got), -1) << "a freed packet is never handed out";
  EXPECT_EQ(zubo_p2p_rtc_frame_list_find_packet(list.l, 101, &got), -1);
}

TEST(PacketQueue, FifoCloseAndDestroy) {
  zubo_p2p_rtc_pkt_queue_t* q = zubo_p2p_rtc_pkt_queue_create(3, 500);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->capacity, 3);
  std::vector<zubo_p2p_rtc_packet_t*> taken;
  for (int i = 0; i < 3; ++i) {
    zubo_p2p_rtc_packet_t* p = zubo_p2p_rtc_packet_alloc(q->pool);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->capacity, 500 + 64 + 10);
    p->payload_len = i;
    taken.push_back(p);
  }
  // The pool holds exactly capacity packets, so a fourth alloc fails while three are out.
  EXPECT_EQ(zubo_p2p_rtc_packet_alloc(q->pool), nullptr);
  for (auto* p : taken) EXPECT_EQ(zubo_p2p_rtc_pkt_queue_push(q, p), 0);
  EXPECT_EQ(q->count, 3);
  zubo_p2p_rtc_packet_t* p = nullptr;
  ASSERT_EQ(zubo_p2p_rtc_pkt_queue_pop(q, &p), 0);
  EXPECT_EQ(p, taken[0]);
  EXPECT_EQ(q->count, 2);
  // A popped packet belongs to the caller and goes straight back to the pool.
  zubo_p2p_memory_pool_free(p);
  ASSERT_EQ(zubo_p2p_rtc_pkt_queue_pop(q, &p), 0);
  EXPECT_EQ(p, taken[1]);
  EXPECT_EQ(zubo_p2p_rtc_pkt_queue_push(q, p), 0) << "back at the tail";
  ASSERT_EQ(zubo_p2p_rtc_pkt_queue_pop(q, &p), 0);
  EXPECT_EQ(p, taken[2]);
  zubo_p2p_memory_pool_free(p);
  EXPECT_EQ(zubo_p2p_rtc_pkt_queue_is_closed(q), 0);
  zubo_p2p_rtc_pkt_queue_close(q);
  EXPECT_EQ(zubo_p2p_rtc_pkt_queue_is_closed(q), -1);
  EXPECT_EQ(zubo_p2p_rtc_pkt_queue_pop(q, &p), -1);
  EXPECT_EQ(zubo_p2p_rtc_pkt_queue_push(q, taken[0]), -1);
  // After close, push and pop are refused and the one packet still queued (taken[1]) stays
  // counted.
  EXPECT_EQ(q->count, 1);
  zubo_p2p_rtc_pkt_queue_destroy(q);  // returns the queued packet; a lost one would stop the process
}

// Two callers packetize and append while a worker sends, files, answers NACKs and
// checks limits, as the session's stream state does.
TEST(FrameList, CallersAppendWhileWorkerSends) {
  // 96 packets, so the index has 128 slots; low water 16.
  List list(96, 16);
  std::atomic<int> appended{0}, refused{0}, callers_done{0};
  std::atomic<uint64_t> clock_ms{0};
  auto caller = [&](int id) {
    for (int i = 0; i < 400; ++i) {
      // fetch_add makes each pts unique across both callers, but the two threads can still append
      // out of pts order; frames take 1 to 4 packets.
      auto* f = make_frame(list.l, clock_ms.fetch_add(20) + 20, 1 + (i + id) % 4);
      // With the pool empty the frame is skipped, not retried.
      if (f == nullptr) {
        std::this_thread::yield();
        continue;
      }
      if (zubo_p2p_rtc_frame_list_append(list.l, f) == 0) {
        appended++;
      } else {
        refused++;
        zubo_p2p_rtc_packetized_frame_destroy(list.l, f);
      }
    }
    callers_done++;
  };
  std::thread c1(caller, 0), c2(caller, 1);
  uint64_t sent = 0, found = 0;
  uint16_t seq = 65000;
  // The worker stops only after both callers have finished and the cursor has run past every
  // appended frame.
  while (callers_done < 2 || zubo_p2p_rtc_frame_list_current(list.l) != nullptr) {
    // Limits are checked before sending, so frames that are old or over the low-water mark leave
    // before the worker takes them.
    zubo_p2p_rtc_frame_list_check_limit(list.l, 2000);
    for (int n = 0; n < 5; ++n) {
      zubo_p2p_rtc_packetized_frame_t* f = zubo_p2p_rtc_frame_list_current(list.l);
      if (f == nullptr) break;
      for (auto* p = zubo_p2p_rtc_packetized_frame_current(f); p != nullptr;
           p = zubo_p2p_rtc_packetized_frame_advance(f)) {
        p->seq = seq;
        zubo_p2p_rtc_frame_list_index_packet(list.l, seq, p);
        if (f->first_seq < 0) f->first_seq = seq;
        // seq is 16 bits and starts at 65000, so it wraps within the run, as on the wire.
        ++seq;
        ++sent;
      }
      zubo_p2p_rtc_frame_list_advance(list.l);
    }
    // A NACK for a recent and an old sequence.
    zubo_p2p_rtc_packet_t* p = nullptr;
    // seq - 1 is the packet just sent, so it is normally found; a hit must carry that same
    // sequence.
    if (zubo_p2p_rtc_frame_list_find_packet(list.l, static_cast<uint16_t>(seq - 1), &p) == 0) {
      EXPECT_EQ(static_cast<uint16_t>(p->seq), static_cast<uint16_t>(seq - 1));
      ++found;
    }
    // 500 back falls into a slot (500 mod 128 is 116 slots away) that the run has since reused, so
    // the result is ignored and only the call is exercised.
    zubo_p2p_rtc_frame_list_find_packet(list.l, static_cast<uint16_t>(seq - 500), &p);
  }
  c1.join();
  c2.join();
  zubo_p2p_rtc_frame_list_close(list.l);
  EXPECT_GT(appended.load(), 0);
  // The list stays open until both callers finish, so no append may be refused.
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(sent, 0u);
  EXPECT_GT(found, 0u);
  // Everything not in the list went back to the pool.
  int in_list = 0;
  for (auto* f = list.l->head; f != nullptr; f = f->next) in_list += f->packets.count;
  // Every packet is either in a frame still in the list or back in the pool, including those of
  // frames dropped by check_limit.
  EXPECT_EQ(zubo_p2p_memory_pool_free_count(list.l->packet_pool) + in_list, 96);
}

}  // namespace
