// Monotonic clock, sleeping, random numbers and platform hooks.
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"

namespace {

// Added to every reading of the monotonic clock; relaxed ordering is enough because it is a single
// value.
std::atomic<uint64_t> g_clock_offset_ms{0};

// Fills the buffer from the kernel's secure generator.
bool fill_secure(uint8_t* out, size_t n) {
  // getrandom can return fewer bytes than asked or be interrupted, so the loop runs until all n
  // bytes arrive; any other error fails.
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Uniform values below range (1..256) by rejection sampling of random bytes.
bool fill_uniform(uint8_t* out, int n, unsigned range) {
  // Bytes at or above limit are discarded so every value stays equally likely; e.g. range 10 gives
  // limit 250, which drops 250 to 255.
  const unsigned limit = 256 - 256 % range;  // largest multiple of range within a byte
  uint8_t pool[64];
  size_t used = sizeof(pool);
  for (int i = 0; i < n;) {
    // Random bytes are fetched 64 at a time, and the pool is refilled only when all of them are
    // used.
    if (used == sizeof(pool)) {
      if (!fill_secure(pool, sizeof(pool))) return false;
      used = 0;
    }
    const unsigned b = pool[used++];
    if (b < limit) out[i++] = static_cast<uint8_t>(b % range);
  }
  return true;
}

}  // namespace

uint64_t uni_system_get_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  // The sum is cut to 32 bits, so readings wrap back to 0 after 2^32 ms.
  return (ms + g_clock_offset_ms.load(std::memory_order_relaxed)) & 0xFFFFFFFFull;
}

void uni_system_set_clock_offset_ms(uint64_t offset_ms) {
  g_clock_offset_ms.store(offset_ms, std::memory_order_relaxed);
}

uint32_t uni_system_tick_ms() { return 1; }

void uni_system_sleep(uint32_t ms) {
  // sleep takes the whole seconds and usleep the remainder, e.g. 2500 ms gives sleep(2) and then
  // usleep(500000).
  if (ms >= 1000) sleep(ms / 1000);
  if (ms % 1000 != 0) usleep((ms % 1000) * 1000);
}

int uni_system_get_random_bytes(uint8_t* out, int n, int range) {
  if (out == nullptr || n < 0 || range < 0 || range > 256) return UNI_INVALID_PARM;
  if (!fill_uniform(out, n, range == 0 ? 255u : static_cast<unsigned>(range))) {
    PR_ERR("random source failed %d", errno);
    return UNI_COM_ERROR;
  }
  return UNI_OK;
}

int uni_system_get_random_str(char* out, int n) {
  if (out == nullptr || n < 0) return UNI_INVALID_PARM;
  static constexpr char kHex[] = "0123456789abcdef";
  auto* digits = reinterpret_cast<uint8_t*>(out);
  // Each byte is drawn below 16 in place and then replaced by its hex digit; out receives n
  // characters and no terminator.
  const int rc = uni_system_get_random_bytes(digits, n, 16);
  if (rc != UNI_OK) return rc;
  for (int i = 0; i < n; ++i) out[i] = kHex[digits[i]];
  return UNI_OK;
}

uint32_t uni_system_get_random_u32() {
  uint8_t b[4] = {};
  // The result is ignored; b starts zeroed, so any byte not drawn stays 0. The bytes are then
  // joined most significant first.
  uni_system_get_random_bytes(b, 4, 0);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

void* uni_system_malloc(size_t size) { return malloc(size); }
void uni_system_free(void* ptr) { free(ptr); }
const char* uni_system_get_serial_no() { return nullptr; }
const char* uni_system_get_rst_info() { return "do't support get reset reason"; }
int uni_system_reset(int type) { return type; }
int uni_platform_init() { return UNI_OK; }
