// The stream storage's playback slots.
#include <cstring>

#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

ss_pb_mgr_t g_ss_pb_mgr[SS_PB_SLOTS];

bool __ss_pb_event_in_use(const char* dayPath, const char* eventName) {
  for (ss_pb_mgr_t& slot : g_ss_pb_mgr) {
    if (slot.started.load() == 0) continue;
    std::lock_guard lock(slot.mutex);
    if (slot.file != nullptr && strcmp(slot.curFilePath, dayPath) == 0 && strcmp(slot.curDir, eventName) == 0)
      return true;
  }
  return false;
}
