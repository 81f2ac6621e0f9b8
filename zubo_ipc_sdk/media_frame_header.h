#pragma once
// The 24-byte record in front of every stored or uploaded frame (cloud slices,
// video-message clips, SD slices); little-endian on the wire.
#include <cstdint>

struct media_frame_header_t {
  uint32_t type;       // MediaFrameType
  uint32_t size;       // bytes of frame data that follow
  uint64_t timestamp;  // milliseconds since the epoch
  uint64_t pts;        // microseconds
};
static_assert(sizeof(media_frame_header_t) == 24);
