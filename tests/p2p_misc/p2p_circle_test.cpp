/*
 * Drives the byte ring buffer. push_back copies as much as fits, returns that count, and can
 * report the one or two spans it wrote; pop_front copies or discards up to the count asked.
 * read_regions exposes the buffered bytes as at most two spans in order. After close, push and pop
 * return -1. Running totals of bytes pushed and popped are kept.
 */
#include "p2p/src/zubo_misc_circle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Joins the two readable spans with a bar so the split at the storage's end is visible. An empty
// second span leaves nothing after the bar.
std::string regions(circle_buffer_t* cb) {
  uint8_t *a = nullptr, *b = nullptr;
  int na = -1, nb = -1;
  circle_buffer_read_regions(cb, &a, &na, &b, &nb);
  return std::string(reinterpret_cast<char*>(a), static_cast<size_t>(na)) + "|" +
         std::string(reinterpret_cast<char*>(b), static_cast<size_t>(nb));
}

TEST(P2pCircle, WritesAndReadsWrapAroundTheEnd) {
  circle_buffer_t* cb = circle_buffer_create(8);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(circle_buffer_push_back(cb, "abcdef", 6, nullptr, nullptr, nullptr, nullptr), 6);
  char out[16] = {};
  // Popping 4 of 6 leaves ef at offsets 4 and 5, so the next write starts at offset 6.
  EXPECT_EQ(circle_buffer_pop_front(cb, out, 4), 4);
  EXPECT_STREQ(out, "abcd");
  uint8_t *p1 = nullptr, *p2 = nullptr;
  int n1 = -1, n2 = -1;
  // 6 free bytes: two up to the end of the storage, the rest from its start.
  EXPECT_EQ(circle_buffer_push_back(cb, "ghijklmn", 8, &p1, &n1, &p2, &n2), 6);
  EXPECT_EQ(n1, 2);
  EXPECT_EQ(n2, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p1), 2), "gh");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p2), 4), "ijkl");
  EXPECT_EQ(p2 + 6, p1);  // the second piece starts the storage
  EXPECT_EQ(circle_buffer_size(cb), 8);
  EXPECT_EQ(circle_buffer_space(cb), 0);
  EXPECT_EQ(regions(cb), "efgh|ijkl");
  // A full buffer takes nothing and returns 0, not -1.
  EXPECT_EQ(circle_buffer_push_back(cb, "z", 1, nullptr, nullptr, nullptr, nullptr), 0);
  memset(out, 0, sizeof(out));
  EXPECT_EQ(circle_buffer_pop_front(cb, out, 100), 8);
  EXPECT_STREQ(out, "efghijkl");
  EXPECT_EQ(regions(cb), "|");
  // Totals: 6 + 6 pushed, 4 + 8 popped.
  EXPECT_EQ(circle_buffer_pushed_total(cb), 12u);
  EXPECT_EQ(circle_buffer_popped_total(cb), 12u);
  circle_buffer_destroy(cb);
}

TEST(P2pCircle, DiscardingPopsAndRefusals) {
  circle_buffer_t* cb = circle_buffer_create(5);
  // Null data or a zero length writes nothing and returns 0.
  EXPECT_EQ(circle_buffer_push_back(cb, nullptr, 3, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(circle_buffer_push_back(cb, "abc", 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(circle_buffer_push_back(cb, "abc", 3, nullptr, nullptr, nullptr, nullptr), 3);
  EXPECT_EQ(circle_buffer_pop_front(cb, nullptr, 2), 2);  // discarded
  EXPECT_EQ(circle_buffer_pop_front(cb, nullptr, 0), 0);
  EXPECT_EQ(regions(cb), "c|");
  EXPECT_EQ(circle_buffer_is_closed(cb), 0);
  circle_buffer_close(cb);
  EXPECT_EQ(circle_buffer_is_closed(cb), -1);
  char out[4];
  // After close, pop refuses with -1 even though c is still buffered.
  EXPECT_EQ(circle_buffer_pop_front(cb, out, 1), -1);
  EXPECT_EQ(circle_buffer_push_back(cb, "x", 1, nullptr, nullptr, nullptr, nullptr), -1);
  circle_buffer_destroy(cb);
  EXPECT_EQ(circle_buffer_create(0), nullptr);
}

TEST(P2pCircle, LongRunKeepsTheByteOrder) {
  // With capacity 97, write sizes cycling 1 to 61 and read sizes 1 to 53, the wrap point lands at
  // shifting offsets over the run.
  circle_buffer_t* cb = circle_buffer_create(97);
  uint8_t next_in = 0, next_out = 0;
  for (int round = 0; round < 5000; ++round) {
    uint8_t chunk[64];
    const int n = 1 + round % 61;
    for (int i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(next_in + i);
    const int put = circle_buffer_push_back(cb, chunk, n, nullptr, nullptr, nullptr, nullptr);
    // The next byte value advances only by what was accepted, so the refused tail of a partial
    // write is regenerated in the next round's chunk. Both counters wrap mod 256 together.
    next_in = static_cast<uint8_t>(next_in + put);
    uint8_t got[64];
    const int take = circle_buffer_pop_front(cb, got, 1 + round % 53);
    for (int i = 0; i < take; ++i) ASSERT_EQ(got[i], next_out++) << round;
  }
  // Whatever remains buffered must equal the difference of the two totals.
  EXPECT_EQ(circle_buffer_pushed_total(cb) - circle_buffer_popped_total(cb),
            static_cast<uint64_t>(circle_buffer_size(cb)));
  circle_buffer_destroy(cb);
}

}  // namespace
