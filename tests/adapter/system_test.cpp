/*
 * Tests the adapter's system services: the millisecond clock, its 32-bit wrap and sleep, random
 * bytes, words and hex strings, the platform hooks' fixed answers, and the circular and hash-chain
 * lists.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "zubo_adapter/uni_list.h"
#include "zubo_adapter/uni_thread.h"

namespace {

TEST(ClockTest, WrapsAt32BitsAndSleeps) {
  const uint64_t t0 = uni_system_get_ms();
  uni_system_sleep(1020);  // whole seconds and a remainder
  const uint64_t elapsed = uni_system_get_ms() - t0;
  EXPECT_GE(elapsed, 1020u);
  EXPECT_LT(elapsed, 1500u);
  // The tick length is reported as 1 ms.
  EXPECT_EQ(uni_system_tick_ms(), 1u);

  // Move the clock to just before 2^32 ms of uptime.
  const uint64_t now = uni_system_get_ms();
  // The offset puts the reported time 20 ms before 2^32. After a 40 ms sleep it reads below 100
  // with no upper bits, so the clock wraps to 0 rather than growing past 32 bits.
  uni_system_set_clock_offset_ms((1ull << 32) - now - 20);
  EXPECT_GE(uni_system_get_ms(), 0xFFFFFFFFull - 25);
  uni_system_sleep(40);
  const uint64_t after = uni_system_get_ms();
  EXPECT_LT(after, 100u);
  EXPECT_EQ(after >> 32, 0u);
}

TEST(RandomTest, BytesStayInRange) {
  struct Case { int range; int top; };  // top: largest value allowed
  // Range 0 allows 0 to 254, range n allows 0 to n-1, so 256 covers every byte value.
  for (const Case c : {Case{0, 254}, Case{10, 9}, Case{16, 15}, Case{256, 255}}) {
    std::array<uint8_t, 4096> buf{};
    ASSERT_EQ(uni_system_get_random_bytes(buf.data(), buf.size(), c.range), 0);
    std::set<int> seen(buf.begin(), buf.end());
    EXPECT_EQ(*seen.rbegin(), c.top) << c.range;  // 4096 draws reach the top value
    EXPECT_EQ(static_cast<int>(seen.size()), c.top + 1) << c.range;
  }
  uint8_t b = 0;
  EXPECT_EQ(uni_system_get_random_bytes(nullptr, 1, 0), -2);
  // A null buffer or a range above 256 is refused with -2.
  EXPECT_EQ(uni_system_get_random_bytes(&b, 1, 257), -2);
}

TEST(RandomTest, CallsInTheSameMillisecondDiffer) {
  std::array<uint8_t, 16> a{};
  std::array<uint8_t, 16> b{};
  uni_system_get_random_bytes(a.data(), a.size(), 0);
  uni_system_get_random_bytes(b.data(), b.size(), 0);
  // Two calls in quick succession still give different output.
  EXPECT_NE(a, b);
  EXPECT_NE(uni_system_get_random_u32(), uni_system_get_random_u32());
}

TEST(RandomTest, StringIsLowerCaseHexWithoutTerminator) {
  char text[33];
  // The sentinel past the 32 requested characters shows that no terminator is written.
  text[32] = '#';
  ASSERT_EQ(uni_system_get_random_str(text, 32), 0);
  EXPECT_EQ(text[32], '#');
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(isxdigit(text[i]) && !isupper(text[i])) << text[i];
}

TEST(PlatformHookTest, FixedAnswers) {
  EXPECT_EQ(uni_system_get_serial_no(), nullptr);
  EXPECT_STREQ(uni_system_get_rst_info(), "do't support get reset reason");
  EXPECT_EQ(uni_system_reset(3), 3);
  EXPECT_EQ(uni_platform_init(), 0);
}

struct Item {
  UniListHead node;
  int value;
};

TEST(ListTest, CircularListKeepsOrder) {
  UniListHead head;
  uni_list_init(&head);
  EXPECT_TRUE(uni_list_empty(&head));
  Item a{{}, 1}, b{{}, 2}, c{{}, 3};
  uni_list_add_tail(&a.node, &head);
  uni_list_add_tail(&b.node, &head);
  uni_list_add_head(&c.node, &head);
  std::vector<int> order;
  // The cast works because node is Item's first member; c went in at the head, so the order is 3,
  // 1, 2.
  for (UniListHead* n = head.next; n != &head; n = n->next) order.push_back(reinterpret_cast<Item*>(n)->value);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  uni_list_del(&a.node);
  uni_list_del(&b.node);
  uni_list_del(&c.node);
  EXPECT_TRUE(uni_list_empty(&head));
}

TEST(ListTest, HashChainRelinksNeighbours) {
  HlistHead head{nullptr};
  HlistNode a{}, b{}, c{};
  hlist_add_head(&a, &head);
  hlist_add_head(&b, &head);
  // Each add goes in front, so a's back link points at b's next field.
  hlist_add_head(&c, &head);  // c b a
  EXPECT_EQ(a.pprev, &b.next);
  hlist_del(&b);  // c a
  EXPECT_EQ(c.next, &a);
  EXPECT_EQ(a.pprev, &c.next);
  // A deleted node's next is cleared.
  EXPECT_EQ(b.next, nullptr);
  hlist_del(&c);
  EXPECT_EQ(head.first, &a);
  EXPECT_EQ(a.pprev, &head.first);
  hlist_del(&a);
  EXPECT_TRUE(hlist_empty(&head));
}

}  // namespace
