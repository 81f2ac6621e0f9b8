/*
 * Tests the global work queue (zb_work_queue_*), a separately created queue, and the
 * reference-counted ShareData buffers. A Job blocks a worker until the test releases it and
 * records the name of the worker thread. This lets the tests show that the global queue has two
 * workers and that a third job waits for one of them. Global queue state persists across tests in
 * this binary, so AddBeforeInitFails must run before any test calls init.
 */
#include "zubo_base/work_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/wait.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/share_data.h"

namespace {

using zubo_test::wait_for;

// A job that records where it ran and waits until it is let go.
struct Job {
  // Set by the worker once the thread name has been recorded. Tests poll it to know the job is
  // running.
  std::atomic<bool> started{false};
  // The job spins until the test sets this.
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  std::string thread;
  // Queued from inside the job after it is released, and before done is set.
  Job* follow_up = nullptr;  // added from inside this job

  // Reads the thread name into a 16-byte buffer, then polls release every 1 ms. Only after that
  // does it queue follow_up and mark itself done.
  static void run(void* arg) {
    auto* job = static_cast<Job*>(arg);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    job->thread = name;
    job->started = true;
    while (!job->release.load()) uni_system_sleep(1);
    if (job->follow_up != nullptr) zb_work_queue_add(run, job->follow_up);
    job->done = true;
  }
};

TEST(WorkQueueTest, AddBeforeInitFails) {
  Job job;
  EXPECT_EQ(zb_work_queue_add(Job::run, &job), -1);
}

TEST(WorkQueueTest, RefusesNullArguments) {
  ASSERT_EQ(zb_work_queue_init(), 0);
  EXPECT_EQ(zb_work_queue_add(nullptr, nullptr), -2);
  EXPECT_EQ(work_queue_add(nullptr, Job::run, nullptr), -2);
  // A null pointer for the created queue is refused before anything is built.
  EXPECT_EQ(work_queue_create(nullptr, 2560, 3, 2), -2);
}

// A second init also returns 0. There are still only two workers, because only two thread names
// ever appear. The third job stays unstarted for 50 ms, and then runs on the worker that jobs[1]
// freed.
TEST(WorkQueueTest, ThreeJobsShareTwoWorkers) {
  ASSERT_EQ(zb_work_queue_init(), 0);
  ASSERT_EQ(zb_work_queue_init(), 0);
  Job jobs[3];
  for (Job& j : jobs) ASSERT_EQ(zb_work_queue_add(Job::run, &j), 0);
  ASSERT_TRUE(wait_for([&] { return jobs[0].started && jobs[1].started; }));
  uni_system_sleep(50);
  EXPECT_FALSE(jobs[2].started.load());
  EXPECT_EQ((std::set<std::string>{jobs[0].thread, jobs[1].thread}),
            (std::set<std::string>{"wk_th-0", "wk_th-1"}));
  jobs[1].release = true;
  ASSERT_TRUE(wait_for([&] { return jobs[2].started.load(); }));
  EXPECT_EQ(jobs[2].thread, jobs[1].thread);
  jobs[0].release = true;
  jobs[2].release = true;
  ASSERT_TRUE(wait_for([&] { return jobs[0].done && jobs[2].done; }));
}

// Adding from a worker thread succeeds. The second job is released in advance, so it finishes as
// soon as any worker picks it up.
TEST(WorkQueueTest, JobMayAddAnotherJob) {
  ASSERT_EQ(zb_work_queue_init(), 0);
  Job first;
  Job second;
  first.follow_up = &second;
  second.release = true;
  ASSERT_EQ(zb_work_queue_add(Job::run, &first), 0);
  ASSERT_TRUE(wait_for([&] { return first.started.load(); }));
  first.release = true;
  ASSERT_TRUE(wait_for([&] { return first.done && second.done; }));
}

// The lambda has no captures, so it converts to a function pointer. The counter is static so the
// lambda can reach it. The extra 20 ms after the count reaches 1000 checks that no job runs a
// second time.
TEST(WorkQueueTest, ManyJobsAllRunOnce) {
  WorkQueue* q = nullptr;
  ASSERT_EQ(work_queue_create(&q, 2560, 3, 2), 0);
  static std::atomic<int> runs{0};
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(work_queue_add(q, [](void*) { ++runs; }, nullptr), 0);
  ASSERT_TRUE(wait_for([] { return runs.load() == 1000; }));
  uni_system_sleep(20);
  EXPECT_EQ(runs.load(), 1000);
}

// Null data or zero length gives no ShareData. AddRef and Release must simply return on null.
TEST(ShareDataTest, RefusesEmptyInput) {
  char byte = 0;
  EXPECT_EQ(CreateShareData(nullptr, 4, 1, 1), nullptr);
  EXPECT_EQ(CreateShareData(&byte, 0, 1, 1), nullptr);
  ShareDataAddRef(nullptr);
  ShareDataRelease(nullptr);
}

// The fourth argument sets the starting count and the third is 0, so the block keeps the caller's
// pointer. The count goes 2, then 3 after AddRef, then 1 after two releases, and the data is still
// readable at 1.
TEST(ShareDataTest, TakenOverDataIsFreedByTheLastRelease) {
  auto* data = static_cast<char*>(Malloc(16));
  strcpy(data, "report");
  ShareData* sd = CreateShareData(data, 7, 0, 2);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->data, data);
  ShareDataAddRef(sd);
  EXPECT_EQ(sd->ref_count, 3);
  ShareDataRelease(sd);
  ShareDataRelease(sd);
  EXPECT_EQ(sd->ref_count, 1);
  EXPECT_STREQ(static_cast<char*>(sd->data), "report");
  ShareDataRelease(sd);  // frees data and block once; the sanitizer build sees a second free
}

// The third argument is 1, so the block holds its own copy of all 8 bytes (seven characters and
// the NUL). That copy stays readable after the caller's buffer is freed.
TEST(ShareDataTest, CopiedDataOutlivesTheCallersBuffer) {
  auto* buf = static_cast<char*>(Malloc(8));
  strcpy(buf, "dp json");
  ShareData* sd = CreateShareData(buf, 8, 1, 1);
  ASSERT_NE(sd, nullptr);
  Free(buf);
  EXPECT_NE(sd->data, buf);
  EXPECT_STREQ(static_cast<char*>(sd->data), "dp json");
  ShareDataFree(sd);
}

}  // namespace
