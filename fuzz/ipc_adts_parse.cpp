// The ADTS header parser over arbitrary audio, walked as the frame sender walks
// AAC data: one byte on where no header parses, a frame past the data ends the
// walk, each payload that fits is packed. The combined header of the parsed
// fields parses back to the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_aac_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> audio(data, data + size);
  std::vector<uint8_t> packet(1500);
  for (size_t pos = 0; pos + ZUBO_ADTS_HEADER_LEN <= audio.size();) {
    zubo_ipc_adts_header_t h{};
    if (zubo_ipc_parse_adts_header(audio.data() + pos, &h) != 0) {
      ++pos;
      continue;
    }
    fuzz::check(h.aac_frame_length >= 0 && h.aac_frame_length < 8192, "frame length field");
    fuzz::check(h.sf_index < 16 && h.channel_configuration < 8 && h.profile < 4, "field widths");
    zubo_ipc_show_adts_info(&h);
    if (h.aac_frame_length > 6) {
      uint8_t comb[60];
      fuzz::check(zubo_ipc_comb_adts_header(h.profile, h.sf_index, h.channel_configuration, h.aac_frame_length,
                                            comb) == 0, "combine");
      zubo_ipc_adts_header_t again{};
      fuzz::check(zubo_ipc_parse_adts_header(comb, &again) == 0, "combined header parses");
      fuzz::check(again.aac_frame_length == h.aac_frame_length && again.sf_index == h.sf_index &&
                      again.channel_configuration == h.channel_configuration && again.profile == h.profile,
                  "combined header fields");
    }
    if (h.aac_frame_length < ZUBO_ADTS_HEADER_LEN || pos + static_cast<size_t>(h.aac_frame_length) > audio.size()) {
      break;
    }
    const int payload = h.aac_frame_length - ZUBO_ADTS_HEADER_LEN;
    int len = 0;
    fuzz::check(zubo_ipc_pack_aac_rtp(audio.data() + pos + ZUBO_ADTS_HEADER_LEN, payload, &len, packet.data(), 0) == 0,
                "pack");
    fuzz::check(len == 0 || len == payload + 16, "packet length");
    pos += static_cast<size_t>(std::max(h.aac_frame_length, 1));
  }
  return 0;
}
