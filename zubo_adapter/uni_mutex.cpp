// Mutexes and counting semaphores of the runtime.
#include <pthread.h>
#include <semaphore.h>

#include <new>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"

namespace {

// Number of trylock attempts MutexLock makes before it falls back to a blocking lock.
constexpr int kLockSpins = 100;

// Spin hint that tells the CPU this is a busy-wait loop (pause on x86, yield on ARM); on other
// targets it does nothing.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

}  // namespace

// Body behind MutexHandle: a handle is a pointer to one of these, allocated from the memory pool.
struct UniMutex {
  pthread_mutex_t mutex;
};

struct UniSem {
  sem_t sem;
};

// Allocates from the pool and initializes a mutex with default attributes; if init fails the block
// goes back to the pool and *out is left unchanged.
int CreateMutexAndInit(MutexHandle* out) {
  if (out == nullptr) return UNI_INVALID_PARM;
  auto* m = static_cast<UniMutex*>(Malloc(sizeof(UniMutex)));
  if (m == nullptr) return UNI_MALLOC_FAILED;
  if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
    Free(m);
    return UNI_CR_MUTEX_ERR;
  }
  *out = m;
  return UNI_OK;
}

int MutexLock(MutexHandle mutex) {
  if (mutex == nullptr) return UNI_INVALID_PARM;
  // Short critical sections (pool, log) are usually free again within a few
  // hundred cycles: spin briefly before sleeping in the kernel.
  for (int i = 0; i < kLockSpins; ++i) {
    if (pthread_mutex_trylock(&mutex->mutex) == 0) return UNI_OK;
    cpu_relax();
  }
  // After 100 failed tries the caller sleeps in the kernel until the owner unlocks.
  return pthread_mutex_lock(&mutex->mutex) == 0 ? UNI_OK : UNI_MUTEX_LOCK_ERR;
}

int MutexUnLock(MutexHandle mutex) {
  if (mutex == nullptr) return UNI_INVALID_PARM;
  return pthread_mutex_unlock(&mutex->mutex) == 0 ? UNI_OK : UNI_MUTEX_UNLOCK_ERR;
}

// When destroy fails (for example on a mutex that is still locked) the memory is kept, so the
// handle stays usable.
int ReleaseMutex(MutexHandle mutex) {
  if (mutex == nullptr) return UNI_INVALID_PARM;
  if (pthread_mutex_destroy(&mutex->mutex) != 0) return UNI_MUTEX_RELEASE_ERR;
  Free(mutex);
  return UNI_OK;
}

int CreateAndInitSemaphore(SemHandle* out, int initial, int maximum) {
  if (out == nullptr) {
    PR_ERR("invalid param");
    return UNI_INVALID_PARM;
  }
  auto* s = static_cast<UniSem*>(Malloc(sizeof(UniSem)));
  if (s == nullptr) {
    PR_ERR("malloc fails");
    return UNI_MALLOC_FAILED;
  }
  // A negative initial count is refused before the cast to unsigned; pshared 0 shares the
  // semaphore only among threads of this process.
  if (initial < 0 || sem_init(&s->sem, 0, static_cast<unsigned>(initial)) != 0) {
    PR_ERR("semaphore init fails %d %d", initial, maximum);
    Free(s);
    return UNI_INIT_SEM_FAILED;
  }
  *out = s;
  return UNI_OK;
}

int WaitSemaphore(SemHandle sem) {
  if (sem == nullptr) return UNI_INVALID_PARM;
  return sem_wait(&sem->sem) == 0 ? UNI_OK : UNI_WAIT_SEM_FAILED;
}

int PostSemaphore(SemHandle sem) {
  if (sem == nullptr) return UNI_INVALID_PARM;
  return sem_post(&sem->sem) == 0 ? UNI_OK : UNI_POST_SEM_FAILED;
}

// The memory is freed whatever sem_destroy returns, so the handle must not be used afterwards.
int ReleaseSemaphore(SemHandle sem) {
  if (sem == nullptr) return UNI_INVALID_PARM;
  const int rc = sem_destroy(&sem->sem) == 0 ? UNI_OK : UNI_MUTEX_RELEASE_ERR;
  Free(sem);
  return rc;
}
