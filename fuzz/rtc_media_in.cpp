// Received datagrams of a WebRTC session: the demultiplexer with its bounded queues,
// then the same bytes as a decrypted RTP packet (audio onto the received list) and as
// a decrypted compound RTCP packet (reports, NACK lookups, feedback).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_rtc_ctx.h"
#include "p2p/src/zubo_rtc_media.h"
#include "p2p/src/zubo_rtc_session.h"

namespace {

constexpr uint32_t kPeerAudioSsrc = 0x11223344;
constexpr uint32_t kVideoSsrc = 0x55667788;

struct Fixture {
  rtc_ctx_t ctx{};
  rtc_session_t session{};
  Fixture() {
    zubo_p2p_log_set_quiet(1);
    ctx.opt.video_bitrate_kbps = 600;
    session.ctx = &ctx;
    session.cfg.webrtc = 1;
    session.remote_sdp.audio.negotiated.ssrc = kPeerAudioSsrc;
    session.local_sdp.video.negotiated.ssrc = kVideoSsrc;
    if (rtc_media_create(&session) != 0) abort();
  }
  ~Fixture() { rtc_media_free(&session); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  const std::vector<uint8_t> bytes(data, data + size);  // exact size: reads past it are caught
  const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
  if (p == nullptr) return 0;
  rtc_media_on_packet(&f.session, p, bytes.size());
  const int len = static_cast<int>(bytes.size());
  rtc_media_rtp_packet(&f.session, p, len);
  rtc_media_rtcp_packets(&f.session, p, len);
  // Keep the received list from filling up: read back what the packet added.
  uint8_t out[512];
  rtc_frame_t frame{out, sizeof(out), 0, 0, 0, 0};
  while (rtc_media_recv_frame(&f.session, &frame) > 0) {
  }
  return 0;
}
