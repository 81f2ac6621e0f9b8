#pragma once
// One camera frame into the ring buffer, as the media pipeline appends it: an
// access unit of the main and of the sub stream and a frame of 16-bit PCM, all
// with one presentation time.
#include <cstdint>
#include <span>

#include "tools/p2pcall/h264_units.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace zubo_test {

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
