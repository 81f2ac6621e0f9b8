// The SDP parser over arbitrary text, then negotiation against a callee's description
// and the answer built from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/src/sdp/zubo_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zubo_p2p_sdp_t local{}, remote{};
  // The callee offers PCMU audio, H264 with RTX on payload 97 for 96, and an application section.
  zubo_p2p_sdp_init(&local, "stream0", "cname", "sha-256 00:11", "ufrag", "password-0123456789abcd", 1);
  zubo_p2p_sdp_add_audio_codec(&local, "PCMU", 0, 11, 8000, 1);
  zubo_p2p_sdp_add_video_codec(&local, "H264", 96, 22, 90000, "42001f");
  zubo_p2p_sdp_add_rtx(&local, 96, 97, 33, 90000);
  zubo_p2p_sdp_add_application(&local, "AES/KCP", 6001, 2);
  // Empty strings and null credentials leave every remote value to come from the parsed text.
  zubo_p2p_sdp_init(&remote, "", "", "", nullptr, nullptr, 2);
  zubo_p2p_sdp_parse(&remote, text.data());
  // The parsed text is negotiated as the offer, and the answer is built from local.
  zubo_p2p_sdp_negotiate(&local, &remote, "offer");
  uint8_t key[16];
  zubo_p2p_sdp_get_aes_key(&local, key, sizeof key);
  static char buf[16384];
  // Both builds share one static buffer, so the second overwrites the first.
  zubo_p2p_sdp_build(&local, "answer", buf, sizeof buf);
  zubo_p2p_sdp_build(&remote, "offer", buf, sizeof buf);
  zubo_p2p_sdp_free(&local);
  zubo_p2p_sdp_free(&remote);
  return 0;
}
