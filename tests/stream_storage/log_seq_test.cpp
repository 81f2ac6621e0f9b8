// The "stream_stg" log sequence written from several threads at once, as the card
// monitor, the writer and the API's callers do: no ending is lost.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/stream_storage/ss_harness.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

using namespace ss_test;

struct LogSeqTest : StorageFixture {
  void TearDown() override {
    __ss_log_seq_release();
    StorageFixture::TearDown();
  }
};

TEST_F(LogSeqTest, EndingsFromSeveralThreadsAreEachPostedWithTheEntriesBeforeThem) {
  constexpr int kEnders = 4;
  constexpr int kEndings = 300;  // each
  __ss_log_seq_init();
  std::vector<std::thread> threads;
  for (int t = 0; t < kEnders; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEndings; ++i) {
        ss_log_int(static_cast<uint8_t>(10 + t), i);
        ss_log_end_int(4, t * kEndings + i);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(zubo_test::wait_for([] { return seq_lines().size() >= kEnders * kEndings; }))
      << seq_lines().size() << " of " << kEnders * kEndings << " endings posted";
  std::set<std::string> ended;
  size_t entries = 0;
  for (const std::string& line : seq_lines()) {
    const auto items = seq_entries(line);
    ASSERT_FALSE(items.empty()) << line;
    EXPECT_EQ(items.back().first, 4) << line;
    ended.insert(items.back().second);
    entries += items.size() - 1;
  }
  EXPECT_EQ(ended.size(), size_t{kEnders * kEndings});
  // Every thread's entry went into the sequence its ending (or another's) closed.
  EXPECT_EQ(entries, size_t{kEnders * kEndings});
}
