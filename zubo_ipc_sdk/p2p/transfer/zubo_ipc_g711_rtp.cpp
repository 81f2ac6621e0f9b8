// PCM and G.711 audio blocks in RTP packets.
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711_rtp.h"

#include <cstring>

#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"

namespace {

// Only the SSRC value is fixed here; the per-stream sequence counters below are per stream index.
constexpr uint32_t kAudioSsrc = 11;
// Each counter is pre-incremented, so the first packet of a stream carries 1, and it wraps from
// 65535 to 0.
uint16_t g_pcm_seq[ZUBO_RTP_STREAMS];

// 0 and 8 are the static RTP payload types for PCMU and PCMA; any other codec gets 99, from the
// dynamic range.
uint8_t payload_type(int codec) {
  if (codec == ZUBO_P2P_AUDIO_G711U) return 0;
  if (codec == ZUBO_P2P_AUDIO_G711A) return 8;
  return 99;
}

}  // namespace

int zubo_ipc_pack_pcm_rtp(const uint8_t* data, int len, int codec, int* packetLen, uint8_t* packet, uint32_t timestamp,
                          int index) {
  if (data == nullptr || packetLen == nullptr || packet == nullptr || len < 0 || index < 0 ||
      index >= ZUBO_RTP_STREAMS) {
    PR_ERR("input param error\n");
    return -2;
  }
  // The header is written and a sequence number consumed before the size check, so a rejected
  // block still advances the stream's counter.
  zubo_ipc_put_rtp_header(packet, false, payload_type(codec), ++g_pcm_seq[index], timestamp, kAudioSsrc);
  // At most 1414 + 12 = 1426 bytes are written.
  if (len > ZUBO_RTP_PCM_MAX_PAYLOAD) {
    *packetLen = 0;
    return 0;
  }
  std::memcpy(packet + ZUBO_RTP_HEADER_LEN, data, static_cast<size_t>(len));
  *packetLen = len + ZUBO_RTP_HEADER_LEN;
  return 0;
}

int zubo_ipc_unpack_pcm_rtp(const uint8_t* packet, int len, uint8_t* out, int* outLen) {
  if (packet == nullptr || out == nullptr || outLen == nullptr) {
    PR_ERR("input param error[%p][%p][%p]", static_cast<const void*>(packet), static_cast<void*>(out),
           static_cast<void*>(outLen));
    return -2;
  }
  // A packet of 172 bytes with capacity 160 gives a payload of exactly 160 and is accepted; a
  // payload of 161 fails.
  if (len < ZUBO_RTP_HEADER_LEN || len - ZUBO_RTP_HEADER_LEN > *outLen) return -2;
  *outLen = len - ZUBO_RTP_HEADER_LEN;
  std::memcpy(out, packet + ZUBO_RTP_HEADER_LEN, static_cast<size_t>(*outLen));
  return 0;
}
