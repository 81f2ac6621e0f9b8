/*
 * Exercises the block allocator and the buffer queue built on it through their C interface. A
 * queue is created over an allocator and spends its byte budget on each charged buffer: every test
 * here shows 1600 per buffer, whatever length was asked for. A buffer's charge comes back when it
 * is freed, including when a read drains it. Teardown order matters: queues first, then the
 * allocator, because destroying an allocator with a block still out stops the process. Several
 * queues may share one allocator.
 */
#include "p2p/src/zubo_mbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A buffer queue over its own allocator, torn down in the order a session uses.
struct QueueFixture {
  explicit QueueFixture(int capacity)
      : allocator(zubo_p2p_block_allocator_create(ZUBO_P2P_MBUF_BLOCK_UNIT, 100)),
        queue(zubo_p2p_mbuf_queue_create(capacity, allocator)) {}
  // The queue goes first. Its destroy returns the buffers it still lists to the allocator, and the
  // allocator's destroy stops the process if any block is still in use.
  ~QueueFixture() {
    zubo_p2p_mbuf_queue_destroy(queue);
    zubo_p2p_block_allocator_destroy(allocator);
  }
  zubo_p2p_block_allocator_t* allocator;
  zubo_p2p_mbuf_queue* queue;
};

// Each of the 102 blocks of 1600 bytes is filled with its own index, so an overlap between blocks,
// or with slab bookkeeping, shows up as a wrong byte in the check below.
TEST(P2pBlockAllocator, The102ndBlockOfUnit1600ComesFromASecondSlab) {
  zubo_p2p_block_allocator_t* a = zubo_p2p_block_allocator_create(1600, 100);
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 102; ++i) {
    auto* b = static_cast<uint8_t*>(zubo_p2p_block_alloc(a));
    ASSERT_NE(b, nullptr);
    memset(b, i, 1600);
    blocks.push_back(b);
  }
  // Only the first 101 are ranged. The span from the lowest start to the end of the highest block
  // must fit in 163840 bytes, which is 40 pages of 4096.
  const auto [lo, hi] = std::minmax_element(blocks.begin(), blocks.begin() + 101);
  // The first 101 blocks lie in one 40-page slab, the 102nd outside it.
  EXPECT_LT(*hi + 1600 - *lo, 163840);
  EXPECT_TRUE(blocks[101] < *lo || blocks[101] >= *lo + 163840);
  for (int i = 0; i < 102; ++i) {
    // A step of 97 samples 17 offsets per block (0 to 1552), spread across all 1600 bytes.
    for (int j = 0; j < 1600; j += 97) ASSERT_EQ(blocks[i][j], static_cast<uint8_t>(i)) << i;
  }
  // A freed block is handed out again before any other.
  zubo_p2p_block_free(blocks[50]);
  EXPECT_EQ(zubo_p2p_block_alloc(a), blocks[50]);
  // blocks[50] is freed once here, because the second allocation gave back the same pointer. Every
  // block must be returned before the destroy.
  for (uint8_t* b : blocks) zubo_p2p_block_free(b);
  zubo_p2p_block_allocator_destroy(a);
}

TEST(P2pBlockAllocator, ThreadsAllocateDistinctBlocks) {
  zubo_p2p_block_allocator_t* a = zubo_p2p_block_allocator_create(64, 10);
  std::vector<std::vector<void*>> held(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([a, t, &held] {
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 50; ++i) {
          // Each thread tags its blocks with its own index and checks the tag before freeing. Two
          // threads handed the same block would overwrite each other's tag.
          auto* b = static_cast<uint8_t*>(zubo_p2p_block_alloc(a));
          memset(b, t, 64);
          held[t].push_back(b);
        }
        for (void* b : held[t]) {
          ASSERT_EQ(*static_cast<uint8_t*>(b), t);
          zubo_p2p_block_free(b);
        }
        held[t].clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  zubo_p2p_block_allocator_destroy(a);
}

TEST(P2pMbuf, CapacityOf3200AllowsTwoChargedBuffers) {
  QueueFixture f(3200);
  zubo_p2p_mbuf* a = zubo_p2p_mbuf_alloc(f.queue, 100, 0);
  zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(f.queue, 100, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two buffers of 100 bytes use up 3200, so each is charged 1600, not its length.
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(f.queue), 0);
  EXPECT_EQ(zubo_p2p_mbuf_alloc(f.queue, 100, 0), nullptr);
  // An uncharged buffer is not held to the budget and does not spend it.
  zubo_p2p_mbuf* u = zubo_p2p_mbuf_alloc_uncharged(f.queue, 100, 0);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->flags & ZUBO_P2P_MBUF_UNCHARGED, ZUBO_P2P_MBUF_UNCHARGED);
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(f.queue), 0);
  zubo_p2p_mbuf_free(u);
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(f.queue), 0);
  zubo_p2p_mbuf_free(a);
  // Freeing a charged buffer gives its 1600 back, which lets the next charged allocation through.
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(f.queue), 1600);
  zubo_p2p_mbuf* c = zubo_p2p_mbuf_alloc(f.queue, 100, 0);
  ASSERT_NE(c, nullptr);
  zubo_p2p_mbuf_free(b);
  zubo_p2p_mbuf_free(c);
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(f.queue), 3200);
}

TEST(P2pMbuf, ExcessCountsChargedBytesAbove320000) {
  QueueFixture f(400000);
  std::vector<zubo_p2p_mbuf*> held;
  for (int i = 0; i < 200; ++i) held.push_back(zubo_p2p_mbuf_alloc(f.queue, 10, 0));
  EXPECT_EQ(zubo_p2p_mbuf_queue_excess(f.queue), 0);
  held.push_back(zubo_p2p_mbuf_alloc(f.queue, 10, 0));
  // 200 buffers charge exactly 200 × 1600 = 320000, with no excess. The 201st makes 321600, and
  // the excess is the 1600 above 320000.
  EXPECT_EQ(zubo_p2p_mbuf_queue_excess(f.queue), 1600);
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(f.queue), 400000 - 321600);
  for (auto* b : held) zubo_p2p_mbuf_free(b);
  EXPECT_EQ(zubo_p2p_mbuf_queue_excess(f.queue), 0);
}

TEST(P2pMbuf, AllocationBounds) {
  // Each case gives alloc_copy's total, headroom, tailroom and bytes to copy, whether it must
  // succeed, and the len it must then report.
  struct Case {
    int total, headroom, tailroom, copy;
    bool ok;
    int len;
  };
  // The table's rules: a total above 1568 or below zero is refused. Headroom plus tailroom may not
  // exceed total, and len is what is left, e.g. 100 − 20 − 30 = 50. Copy may reach total minus
  // headroom (80 with 20 of headroom); one more is refused.
  const Case cases[] = {
      {1568, 92, 0, 0, true, 1476},   {1569, 0, 0, 0, false, 0},   {100, 101, 0, 0, false, 0},
      {100, 100, 0, 0, true, 0},      {100, 60, 40, 0, true, 0},   {100, 60, 41, 0, false, 0},
      {100, 20, 30, 80, true, 50},    {100, 20, 0, 81, false, 0},  {-1, 0, 0, 0, false, 0},
  };
  QueueFixture f(1 << 20);
  std::vector<uint8_t> src(1600);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << "/" << c.headroom << "/" << c.tailroom << "/" << c.copy);
    zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc_copy(f.queue, c.total, c.headroom, c.tailroom, src.data(), c.copy);
    ASSERT_EQ(b != nullptr, c.ok);
    if (b == nullptr) continue;
    EXPECT_EQ(b->len, c.len);
    // Data starts headroom bytes into the storage, and size reads 1600 for every accepted case
    // whatever total was asked.
    EXPECT_EQ(b->data - b->storage, c.headroom);
    EXPECT_EQ(b->size, 1600);
    EXPECT_EQ(memcmp(b->data, src.data(), static_cast<size_t>(c.copy)), 0);
    zubo_p2p_mbuf_free(b);
  }
  // The plain and uncharged allocations keep the same 1568 limit, and a headroom larger than the
  // length is refused.
  EXPECT_EQ(zubo_p2p_mbuf_alloc(f.queue, 1569, 0), nullptr);
  EXPECT_EQ(zubo_p2p_mbuf_alloc(f.queue, 10, 11), nullptr);
  EXPECT_EQ(zubo_p2p_mbuf_alloc_uncharged(f.queue, 1569, 0), nullptr);
  // The whole storage is writable.
  zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(f.queue, ZUBO_P2P_MBUF_STORAGE, 0);
  ASSERT_NE(b, nullptr);
  memset(b->data, 0x5A, ZUBO_P2P_MBUF_STORAGE);
  zubo_p2p_mbuf_free(b);
}

TEST(P2pMbuf, QueueRefusesAnAllocatorTooSmallForABuffer) {
  zubo_p2p_block_allocator_t* a = zubo_p2p_block_allocator_create(ZUBO_P2P_MBUF_BLOCK_UNIT - 1, 10);
  EXPECT_EQ(zubo_p2p_mbuf_queue_create(3200, a), nullptr);
  EXPECT_EQ(zubo_p2p_mbuf_queue_create(3200, nullptr), nullptr);
  zubo_p2p_block_allocator_destroy(a);
}

TEST(P2pMbuf, HeadAndTailMovesStayInsideTheStorage) {
  QueueFixture f(1 << 20);
  zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(f.queue, 200, 92);  // 108 valid bytes after 92 of headroom
  ASSERT_NE(b, nullptr);
  struct Step {
    const char* op;
    int n;
    bool ok;
    int headroom_after;
    int len_after;
  };
  // After the trim, tailroom is 1568 − 24 − 100 = 1444. So putting 1445 fails, 1444 fills the
  // storage to len 1544, and pulling all of it leaves headroom 1568 and len 0. A refused move
  // leaves headroom and len unchanged.
  const Step steps[] = {
      {"push", 93, false, 92, 108}, {"push", 92, true, 0, 200},   {"push", 1, false, 0, 200},
      {"pull", 201, false, 0, 200}, {"pull", 24, true, 24, 176},  {"trim", 177, false, 24, 176},
      {"trim", 76, true, 24, 100},  {"put", 1568 - 124 + 1, false, 24, 100},
      {"put", 1568 - 124, true, 24, 1544}, {"put", 1, false, 24, 1544}, {"pull", 1544, true, 1568, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.op << " " << s.n);
    uint8_t* r = nullptr;
    const std::string op = s.op;
    if (op == "push") r = zubo_p2p_mbuf_push_head(b, s.n);
    if (op == "pull") r = zubo_p2p_mbuf_pull_head(b, s.n);
    if (op == "trim") r = zubo_p2p_mbuf_trim_tail(b, s.n);
    if (op == "put") r = zubo_p2p_mbuf_put_tail(b, s.n);
    EXPECT_EQ(r != nullptr, s.ok);
    if (r != nullptr) {
      // Every successful move returns the new start of the data, put_tail included, not the
      // position of the added tail.
      EXPECT_EQ(r, b->data);
    }
    EXPECT_EQ(b->data - b->storage, s.headroom_after);
    EXPECT_EQ(b->len, s.len_after);
  }
  zubo_p2p_mbuf_free(b);
}

TEST(P2pMbuf, QueuePushPopReadAndTotals) {
  QueueFixture f(1 << 20);
  auto make = [&](uint8_t fill, int len) {
    zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(f.queue, len, 0);
    memset(b->data, fill, static_cast<size_t>(len));
    return b;
  };
  EXPECT_EQ(zubo_p2p_mbuf_queue_is_closed_or_empty(f.queue), 1);
  EXPECT_EQ(zubo_p2p_mbuf_queue_push(f.queue, make(1, 100)), 0);
  EXPECT_EQ(zubo_p2p_mbuf_queue_push(f.queue, make(2, 50)), 0);
  EXPECT_EQ(zubo_p2p_mbuf_queue_push(f.queue, make(3, 10)), 0);
  EXPECT_EQ(zubo_p2p_mbuf_queue_is_closed_or_empty(f.queue), 0);
  EXPECT_EQ(zubo_p2p_mbuf_queue_pushed_total(f.queue), 160u);
  uint8_t out[200];
  EXPECT_EQ(zubo_p2p_mbuf_queue_read(f.queue, out, 30), 30);  // part of the first
  EXPECT_EQ(out[29], 1);
  // A partly read buffer stays listed and charged, so three buffers still cost 3 × 1600.
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(f.queue), (1 << 20) - 3 * 1600);
  EXPECT_EQ(zubo_p2p_mbuf_queue_read(f.queue, out, 200), 70);  // its rest, freed
  EXPECT_EQ(out[69], 1);
  // The read stopped at the end of the current buffer: 200 were asked but only the first buffer's
  // remaining 70 came, and that drained buffer's charge returned.
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(f.queue), (1 << 20) - 2 * 1600);
  zubo_p2p_mbuf* b = zubo_p2p_mbuf_queue_pop(f.queue);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->len, 50);
  EXPECT_EQ(b->data[0], 2);
  zubo_p2p_mbuf_free(b);
  // popped_total counts bytes leaving by read and by pop alike: 100 + 50.
  EXPECT_EQ(zubo_p2p_mbuf_queue_popped_total(f.queue), 150u);
  EXPECT_EQ(zubo_p2p_mbuf_queue_check_closed(f.queue), 0);
  zubo_p2p_mbuf_queue_close(f.queue);
  // Once closed, the queue reports closed and empty even with a buffer still listed, and read, pop
  // and push all refuse.
  EXPECT_EQ(zubo_p2p_mbuf_queue_check_closed(f.queue), -1);
  EXPECT_EQ(zubo_p2p_mbuf_queue_is_closed_or_empty(f.queue), 1);
  EXPECT_EQ(zubo_p2p_mbuf_queue_read(f.queue, out, 200), -1);
  EXPECT_EQ(zubo_p2p_mbuf_queue_pop(f.queue), nullptr);
  zubo_p2p_mbuf* late = make(4, 10);
  // A refused push leaves the buffer with the caller, who must free it.
  EXPECT_EQ(zubo_p2p_mbuf_queue_push(f.queue, late), -1);
  zubo_p2p_mbuf_free(late);
  // The 10-byte buffer still listed is returned by the queue's destroy.
}

// Teardown as a session does it: the engine frees the buffers it holds, the queues
// are destroyed with what they list, then the allocator; clean under ASan.
TEST(P2pMbuf, SessionTeardownLeavesNothing) {
  zubo_p2p_block_allocator_t* a = zubo_p2p_block_allocator_create(ZUBO_P2P_MBUF_BLOCK_UNIT, 100);
  // Both queues draw on one allocator, so its destroy below needs every block back from both.
  zubo_p2p_mbuf_queue* send = zubo_p2p_mbuf_queue_create(819200, a);
  zubo_p2p_mbuf_queue* recv = zubo_p2p_mbuf_queue_create(819200, a);
  std::vector<zubo_p2p_mbuf*> engine;
  for (int i = 0; i < 300; ++i) {
    zubo_p2p_mbuf_queue* q = i % 2 ? send : recv;
    zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(q, 1000, 92);
    ASSERT_NE(b, nullptr);
    // One buffer in three goes into a queue and the rest stay with the engine, so teardown has
    // both kinds to return.
    if (i % 3 == 0) {
      zubo_p2p_mbuf_queue_push(q, b);
    } else {
      engine.push_back(b);
    }
  }
  zubo_p2p_mbuf_queue_close(send);
  zubo_p2p_mbuf_queue_close(recv);
  for (auto* b : engine) zubo_p2p_mbuf_free(b);
  zubo_p2p_mbuf_queue_destroy(send);
  zubo_p2p_mbuf_queue_destroy(recv);
  zubo_p2p_block_allocator_destroy(a);
}

TEST(P2pMbuf, WriterAndReaderThreadsKeepTheBudget) {
  QueueFixture f(16 * 1600);
  constexpr int kMessages = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kMessages;) {
      zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(f.queue, 4, 0);
      // The budget holds 16 buffers. A null from alloc means the reader has not drained enough
      // yet, so the writer yields and retries the same message.
      if (b == nullptr) {
        std::this_thread::yield();
        continue;
      }
      memcpy(b->data, &i, 4);
      ASSERT_EQ(zubo_p2p_mbuf_queue_push(f.queue, b), 0);
      ++i;
    }
  });
  for (int want = 0; want < kMessages;) {
    int got = -1;
    // Each 4-byte message is its own buffer and a read does not cross buffer boundaries, so a
    // nonzero read returns one whole message in order. Zero means the queue is empty for now.
    const int n = zubo_p2p_mbuf_queue_read(f.queue, &got, 4);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(n, 4);
    ASSERT_EQ(got, want++);
    ASSERT_GE(zubo_p2p_mbuf_queue_room(f.queue), 0);
  }
  writer.join();
  // Once every message is read, all charges are back, and both byte totals are 4 per message.
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(f.queue), 16 * 1600);
  EXPECT_EQ(zubo_p2p_mbuf_queue_pushed_total(f.queue), 4u * kMessages);
  EXPECT_EQ(zubo_p2p_mbuf_queue_popped_total(f.queue), 4u * kMessages);
}

TEST(P2pBlockAllocatorDeath, DestroyWithABlockInUseStopsTheProcess) {
  // The message must carry the allocator source location and the in-use assertion, not just any
  // abort.
  EXPECT_DEATH(
      {
        zubo_p2p_block_allocator_t* a = zubo_p2p_block_allocator_create(64, 10);
        zubo_p2p_block_alloc(a);
        zubo_p2p_block_allocator_destroy(a);
      },
      "src/zubo_mbuf:[0-9]+:.*assertion failed: a->in_use == 0");
}

}  // namespace
