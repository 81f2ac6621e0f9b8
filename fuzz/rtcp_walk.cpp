// A compound RTCP packet walked header by header, with every generic NACK parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2p/src/rtp/zubo_rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);  // exact size: reads past it are caught
  if (!zubo_p2p_rtcp_is_rtcp(bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()))) return 0;
  int pos = 0;
  const int total = static_cast<int>(bytes.size());
  while (pos < total) {
    zubo_p2p_rtcp_header_t h{};
    const uint8_t* payload = nullptr;
    int payload_len = 0, padding = 0;
    const int n = zubo_p2p_rtcp_parse_header(bytes.data() + pos, total - pos, &h, &payload, &payload_len, &padding);
    if (n < 0) break;
    if (h.type == ZUBO_P2P_RTCP_RTPFB && h.count == 1) {
      uint32_t ssrcs[2];
      uint16_t* seqs = nullptr;
      if (zubo_p2p_rtcp_parse_nack(payload, payload_len, ssrcs, &seqs) >= 0) free(seqs);
    }
    pos += n;
  }
  return 0;
}
