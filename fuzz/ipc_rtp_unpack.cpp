// The camera's RTP unpackers over arbitrary packets, and the Annex-B NAL walk with
// the H.264/H.265 packers over an arbitrary frame. Input: one selector byte, then
// packets as 2-byte big-endian length + bytes (unpackers) or the frame (walk).
// Unpacked data stays within the output; every packet fits its buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_aac_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"

namespace {

constexpr int kOutSize = 4096;

void unpack_packets(int which, const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(kOutSize);
  int pos = 0;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t len = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
    const std::vector<uint8_t> packet(data + at + 2, data + at + 2 + len);  // exact size: over-reads are caught
    const uint8_t* p = packet.empty() ? nullptr : packet.data();
    const int n = static_cast<int>(len);
    if (which == 0) {
      const int before = pos;
      if (zubo_ipc_unpack_h264_rtp(p, n, out.data(), kOutSize, &pos) != 0) fuzz::check(pos == before, "pos moved");
      fuzz::check(pos >= 0 && pos <= kOutSize, "h264 position out of the buffer");
    } else {
      int outLen = static_cast<int>(len % 257);  // capacity
      std::vector<uint8_t> small(static_cast<size_t>(outLen) + 1);
      const int cap = outLen;
      const int rc = which == 1 ? zubo_ipc_unpack_pcm_rtp(p, n, small.data(), &outLen)
                                : zubo_ipc_unpack_aac_rtp(p, n, small.data(), &outLen);
      if (rc == 0) fuzz::check(outLen >= 0 && outLen <= cap, "unpacked beyond the capacity");
    }
    at += 2 + len;
  }
}

void walk_frame(bool h265, const uint8_t* data, size_t size) {
  std::vector<uint8_t> frame(data, data + size);
  const int total = static_cast<int>(frame.size());
  std::vector<uint8_t> packet(1400);
  for (int pos = 0; pos < total;) {
    int nalLen = 0;
    const int off = zubo_ipc_get_nal_offset(frame.data() + pos, total - pos, &nalLen);
    if (off < 0) return;
    fuzz::check(nalLen > 0 && off + nalLen <= total - pos, "NAL outside the frame");
    zubo_ipc_nalu_t n{};
    if (zubo_ipc_get_annexb_nalu(&n, frame.data() + pos + off, nalLen) == 0) {
      const int singleMax = h265 ? 1252 : 1250;
      // One packet, or a start, middles every 1250 and an end (empty after a
      // 1251-byte H.264 unit).
      const int fragments = (n.len - 1 + 1249) / 1250;
      const int pieces = n.len <= singleMax ? 1 : std::max(fragments, 2);
      for (int k = 0; k < pieces; ++k) {
        const int kind = pieces == 1 ? 0 : k == 0 ? 1 : k + 1 == pieces ? 3 : 2;
        const int offset = 1250 * k;
        int len = 0;
        const int rc = (h265 ? zubo_ipc_pack_h265_rtp_pack : zubo_ipc_pack_h264_rtp_pack)(&n, offset, kind,
                                                                                          packet.data(), &len, 0, 1);
        if (rc == 0) fuzz::check(len >= 12 && len <= static_cast<int>(packet.size()), "packet length");
      }
    }
    pos += off + nalLen;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 5;
  if (which < 3) {
    unpack_packets(which, data + 1, size - 1);
  } else {
    walk_frame(which == 4, data + 1, size - 1);
  }
  return 0;
}
