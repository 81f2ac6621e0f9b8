/*
 * Hands out one process-wide packager, filled under a lock by the first call with that call's two
 * values; later calls return the same object unchanged.
 */
#include "zubo_ipc_sdk/TStreamer/packager.h"

#include <mutex>

namespace {

Packager g_packager{};
std::mutex g_lock;

int Pack(Packager*, const void*, int, void*, int*) { return -3; }

}  // namespace

Packager* GetPackagerInstance(void* user1, void* user2) {
  std::lock_guard lock(g_lock);
  if (g_packager.inited == 0) {
    g_packager.user1 = user1;
    g_packager.user2 = user2;
    g_packager.Pack = Pack;
    g_packager.inited = 1;
  }
  return &g_packager;
}
