/*
 * Provides the board's system calls on the host. The wall clock is the host clock plus an
 * in-process offset that plat_settimeofday sets, so setting the time leaves the host clock alone.
 * Reboot logs and exits with a fixed status. statfs asks the SD card model first and otherwise
 * queries the matching host path under the board root.
 */
#include "platform/system.h"

#include <errno.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/board_root.h"
#include "platform/event_log.h"
#include "platform/host/sim_internal.h"

namespace {

std::atomic<int64_t> g_clock_offset_us{0};

int64_t host_now_us() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

void plat_reboot() {
  plat_event("reboot", "reboot");
  // _exit skips stdio cleanup, so buffered output is flushed first.
  std::fflush(nullptr);
  _exit(PLAT_REBOOT_EXIT_STATUS);
}

int plat_settimeofday(const struct timeval* tv) {
  if (!tv || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  // Example: setting 1000.000000 s when the host reads 900.500000 s stores an offset of 99500000
  // µs.
  g_clock_offset_us = int64_t(tv->tv_sec) * 1000000 + tv->tv_usec - host_now_us();
  plat_event("clock", "set %lld.%06ld", (long long)tv->tv_sec, (long)tv->tv_usec);
  return 0;
}

int plat_gettimeofday(struct timeval* tv) {
  if (!tv) {
    errno = EINVAL;
    return -1;
  }
  int64_t now = host_now_us() + g_clock_offset_us;
  tv->tv_sec = time_t(now / 1000000);
  tv->tv_usec = suseconds_t(now % 1000000);
  // Division truncates toward zero, so -1.5 s first yields -1 s and -500000 µs, which is corrected
  // to -2 s and 500000 µs.
  if (tv->tv_usec < 0) {
    tv->tv_usec += 1000000;
    tv->tv_sec -= 1;
  }
  return 0;
}

time_t plat_time(time_t* out) {
  timeval tv{};
  plat_gettimeofday(&tv);
  if (out) *out = tv.tv_sec;
  return tv.tv_sec;
}

int plat_statfs(const char* path, struct statfs* out) {
  if (!path || !out) {
    errno = EINVAL;
    return -1;
  }
  if (sim_card_statfs(path, out)) return 0;
  return ::statfs(plat_path(path).c_str(), out);
}

void plat_sync() { plat_event("mount", "sync"); }

// IPC_PRIVATE makes every get call create a new object, whatever path and id are passed.
key_t plat_ipc_key(const char*, int) { return IPC_PRIVATE; }
