#pragma once
// Reassembly of app frames from one TCP client's byte stream: bytes wait in a
// buffer of one largest frame until a whole frame is there; bytes that cannot
// start a frame are skipped one at a time.
#include <cstdint>
#include <span>

#include "zubo_iot_sdk/lpc_frame.h"

class LpcStream {
 public:
  // Room for the next read (never empty).
  std::span<uint8_t> space();
  // n bytes were read into space().
  void commit(uint32_t n);
  // The next whole frame, its payload valid until the next space() call; false
  // when more bytes are needed.
  bool next(LpcFrame* out);
  // Bytes held that are not yet part of a whole frame.
  uint32_t pending() const { return end_ - start_; }

 private:
  uint8_t buf_[LPC_FRAME_MAX];
  uint32_t start_ = 0;  // first byte not yet consumed
  uint32_t end_ = 0;    // end of the bytes read
};
