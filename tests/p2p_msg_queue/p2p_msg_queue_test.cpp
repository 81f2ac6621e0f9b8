/*
 * Tests the message queue of zubo_misc_queue.h, a FIFO of topic-tagged byte messages. It offers
 * blocking, non-blocking and timed gets, close, moving all messages to another queue, and a JSON
 * log record. Put returns the stored length, 0 for a refused size and -1 once closed; gets return
 * the bytes copied, 0 when nothing came and -1 after close. Several tests put and get on separate
 * threads, so waking and ordering are checked under contention.
 */
#include "p2p/src/zubo_misc_queue.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/src/zubo_log.h"
#include "tests/support/wait.h"

namespace {

using zubo_test::wait_for;

// Owns one queue for a test's scope; destroy runs at scope exit with whatever the queue still
// holds.
struct Queue {
  Queue() : q(zubo_p2p_msg_queue_create()) {}
  ~Queue() { zubo_p2p_msg_queue_destroy(q); }
  zubo_p2p_msg_queue_t* q;
};

// A message of exactly ZUBO_P2P_MSG_MAX bytes, 204800, is accepted. One byte more, or a negative
// length, returns 0 and stores nothing, so the size stays 204800. A null topic pointer is allowed
// on get.
TEST(P2pMsgQueue, MessageSizeLimit) {
  Queue q;
  std::vector<uint8_t> big(ZUBO_P2P_MSG_MAX + 1, 0x42);
  EXPECT_EQ(zubo_p2p_msg_queue_put(q.q, 0, big.data(), ZUBO_P2P_MSG_MAX), 204800);
  EXPECT_EQ(zubo_p2p_msg_queue_put(q.q, 0, big.data(), ZUBO_P2P_MSG_MAX + 1), 0);
  EXPECT_EQ(zubo_p2p_msg_queue_put(q.q, 0, big.data(), -1), 0);
  // Size counts queued bytes, not messages.
  EXPECT_EQ(zubo_p2p_msg_queue_size(q.q), 204800);
  std::vector<uint8_t> out(ZUBO_P2P_MSG_MAX);
  int len = static_cast<int>(out.size());
  EXPECT_EQ(zubo_p2p_msg_queue_try_get(q.q, nullptr, out.data(), &len), 204800);
  EXPECT_EQ(out, std::vector<uint8_t>(big.begin(), big.end() - 1));
  EXPECT_EQ(zubo_p2p_msg_queue_size(q.q), 0);
}

TEST(P2pMsgQueue, ShortBufferTakesTheMessageInPieces) {
  Queue q;
  std::string msg(250, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(zubo_p2p_msg_queue_put(q.q, 7, msg.data(), 250), 250);
  ASSERT_EQ(zubo_p2p_msg_queue_put(q.q, 8, "next", 4), 4);
  std::string got;
  // A 250-byte message read through a 100-byte buffer comes as 100, 100 and 50, each piece tagged
  // with topic 7. The message stays at the head until fully read, so "next" waits behind it and is
  // the only thing left, 4 bytes.
  for (const int want : {100, 100, 50}) {
    char buf[100];
    int len = sizeof(buf);
    int topic = -1;
    EXPECT_EQ(zubo_p2p_msg_queue_get(q.q, &topic, buf, &len), want);
    EXPECT_EQ(len, want);  // the caller's length for a piece, the rest's length at the end
    EXPECT_EQ(topic, 7);
    got.append(buf, static_cast<size_t>(want));
  }
  EXPECT_EQ(got, msg);
  EXPECT_EQ(zubo_p2p_msg_queue_size(q.q), 4);
  char buf[100];
  int len = sizeof(buf);
  int topic = -1;
  EXPECT_EQ(zubo_p2p_msg_queue_get(q.q, &topic, buf, &len), 4);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(topic, 8);
  EXPECT_EQ(zubo_p2p_msg_queue_size(q.q), 0);
}

// Delivered message records are reused: each message, larger or smaller than
// the ones before it, in bursts of more messages than records are kept, comes
// back with its own topic and bytes.
TEST(P2pMsgQueue, MessagesOfChangingSizesKeepTheirBytes) {
  Queue q;
  const std::vector<int> sizes = {1024, 10, 2048, 2049, 0, 1500, 5000, 2048, 3, 1024};
  for (int round = 0; round < 3; ++round) {
    for (int burst = 1; burst <= 40; burst += 13) {
      std::vector<std::string> sent;
      for (int k = 0; k < burst; ++k) {
        // Adding the round shifts which size each position gets, so reused records meet growing
        // and shrinking sizes in a different order each round; bursts are 1, 14, 27 and 40.
        const int size = sizes[static_cast<size_t>(k + round) % sizes.size()];
        std::string msg(static_cast<size_t>(size), '\0');
        for (int i = 0; i < size; ++i) msg[static_cast<size_t>(i)] = static_cast<char>(k * 31 + i);
        ASSERT_EQ(zubo_p2p_msg_queue_put(q.q, k, msg.data(), size), size);
        sent.push_back(std::move(msg));
      }
      for (int k = 0; k < burst; ++k) {
        std::vector<char> buf(6000);
        int len = static_cast<int>(buf.size());
        int topic = -1;
        // The 6000-byte buffer exceeds the largest message, so each arrives whole. The zero-byte
        // message also returns 0, which the topic check then tells apart from an empty queue.
        ASSERT_EQ(zubo_p2p_msg_queue_try_get(q.q, &topic, buf.data(), &len), static_cast<int>(sent[k].size()));
        EXPECT_EQ(topic, k);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(len)), sent[k]) << "round " << round << " message " << k;
      }
    }
  }
  EXPECT_EQ(zubo_p2p_msg_queue_size(q.q), 0);
}

// try_get on an empty queue returns 0 at once and leaves len alone, while the timed get waits its
// full 50 ms and sets len to 0.
TEST(P2pMsgQueue, EmptyQueueWithoutWaiting) {
  Queue q;
  char buf[8];
  int len = 5;
  EXPECT_EQ(zubo_p2p_msg_queue_try_get(q.q, nullptr, buf, &len), 0);
  EXPECT_EQ(len, 5);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zubo_p2p_msg_queue_get_timeout(q.q, nullptr, buf, &len, 50), 0);
  EXPECT_GE(zubo_test::ms_since(t0), 49.0);
  EXPECT_EQ(len, 0);
}

TEST(P2pMsgQueue, TimedGetReturnsAMessagePutWhileWaiting) {
  Queue q;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zubo_p2p_msg_queue_put(q.q, 3, "late", 4);
  });
  char buf[8];
  int len = sizeof(buf);
  int topic = -1;
  EXPECT_EQ(zubo_p2p_msg_queue_get_timeout(q.q, &topic, buf, &len, 60000), 4);
  EXPECT_EQ(topic, 3);
  EXPECT_EQ(std::string(buf, 4), "late");
  producer.join();
}

// Once closed, every get, put and take_all returns -1 although messages remain. Destroy then logs
// one ERROR line with the remaining bytes, 3 + 5 = 8.
TEST(P2pMsgQueue, CloseRefusesEverythingAndDestroyReportsWhatRemained) {
  FILE* f = tmpfile();
  zubo_p2p_log_set_quiet(1);
  zubo_p2p_log_set_file(f);
  zubo_p2p_msg_queue_t* q = zubo_p2p_msg_queue_create();
  ASSERT_EQ(zubo_p2p_msg_queue_put(q, 0, "abc", 3), 3);
  ASSERT_EQ(zubo_p2p_msg_queue_put(q, 1, "defgh", 5), 5);
  zubo_p2p_msg_queue_close(q);
  char buf[16];
  int len = sizeof(buf);
  EXPECT_EQ(zubo_p2p_msg_queue_get(q, nullptr, buf, &len), -1);
  EXPECT_EQ(zubo_p2p_msg_queue_try_get(q, nullptr, buf, &len), -1);
  EXPECT_EQ(zubo_p2p_msg_queue_get_timeout(q, nullptr, buf, &len, 10), -1);
  EXPECT_EQ(zubo_p2p_msg_queue_put(q, 0, "x", 1), -1);
  zubo_p2p_msg_queue_t* other = zubo_p2p_msg_queue_create();
  EXPECT_EQ(zubo_p2p_msg_queue_take_all(q, other), -1);
  zubo_p2p_msg_queue_destroy(other);
  zubo_p2p_msg_queue_destroy(q);
  zubo_p2p_log_set_file(nullptr);
  rewind(f);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  EXPECT_NE(strstr(line, "ERROR src/zubo_misc:"), nullptr) << line;
  EXPECT_NE(strstr(line, "destroy msg, remain size = 8\n"), nullptr) << line;
  fclose(f);
}

// Two getters block without limit and one with a 600 s timeout; close must wake all three with -1.
// The 50 ms sleep is only a best effort to have them waiting first.
TEST(P2pMsgQueue, CloseReleasesEveryBlockedGetter) {
  Queue q;
  std::atomic<int> released{0};
  std::vector<std::thread> getters;
  for (int i = 0; i < 3; ++i) {
    getters.emplace_back([&, i] {
      char buf[8];
      int len = sizeof(buf);
      const int rc = i == 2 ? zubo_p2p_msg_queue_get_timeout(q.q, nullptr, buf, &len, 600000)
                            : zubo_p2p_msg_queue_get(q.q, nullptr, buf, &len);
      EXPECT_EQ(rc, -1);
      ++released;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them block
  EXPECT_EQ(released.load(), 0);
  zubo_p2p_msg_queue_close(q.q);
  EXPECT_TRUE(wait_for([&] { return released.load() == 3; }, 10000));
  for (auto& t : getters) t.join();
}

TEST(P2pMsgQueue, FourProducersOneConsumerKeepOrderPerProducer) {
  Queue q;
  constexpr int kProducers = 4;
  constexpr int kMessages = 10000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kMessages; ++i) {
        char msg[32];
        const int n = snprintf(msg, sizeof(msg), "%d:%d", p, i);
        ASSERT_EQ(zubo_p2p_msg_queue_put(q.q, p, msg, n), n);
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int received = 0; received < kProducers * kMessages; ++received) {
    char buf[32] = {};
    // Reading one byte less than the zeroed buffer keeps a terminator for sscanf.
    int len = sizeof(buf) - 1;
    int topic = -1;
    ASSERT_GT(zubo_p2p_msg_queue_get(q.q, &topic, buf, &len), 0);
    int p = -1, i = -1;
    ASSERT_EQ(sscanf(buf, "%d:%d", &p, &i), 2) << buf;
    ASSERT_EQ(p, topic);
    // Messages from different producers interleave, but each producer's numbers must arrive in
    // sending order.
    ASSERT_EQ(i, next[p]++) << "producer " << p;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(next, std::vector<int>(kProducers, kMessages));
  EXPECT_EQ(zubo_p2p_msg_queue_size(q.q), 0);
}

TEST(P2pMsgQueue, TakeAllMovesEveryMessage) {
  Queue a, b;
  zubo_p2p_msg_queue_put(a.q, 1, "one", 3);
  zubo_p2p_msg_queue_put(a.q, 2, "two!", 4);
  zubo_p2p_msg_queue_put(b.q, 9, "old", 3);
  // Afterwards a is empty and b holds a's two messages, 3 + 4 = 7 bytes in a's order. b's earlier
  // "old" message no longer comes out.
  EXPECT_EQ(zubo_p2p_msg_queue_take_all(a.q, b.q), 0);
  EXPECT_EQ(zubo_p2p_msg_queue_size(a.q), 0);
  EXPECT_EQ(zubo_p2p_msg_queue_size(b.q), 7);
  char buf[8];
  int len = sizeof(buf);
  int topic = 0;
  EXPECT_EQ(zubo_p2p_msg_queue_try_get(b.q, &topic, buf, &len), 3);
  EXPECT_EQ(topic, 1);
  len = sizeof(buf);
  EXPECT_EQ(zubo_p2p_msg_queue_try_get(b.q, &topic, buf, &len), 4);
  EXPECT_EQ(topic, 2);
  len = sizeof(buf);
  EXPECT_EQ(zubo_p2p_msg_queue_try_get(b.q, &topic, buf, &len), 0);
}

// put_log formats the context printf-style and stores a JSON object with type, time and context.
// It returns the record's byte count n. The buffer has n + 1 value-initialised bytes, so the
// parser sees a terminated string. The time must read HH:MM:SS with nine fraction digits and a
// trailing space.
TEST(P2pMsgQueue, LogRecordIsJsonWithTypeTimeAndContext) {
  Queue q;
  const int n = zubo_p2p_msg_queue_put_log(q.q, 2, "connect_log", "session %s state %d", "abc", 5);
  ASSERT_GT(n, 0);
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  int len = n;
  int topic = -1;
  ASSERT_EQ(zubo_p2p_msg_queue_try_get(q.q, &topic, buf.data(), &len), n);
  EXPECT_EQ(topic, 2);
  cJSON* obj = cJSON_Parse(buf.data());
  ASSERT_NE(obj, nullptr) << buf.data();
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(obj, "type")), "connect_log");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(obj, "context")), "session abc state 5");
  const char* time = cJSON_GetStringValue(cJSON_GetObjectItem(obj, "time"));
  ASSERT_NE(time, nullptr);
  EXPECT_TRUE(std::regex_match(time, std::regex("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{9} $"))) << time;
  cJSON_Delete(obj);
}

}  // namespace
