// Reassembly of app frames: scan for a prefix, check L, wait for the whole frame,
// check the suffix.
#include "zubo_iot_sdk/lpc_stream.h"

#include <cstring>

#include "zubo_adapter/uni_log.h"

std::span<uint8_t> LpcStream::space() {
  if (start_ != 0) {
    memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A frame that may start at 0 is at most the buffer's size, so room is left
  // whenever a frame is incomplete.
  return {buf_ + end_, sizeof buf_ - end_};
}

void LpcStream::commit(uint32_t n) { end_ += n; }

bool LpcStream::next(LpcFrame* out) {
  while (start_ < end_) {
    const uint32_t avail = end_ - start_;
    switch (lpc_frame_check(buf_ + start_, avail, LPC_APP_L_MAX, out)) {
      case LPC_CHECK_OK:
        start_ += out->total;
        return true;
      case LPC_CHECK_SHORT:
        return false;
      case LPC_CHECK_BAD_TAIL:
        PR_ERR("recv tail:0x%x", lpc_get_be32(buf_ + start_ + out->total - 4));
        // Resume just before the presumed frame's CRC: a frame that follows
        // directly is found, and the scan never goes backwards.
        start_ += out->total - 7;
        break;
      default:  // no prefix or no valid L here
        ++start_;
        break;
    }
  }
  return false;
}
