#pragma once
// Presentation time of captured video and audio: one clock for both, so that
// ring-buffer readers can order audio against video. The monotonic clock, in
// microseconds: the calendar clock is set by the cloud at any time.
#include <time.h>

#include <cstdint>

inline uint64_t MediaClockUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
