#pragma once
// One camera frame into the ring buffer, as the media pipeline appends it: an
// access unit of the main and of the sub stream and a frame of 16-bit PCM, all
// with one presentation time.
#include <cstdint>
#include <cstring>
#include <span>

#include "tools/p2pcall/h264_units.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace zubo_test {

// Sets a channel of the ring buffer up as the unit does at start, once per process
// (the buffer has no tear-down): 0, also when an earlier case set it up alike, whose
// frames and readers are then forgotten. No reader may run meanwhile.
inline int ring_channel(int channel, uint32_t bitrate, uint32_t fps, uint32_t seconds) {
  ring_buffer_channel_t& ch = g_ringBufferChannels[channel];
  if (ch.inited == 0) return zubo_ipc_ring_buffer_init(channel, bitrate, fps, seconds, nullptr);
  if (ch.bitrate != bitrate || ch.fps != fps || ch.seconds != (seconds != 0 ? seconds : 10)) return -1;
  memset(ch.pool, 0, ch.poolSize);
  memset(static_cast<void*>(ch.nodes), 0, ch.nodeCount * sizeof(ring_buffer_node_t));
  ch.tailOffset = 0;
  ch.written.store(0);
  ch.headIndex.store(0);
  ch.lastIFrameIndex.store(0);
  ch.seqNo = 0;
  for (ring_buffer_user_t& u : ch.users) u = ring_buffer_user_t{};
  for (uint32_t& seq : g_userSyncSeq) seq = 0;
  return 0;
}

inline void append_unit(int channel, const h264_units::Unit& unit, uint64_t pts) {
  zubo_ipc_ring_buffer_append_data(channel, reinterpret_cast<const uint8_t*>(unit.bytes.data()),
                                   static_cast<uint32_t>(unit.bytes.size()),
                                   unit.key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, pts);
}

inline void append_av(const h264_units::Unit& main, const h264_units::Unit& sub, std::span<const uint8_t> pcm,
                      uint64_t pts) {
  append_unit(E_CHANNEL_VIDEO, main, pts);
  append_unit(E_CHANNEL_VIDEO_SUB, sub, pts);
  zubo_ipc_ring_buffer_append_data(E_CHANNEL_AUDIO, pcm.data(), static_cast<uint32_t>(pcm.size()), E_AUDIO_FRAME,
                                   pts);
}

}  // namespace zubo_test
