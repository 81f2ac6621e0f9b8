/*
 * Drives a message module, a queue of id-tagged messages drained by one worker thread that calls
 * the handler registered for each id, along with the process-wide common module, timer messages
 * and the bare queue calls. Tests post from their own threads; the worker runs record or gate,
 * which log into g_seen, and the test polls g_seen or the queue depth until the expected state
 * appears. gate parks the worker so a test can fill the queue and check ordering before letting it
 * go. Ids come from mmod_get_free_msgid in order from 0, so register_ids must run on a fresh
 * module.
 */
#include "zubo_base/msg_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_base/cmmod.h"

namespace {

using zubo_test::wait_for;

// What the handlers saw, in order; the test's only process-wide state.
struct Seen {
  // Guards the vectors, which the worker appends to while the test reads them.
  std::mutex mutex;
  std::vector<uint32_t> ids;
  // Only messages with data add text, so texts can be shorter than ids.
  std::vector<std::string> texts;
  std::vector<std::string> threads;
  // While false, gate spins and keeps the worker from taking further messages.
  std::atomic<bool> gate_open{true};
  std::atomic<int> in_gate{0};

  size_t count() {
    std::lock_guard lock(mutex);
    return ids.size();
  }
  void clear() {
    std::lock_guard lock(mutex);
    ids.clear();
    texts.clear();
    threads.clear();
    // Reopening the gate keeps a shut gate from one test from holding the next.
    gate_open = true;
    in_gate = 0;
  }
};
// Global because a handler receives only the message, with no context pointer.
Seen g_seen;

std::string thread_name() {
  // Zeroed so a failed lookup yields an empty name; 16 bytes is the pthread name limit including
  // the terminator.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

void record(MsgData* msg) {
  std::lock_guard lock(g_seen.mutex);
  g_seen.ids.push_back(msg->id);
  g_seen.threads.push_back(thread_name());
  // The text is built from len, as text() stores no terminator.
  if (msg->data != nullptr) g_seen.texts.emplace_back(static_cast<char*>(msg->data), msg->len);
  // The handler owns the payload and frees it with the allocator text() used.
  Free(msg->data);
}

// Holds the module thread until the gate opens.
void gate(MsgData* msg) {
  // Counted before waiting so hold() sees the worker inside even while the gate is shut.
  ++g_seen.in_gate;
  while (!g_seen.gate_open.load()) uni_system_sleep(1);
  record(msg);
}

void* text(const char* s) {
  // Exactly strlen bytes with no terminator; the caller must post that same length.
  auto* p = static_cast<char*>(Malloc(static_cast<int>(strlen(s))));
  memcpy(p, s, strlen(s));
  return p;
}

struct ModuleTest : ::testing::Test {
  MsgModule* mod = nullptr;
  void SetUp() override {
    g_seen.clear();
    const ThrdParam param{4096, 4, "testmod"};
    ASSERT_EQ(mmod_create(&mod, nullptr, nullptr, &param), 0);
  }
  void TearDown() override {
    // Opens the gate first so a worker parked in gate can return and mmod_release can finish.
    g_seen.gate_open = true;
    if (mod != nullptr) {
      EXPECT_EQ(mmod_release(mod), 0);
    }
  }
  // Takes ids 0..n-1 with the given handler.
  void register_ids(int n, MsgCallback handler) {
    for (int i = 0; i < n; ++i) {
      uint16_t id = 0;
      ASSERT_EQ(mmod_get_free_msgid(mod, &id), 0);
      // Fails unless the module is fresh, since ids must come out as 0, 1, ... n-1.
      ASSERT_EQ(id, i);
      ASSERT_EQ(mmod_reg_msgcb(mod, id, handler), 0);
    }
  }
  // Blocks the module thread in a gate handler at id gate_id.
  void hold(uint16_t gate_id) {
    g_seen.gate_open = false;
    ASSERT_EQ(mmod_reg_msgcb(mod, gate_id, gate), 0);
    ASSERT_EQ(mmod_post_msg(mod, gate_id, nullptr, 0), 0);
    // Once the worker is inside gate, messages posted later stay queued until the gate opens.
    ASSERT_TRUE(wait_for([] { return g_seen.in_gate.load() == 1; }));
  }
  uint32_t queued() {
    uint32_t n = 0;
    // Counts waiting nodes only; the message being handled is not included, as the urgent test's
    // count of 4 shows.
    GetMsgNodeNum(mod->queue, &n);
    return n;
  }
};

TEST_F(ModuleTest, MessagesWithoutHandlerAreDroppedWithTheirData) {
  register_ids(2, record);  // table size 4
  struct Case {
    uint16_t id;
    bool handled;
  } cases[] = {{0, true}, {3, false}, {4, false}, {1, true}, {2, false}};
  for (const Case& c : cases) ASSERT_EQ(mmod_post_msg(mod, c.id, text("x"), 1), 0);
  // Posted last to a handled id, so its arrival means every earlier message has left the queue.
  ASSERT_EQ(mmod_post_msg(mod, 1, text("end"), 3), 0);
  ASSERT_TRUE(wait_for([] { return g_seen.count() == 3; }));
  EXPECT_EQ(g_seen.ids, (std::vector<uint32_t>{0, 1, 1}));
  EXPECT_EQ(queued(), 0u);
}

TEST_F(ModuleTest, UrgentPostRunsBeforeWaitingMessages) {
  register_ids(2, record);
  hold(1);
  for (const char* t : {"a", "b", "c"}) ASSERT_EQ(mmod_post_msg(mod, 0, text(t), 1), 0);
  ASSERT_EQ(mmod_post_urgent_msg(mod, 0, text("U"), 1), 0);
  EXPECT_EQ(queued(), 4u);
  g_seen.gate_open = true;
  // Five records: the gate's own message, which has no data, then the four texts.
  ASSERT_TRUE(wait_for([] { return g_seen.count() == 5; }));
  EXPECT_EQ(g_seen.texts, (std::vector<std::string>{"U", "a", "b", "c"}));
}

TEST_F(ModuleTest, TableGrowsByFourWhenFull) {
  register_ids(4, record);
  EXPECT_EQ(mod->queue->table_size, 4);
  uint16_t id = 0;
  // Taking a fifth id from a full table of 4 grows it to 8 and hands out 4; id 8 is still out of
  // range, so registering or unregistering it returns -2.
  ASSERT_EQ(mmod_get_free_msgid(mod, &id), 0);
  EXPECT_EQ(id, 4);
  EXPECT_EQ(mod->queue->table_size, 8);
  ASSERT_EQ(mmod_reg_msgcb(mod, id, record), 0);
  EXPECT_EQ(mmod_reg_msgcb(mod, 8, record), -2);
  EXPECT_EQ(mmod_unreg_msgcb(mod, 8), -2);
}

TEST_F(ModuleTest, FreeIdsAreReservedUntilRegistered) {
  uint16_t a = 0;
  uint16_t b = 0;
  ASSERT_EQ(mmod_get_free_msgid(mod, &a), 0);
  ASSERT_EQ(mmod_get_free_msgid(mod, &b), 0);
  EXPECT_NE(a, b);
  // A reserved id without a handler drops its message; waiting for an empty queue confirms it was
  // taken.
  ASSERT_EQ(mmod_post_msg(mod, b, text("lost"), 4), 0);  // reserved, no handler yet
  ASSERT_TRUE(wait_for([this] { return queued() == 0; }));
  ASSERT_EQ(mmod_reg_msgcb(mod, a, record), 0);
  // Unregistering releases the reservation, so the next free id is b again while a stays taken.
  ASSERT_EQ(mmod_unreg_msgcb(mod, b), 0);
  uint16_t c = 0;
  ASSERT_EQ(mmod_get_free_msgid(mod, &c), 0);
  EXPECT_EQ(c, b);
  ASSERT_EQ(mmod_post_msg(mod, a, text("kept"), 4), 0);
  ASSERT_TRUE(wait_for([] { return g_seen.count() == 1; }));
  EXPECT_EQ(g_seen.texts, (std::vector<std::string>{"kept"}));
}

TEST_F(ModuleTest, ManyProducersDeliverEveryMessageOnceInOrder) {
  register_ids(1, record);
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p] {
      for (int i = 0; i < kEach; ++i) {
        const std::string t = std::to_string(p) + ":" + std::to_string(i);
        ASSERT_EQ(mmod_post_msg(mod, 0, text(t.c_str()), static_cast<uint32_t>(t.size())), 0);
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(wait_for([] { return g_seen.count() == kProducers * kEach; }));
  std::vector<int> next(kProducers, 0);
  for (const std::string& t : g_seen.texts) {
    const int p = std::stoi(t.substr(0, t.find(':')));
    // Each producer's indexes must appear as 0, 1, 2 ... without gaps, so a lost, duplicated or
    // reordered message fails here.
    ASSERT_EQ(std::stoi(t.substr(t.find(':') + 1)), next[p]++) << t;
  }
  for (int n : next) EXPECT_EQ(n, kEach);
  EXPECT_EQ(g_seen.threads.front(), "testmod");
}

TEST_F(ModuleTest, PostCopyLeavesTheCallerItsBuffer) {
  register_ids(1, record);
  char buf[] = "original";
  // The copy is made during the post: overwriting buf afterwards does not change what the handler
  // gets, and record frees the copy, never buf.
  ASSERT_EQ(mmod_post_msg_copy(mod, 0, buf, 8), 0);
  memset(buf, 'x', 8);
  ASSERT_TRUE(wait_for([] { return g_seen.count() == 1; }));
  EXPECT_EQ(g_seen.texts[0], "original");
}

// fired is atomic because the handler bumps it on a worker while the test polls; release_self has
// the handler free its own timer message.
struct TimerProbe {
  std::atomic<int> fired{0};
  std::string thread;
  TimerMsg* self = nullptr;
  bool release_self = false;
};

void on_timer(TimerMsg* tm) {
  // tm->data is the pointer given when the timer message was created.
  auto* probe = static_cast<TimerProbe*>(tm->data);
  probe->thread = thread_name();
  ++probe->fired;
  if (probe->release_self) cmmod_release_tm_msg(tm);
}

// The common module is the process's: each test that starts it releases it.
struct CmmodTest : ::testing::Test {
  void TearDown() override { EXPECT_EQ(cmmod_release(), 0); }
};

TEST_F(CmmodTest, CallsBeforeInitAreRefused) {
  uint16_t id = 0;
  TimerMsg* tm = nullptr;
  // Before cmmod_init these calls are refused with -2, yet releasing still succeeds.
  EXPECT_EQ(cmmod_get_free_msgid(&id), -2);
  EXPECT_EQ(cmmod_post_msg(0, nullptr, 0), -2);
  EXPECT_EQ(cmmod_cr_tm_msg_hand(on_timer, nullptr, &tm), -2);
  EXPECT_EQ(cmmod_release(), 0);
}

TEST_F(CmmodTest, CyclicTimerMessageRunsOnTheModuleThread) {
  ASSERT_EQ(cmmod_init(), 0);
  ASSERT_EQ(cmmod_init(), 0);
  static TimerProbe probe;  // outlives a handler still running at the end
  TimerMsg* tm = nullptr;
  ASSERT_EQ(cmmod_cr_tm_msg_hand(on_timer, &probe, &tm), 0);
  ASSERT_EQ(cmmod_start_tm_msg(tm, 100, TIMER_CYCLE), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return probe.fired.load() >= 3; }));
  // Three firings at a 100 ms period cannot complete in under 300 ms.
  EXPECT_GE(zubo_test::ms_since(start), 300);
  ASSERT_EQ(cmmod_stop_tm_msg(tm), 0);
  EXPECT_EQ(probe.thread, "cmmod");
  EXPECT_EQ(cmmod_release_tm_msg(tm), 0);
}

TEST_F(CmmodTest, OnceTimerMessageMayReleaseItself) {
  ASSERT_EQ(cmmod_init(), 0);
  static TimerProbe probe;  // outlives a handler still running at the end
  probe.release_self = true;
  TimerMsg* tm = nullptr;
  ASSERT_EQ(cmmod_cr_tm_msg_hand(on_timer, &probe, &tm), 0);
  // Saved now because the handler releases tm.
  const uint16_t id = tm->id;
  ASSERT_EQ(cmmod_start_tm_msg(tm, 20, TIMER_ONCE), 0);
  ASSERT_TRUE(wait_for([&] { return probe.fired.load() == 1; }));
  uint16_t again = 0;
  ASSERT_TRUE(wait_for([&] {
    // Each try reserves an id, so it is unregistered again at once; the wait ends when the
    // released timer's id comes back as free.
    if (cmmod_get_free_msgid(&again) != 0) return false;
    cmmod_unreg_msgcb(again);
    return again == id;
  }));
}

TEST_F(ModuleTest, ReleasedTimerMessageDropsItsQueuedExpiries) {
  register_ids(1, record);
  hold(0);
  static TimerProbe probe;  // outlives a handler still running at the end
  TimerMsg* tm = nullptr;
  // Here the data comes before the handler, the reverse of cmmod_cr_tm_msg_hand.
  ASSERT_EQ(mmod_cr_tm_msg_hand(mod, &probe, on_timer, &tm), 0);
  ASSERT_EQ(mmod_start_tm_msg(mod, tm, 10, TIMER_CYCLE), 0);
  // With the worker held in gate, each 10 ms expiry piles up as a queued message.
  ASSERT_TRUE(wait_for([&] { return queued() >= 3; }));
  ASSERT_EQ(mmod_release_tm_msg(mod, tm), 0);
  // Releasing the timer message also removes its queued expiries.
  EXPECT_EQ(queued(), 0u);
  g_seen.gate_open = true;
  uni_system_sleep(50);
  EXPECT_EQ(probe.fired.load(), 0);
}

TEST_F(ModuleTest, ReleaseStopsTheLoop) {
  register_ids(1, record);
  ASSERT_EQ(mmod_post_msg(mod, 0, text("a"), 1), 0);
  ASSERT_TRUE(wait_for([] { return g_seen.count() == 1; }));
  EXPECT_EQ(mmod_release(mod), 0);
  // Cleared so TearDown does not release the module twice.
  mod = nullptr;
}

// A bare queue with no worker and an empty handler table, so even id 0 cannot take a handler.
TEST(MsgQueueTest, QueueCallsRefuseNullsAndReportEmpty) {
  MsgQueue* q = nullptr;
  EXPECT_EQ(CreateMsgQueAndInit(nullptr), -2);
  ASSERT_EQ(CreateMsgQueAndInit(&q), 0);
  MsgNode* node = nullptr;
  uint16_t id = 0;
  struct Case {
    const char* what;
    int rc;
    int want;
  } cases[] = {
      {"post null queue", PostMessage(nullptr, 0, nullptr, 0), -2},
      {"urgent null queue", PostUrgentMessage(nullptr, 0, nullptr, 0), -2},
      {"register null handler", RegisterMsgCb(q, 0, nullptr), -2},
      {"register beyond empty table", RegisterMsgCb(q, 0, record), -2},
      {"first of empty", GetFirstMsgFromQueue(q, &node), -502},
      {"by id of empty", GetMsgNodeFromQueue(q, 1, &node), -501},
      {"free id of empty table", GetFreeMsgId(q, &id), 0},
  };
  // The calls in the table already ran in order when it was built, so the free-id request came
  // after the refused registrations.
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  ASSERT_EQ(PostMessage(q, 2, nullptr, 0), 0);
  ASSERT_EQ(PostMessage(q, 7, nullptr, 0), 0);
  // Without a worker, messages stay queued with or without a handler, and lookup by id finds 7
  // ahead of 2.
  ASSERT_EQ(GetMsgNodeFromQueue(q, 7, &node), 0);
  EXPECT_EQ(node->msg.id, 7u);
  ASSERT_EQ(DelAndFreeMsgNodeFromQueue(q, node), 0);
  // Returns at once because message 2 is still queued.
  ASSERT_EQ(WaitMessage(q, &node), 0);
  EXPECT_EQ(node->msg.id, 2u);
  EXPECT_EQ(ReleaseMsgQue(q), 0);
}

}  // namespace
