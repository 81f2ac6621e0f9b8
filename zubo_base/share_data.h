#pragma once
// Shared data: a reference-counted block that several senders hold at once.
#include <cstdint>

#include "zubo_adapter/uni_thread.h"

struct ShareData {
  MutexHandle mutex;
  bool copied;  // the data lives right after this record
  int32_t ref_count;
  uint32_t len;
  void* data;
};

// copy 1 copies the data into the block; any other value takes the caller's
// Malloc'd pointer over. Null for null data, length 0, no memory or no mutex.
ShareData* CreateShareData(void* data, uint32_t len, int copy, int32_t ref_count);
void ShareDataAddRef(ShareData* sd);
// The release that takes the count from 1 to 0 frees the block.
void ShareDataRelease(ShareData* sd);
// Frees the block at once, whatever the count.
void ShareDataFree(ShareData* sd);
