/*
 * Builds and checks SDP descriptions for the SDP tests. Session owns a local and a remote
 * description and frees both when it goes out of scope. fill_webrtc and fill_kcp initialise both
 * descriptions for the caller or callee role and add codecs to the local one, and only the caller
 * adds sections. answer then parses offer text into the remote description, negotiates local
 * against it and builds the answer text. The remaining helpers split text into lines, count line
 * prefixes and list a description's sections for comparison.
 */
#pragma once
// Descriptions as a session fills them, and the helpers the SDP tests share.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "p2p/src/sdp/zubo_sdp.h"
#include "p2p/src/zubo_misc.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"

namespace sdp_test {

inline uint32_t random_ssrc() {
  uint8_t b[4];
  zubo_p2p_misc_random_bytes(b, 4);
  // The low bit is forced on, so the SSRC is never zero; for example, random bytes 12 34 56 78
  // give 0x12345679.
  return (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) | 1;
}

// The pair of descriptions of one session (local filled, remote initialised).
struct Session {
  zubo_p2p_sdp_t local{};
  zubo_p2p_sdp_t remote{};
  // Both members start zeroed ({}), so freeing a description that was never initialised reaches
  // zubo_p2p_sdp_free with a zeroed record, which SdpRecord.AddersAndFree shows does nothing.
  ~Session() {
    zubo_p2p_sdp_free(&local);
    zubo_p2p_sdp_free(&remote);
  }
};

// caller: adds the sections (the callee gets them from the offer).
inline void fill_webrtc(Session* s, bool caller, const std::string& fingerprint, const char* ufrag, const char* pwd) {
  // The last argument is 0 for the caller's local description and 1 for the callee's. The remote
  // side always gets empty strings and null credentials, since its values come later from parsing.
  zubo_p2p_sdp_init(&s->local, "stream0", "device-cname", fingerprint.c_str(), ufrag, pwd, caller ? 0 : 1);
  zubo_p2p_sdp_init(&s->remote, "", "", "", nullptr, nullptr, caller ? 0 : 2);
  if (caller) {
    zubo_p2p_sdp_add_media(&s->local, "audio0", "audio");
    zubo_p2p_sdp_add_media(&s->local, "video0", "video");
  }
  // Both roles get PCMU at type 0 (8000 Hz, one channel), H264 at type 96 with profile 42001f, and
  // RTX at type 97 for 96. Each stream gets its own random SSRC.
  zubo_p2p_sdp_add_audio_codec(&s->local, "PCMU", 0, random_ssrc(), 8000, 1);
  zubo_p2p_sdp_add_video_codec(&s->local, "H264", 96, random_ssrc(), 90000, "42001f");
  zubo_p2p_sdp_add_rtx(&s->local, 96, 97, random_ssrc(), 90000);
}

inline void fill_kcp(Session* s, bool caller, const uint8_t key[16], int channels) {
  zubo_p2p_sdp_init(&s->local, "stream0", caller ? "caller-id" : "callee-id", "", caller ? "ufrA" : "ufrB",
                    caller ? "passwordA-0123456789abcd" : "passwordB-0123456789abcd", caller ? 0 : 1);
  zubo_p2p_sdp_init(&s->remote, "", "", "", nullptr, nullptr, caller ? 0 : 2);
  if (caller) {
    zubo_p2p_sdp_add_media(&s->local, "zubo0", "zubo");
    // Only the caller puts the 16-byte key into its description; the callee has no key until it
    // reads the offer.
    zubo_p2p_sdp_set_aes_key(&s->local, key, 16);
  }
  zubo_p2p_sdp_add_application(&s->local, "AES/KCP", 6001, channels);
}

// Parses text into the remote description and negotiates; the answer text.
inline std::string answer(Session* s, std::string offer) {
  // The offer is taken by value, so parse gets a writable buffer and the caller's string is left
  // alone.
  zubo_p2p_sdp_parse(&s->remote, offer.data());
  zubo_p2p_sdp_negotiate(&s->local, &s->remote, "offer");
  std::vector<char> buf(8192);
  const int n = zubo_p2p_sdp_build(&s->local, "answer", buf.data(), static_cast<int>(buf.size()));
  // A negative build result, for example when the answer does not fit the 8192 bytes, gives an
  // empty string, which the tests assert against.
  return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

inline std::string fixture(const std::string& name) {
  return zubo_test::file_text(ZUBO_SOURCE_DIR + "/tests/p2p_sdp/fixtures/" + name);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    // CR and LF are both separators and empty pieces are dropped, so "a\r\nb" gives exactly {"a",
    // "b"}.
    if (c == '\r' || c == '\n') {
      if (!line.empty()) out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

inline int count_prefix(const std::string& text, const std::string& prefix) {
  int n = 0;
  // rfind(prefix, 0) == 0 is a starts-with test: it looks for the prefix only at position 0.
  for (const auto& l : lines_of(text)) n += l.rfind(prefix, 0) == 0;
  return n;
}

inline std::vector<std::string> media_of(const zubo_p2p_sdp_t& d) {
  std::vector<std::string> out;
  // Each section becomes "mid:type", for example "0:audio". A section whose type was left empty
  // shows as "2:".
  for (auto* m = d.media; m != nullptr; m = m->next) out.push_back(std::string(m->mid) + ":" + m->type);
  return out;
}

}  // namespace sdp_test
