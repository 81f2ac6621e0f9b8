#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "tests/kv_store/kv_fixture.h"

namespace {

constexpr int kKeys = 5;

// The value the put loop writes at step i: it names its key and its step, and its
// length follows from the step, so a reader can tell a written value from debris.
std::string value_at(int i) { return "k" + std::to_string(i % kKeys) + "=" + std::to_string(i) + std::string(i % 90, '.'); }

[[noreturn]] void put_loop(KvStoreTest& t) {
  if (t.open_store() != 0) _exit(2);
  for (int i = 0; i < 200000; ++i) {
    uni_system_set_clock_offset_ms(static_cast<uint64_t>(i) * 7000);  // a backup every few puts
    if (t.put("k" + std::to_string(i % kKeys), value_at(i)) != 0) _exit(3);
  }
  _exit(0);
}

TEST_F(KvStoreTest, KillDuringPutsLeavesAStoreThatOpensWithWrittenValues) {
  int found = 0;
  for (int round = 0; round < 8; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) put_loop(*this);
    usleep(static_cast<useconds_t>(20000 + round * 25000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "put loop ended by itself: " << status;

    ASSERT_EQ(open_store(), 0) << round;
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(k);
      const auto value = get(key);
      if (!value) continue;  // killed before its first put reached the backup
      const size_t eq = value->find('=');
      ASSERT_NE(eq, std::string::npos) << *value;
      const int step = std::stoi(value->substr(eq + 1));
      EXPECT_EQ(*value, value_at(step)) << round;
      EXPECT_EQ(step % kKeys, k) << round;
      ++found;
    }
    simplekv_deinit();
  }
  EXPECT_GT(found, 0);
}

}  // namespace

namespace {

// A write that fails halfway (here: the file may not grow) rolls the data file
// back to the backup and reloads the index from it, so index and data agree.
TEST_F(KvStoreTest, FailedWriteRollsBackFileAndIndex) {
  ASSERT_EQ(open_store(), 0);
  ASSERT_EQ(put("a", "1"), 0);
  advance_secs(61);
  ASSERT_EQ(put("b", "2"), 0);  // the backup now holds "a" only
  const auto size = static_cast<rlim_t>(bytes_of("zubo_user.db").size());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{size, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    if (put("c", std::string(50, 'c')) != -7) _exit(10);  // a new record past the end of the file
    if (get("a") != "1") _exit(11);
    if (get("b") || get("c")) _exit(12);
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    if (put("d", "4") != 0) _exit(13);  // writes the index as it now stands
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  reopen();
  EXPECT_EQ(get("a"), "1");
  EXPECT_EQ(get("d"), "4");
  EXPECT_EQ(reader_view(), (std::map<std::string, std::string>{{"a", "1"}, {"d", "4"}}));
}

}  // namespace
