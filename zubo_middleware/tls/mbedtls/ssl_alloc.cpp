// Allocation hooks of the SSL layer (default: the C library).
#include "zubo_middleware/tls/mbedtls/ssl_alloc.h"

#include <atomic>
#include <cstdlib>

#include "zubo_middleware/tls/mbedtls/ssl.h"

namespace {
std::atomic<void *(*)(size_t, size_t)> g_calloc{std::calloc};
std::atomic<void (*)(void *)> g_free{std::free};
}  // namespace

// A null hook falls back to the C library, so neither hook is ever left null. The hooks work as a
// pair: replacing them while allocations are still live hands those blocks to the new free.
int mbedtls_platform_set_calloc_free(void *(*calloc_func)(size_t, size_t), void (*free_func)(void *)) {
  g_calloc = calloc_func != nullptr ? calloc_func : std::calloc;
  g_free = free_func != nullptr ? free_func : std::free;
  return 0;
}

void *ssl_calloc(size_t count, size_t size) { return g_calloc.load()(count, size); }

// Null is skipped here, so a custom free hook never sees a null pointer.
void ssl_free(void *ptr) {
  if (ptr != nullptr) g_free.load()(ptr);
}
