#pragma once
// OS adapter: threads, mutexes, semaphores, the monotonic clock, sleeping,
// random numbers and the platform hooks of the runtime.
#include <cstddef>
#include <cstdint>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_list.h"

// ---- Mutexes (normal, process-private) ----
struct UniMutex;
using MutexHandle = UniMutex*;

int CreateMutexAndInit(MutexHandle* out);
int MutexLock(MutexHandle mutex);
int MutexUnLock(MutexHandle mutex);
int ReleaseMutex(MutexHandle mutex);

// Holds a mutex for the scope.
class MutexGuard {
 public:
  explicit MutexGuard(MutexHandle mutex) : mutex_(mutex) { MutexLock(mutex_); }
  ~MutexGuard() { MutexUnLock(mutex_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  MutexHandle mutex_;
};

// ---- Counting semaphores (unnamed, process-private) ----
struct UniSem;
using SemHandle = UniSem*;

// The maximum is informational only; it is not enforced.
int CreateAndInitSemaphore(SemHandle* out, int initial, int maximum);
int WaitSemaphore(SemHandle sem);
int PostSemaphore(SemHandle sem);
int ReleaseSemaphore(SemHandle sem);

// ---- Threads ----
enum ThrdState : int32_t {
  THRD_STA_CREATED = 0,
  THRD_STA_RUNNING = 1,
  THRD_STA_DELETING = 2,
  THRD_STA_FINISHED = 3,
};

// Stack size and priority are carried but not applied.
struct ThrdParam {
  uint16_t stackDepth;
  int32_t priority;
  const char* thrdname;
};

inline constexpr size_t THRD_NAME_MAX = 10;

struct ThrdRecord;
using ThrdHandle = ThrdRecord*;
using ThrdCallback = void (*)();
using ThrdFunc = void (*)(void* arg);

// Starts a detached thread named after param->thrdname (cut to 10 characters).
// *out holds the handle before the thread runs. After the function returns the
// thread stays until DeleteThrdHandle; long-running functions loop while
// GetThrdSta(own handle) == THRD_STA_RUNNING.
int CreateAndStart(ThrdHandle* out, ThrdCallback enter, ThrdCallback exit, ThrdFunc func,
                   void* arg, const ThrdParam* param);
int GetThrdSta(ThrdHandle thrd);
// Requests the end of the thread; the handle must not be used afterwards.
int DeleteThrdHandle(ThrdHandle thrd);

// ---- Clock and sleep ----
// Monotonic milliseconds modulo 2^32 (upper half always 0).
uint64_t uni_system_get_ms();
uint32_t uni_system_tick_ms();
void uni_system_sleep(uint32_t ms);
// Test seam: adds an offset to the monotonic clock so that long uptimes and the
// 2^32 wrap can be reached.
void uni_system_set_clock_offset_ms(uint64_t offset_ms);

// ---- Random numbers (cryptographically secure source) ----
// n bytes uniform in 0..range-1; range 0 means 255 (bytes 0..254), at most 256.
int uni_system_get_random_bytes(uint8_t* out, int n, int range);
// n lower-case hexadecimal characters, no terminating NUL.
int uni_system_get_random_str(char* out, int n);
uint32_t uni_system_get_random_u32();

// ---- Platform hooks ----
void* uni_system_malloc(size_t size);
void uni_system_free(void* ptr);
const char* uni_system_get_serial_no();
const char* uni_system_get_rst_info();
int uni_system_reset(int type);
int uni_platform_init();
