// Reference-counted shared blocks.
#include "zubo_base/share_data.h"

#include <cstring>

#include "zubo_adapter/mem_pool.h"

// Copied data is stored right after the record, so a single Malloc holds both; for example, len 16
// with copy 1 takes sizeof(ShareData) + 16 bytes, while any other copy value takes just the
// record.
ShareData* CreateShareData(void* data, uint32_t len, int copy, int32_t ref_count) {
  if (data == nullptr || len == 0) return nullptr;
  const bool copied = copy == 1;
  const uint32_t size = sizeof(ShareData) + (copied ? len : 0);
  auto* sd = static_cast<ShareData*>(Malloc(static_cast<int>(size)));
  if (sd == nullptr) return nullptr;
  *sd = ShareData{nullptr, copied, ref_count, len, data};
  if (CreateMutexAndInit(&sd->mutex) != UNI_OK) {
    Free(sd);
    return nullptr;
  }
  if (copied) {
    // sd + 1 is the first byte past the record, so ShareDataFree frees the copy together with the
    // block.
    sd->data = sd + 1;
    memcpy(sd->data, data, len);
  }
  return sd;
}

void ShareDataAddRef(ShareData* sd) {
  if (sd == nullptr) return;
  MutexGuard lock(sd->mutex);
  ++sd->ref_count;
}

void ShareDataRelease(ShareData* sd) {
  if (sd == nullptr) return;
  bool last = false;
  {
    MutexGuard lock(sd->mutex);
    // The count is tested under the lock, but the block is freed only after the guard has ended,
    // because ShareDataFree releases the mutex itself.
    last = --sd->ref_count == 0;
  }
  if (last) ShareDataFree(sd);
}

void ShareDataFree(ShareData* sd) {
  if (sd == nullptr) return;
  ReleaseMutex(sd->mutex);
  if (!sd->copied) Free(sd->data);
  Free(sd);
}
