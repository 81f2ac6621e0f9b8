#pragma once
// The ring buffer's channel blocks are the process's and zero at start: each
// test frees what it initialised and leaves them zero again.
#include <algorithm>
#include <iterator>
#include <new>

#include "zubo_adapter/mem_pool.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

inline void reset_ring_buffer() {
  for (ring_buffer_channel_t& ch : g_ringBufferChannels) {
    Free(ch.pool);
    Free(ch.nodes);
    new (&ch) ring_buffer_channel_t{};
  }
  std::fill(std::begin(g_userSyncSeq), std::end(g_userSyncSeq), 0u);
}
