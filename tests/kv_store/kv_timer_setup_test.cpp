// Opening the store when the backup timer cannot be set up: the timer service's
// thread cannot be created.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "kv_fixture.h"
#include "zubo_base/sys_timer.h"

namespace {

std::atomic<bool> g_refuse_threads{false};

}  // namespace

// Every thread of this test program is created here; refused while the flag is set.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_refuse_threads.load()) return EAGAIN;
  return real(thread, attr, start, arg);
}

TEST_F(KvStoreTest, NoBackupTimerGivesMinus6AndNoStore) {
  system_timer_release();  // as at boot: an earlier store started the service
  g_refuse_threads = true;
  EXPECT_EQ(open_store(), -6);
  g_refuse_threads = false;
  EXPECT_EQ(put("a", "1"), -3);  // not open
  EXPECT_EQ(simplekv_deinit(), 0);

  ASSERT_EQ(open_store(), 0);  // the service starts once threads can be made
  ASSERT_EQ(put("a", "1"), 0);
  reopen();
  EXPECT_EQ(get("a"), "1");
}
