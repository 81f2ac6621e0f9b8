// The RTP decoder over arbitrary packets, and the receive validation of what decodes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/src/rtp/zubo_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> packet(data, data + size);  // exact size: reads past it are caught
  zubo_p2p_rtp_session_t s;
  zubo_p2p_rtp_session_init(&s, 96, 1);
  const uint8_t* header = nullptr;
  const uint8_t* payload = nullptr;
  int payload_len = 0;
  zubo_p2p_rtp_ext_t ext{};
  if (zubo_p2p_rtp_decode_rtp(&s, packet.empty() ? nullptr : packet.data(), static_cast<int>(packet.size()), &header,
                              &ext, &payload, &payload_len) != 0) {
    return 0;
  }
  volatile uint8_t sink = 0;
  for (int i = 0; i < payload_len; ++i) sink = sink ^ payload[i];
  for (int i = 0; ext.header != nullptr && i < 4 * ext.words; ++i) sink = sink ^ ext.data[i];
  int status = 0;
  zubo_p2p_rtp_session_update(&s, header, &status, 1);
  zubo_p2p_rtp_dump_rtp_hdr(header);
  return 0;
}
