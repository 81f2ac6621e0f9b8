// Bytes from a cloud media gateway as the streamer reads them: a run of frame
// headers and bodies, and the authorization text of its challenge. An accepted
// header announces a body the receive buffer holds and the type can carry; the
// signature check reads only the frame; a split authorization text is made of
// its two values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_ipc_sdk/TStreamer/stream_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= STREAM_HEADER_LEN) {
    const StreamFrameHeader h = StreamDecodeHeader(data + at);
    at += STREAM_HEADER_LEN;
    const int verdict = StreamCheckHeader(h);
    if (verdict != 0) {
      fuzz::check(verdict == STREAM_ERR_LENGTH || verdict == STREAM_ERR_TYPE, "unknown verdict");
      break;
    }
    fuzz::check(h.length <= STREAM_MAX_BODY, "a body over the receive buffer was accepted");
    fuzz::check(h.type != STREAM_FRAME_AUDIO || h.length >= STREAM_AUDIO_MIN, "a short audio frame was accepted");
    fuzz::check(h.type != STREAM_FRAME_CMD || h.length == STREAM_CMD_BARE || h.length >= STREAM_CMD_MIN_PAYLOAD,
                "a short command was accepted");
    if (size - at < h.length) break;
    const uint32_t part = h.type == STREAM_FRAME_CMD ? STREAM_CMD_PART : h.type == STREAM_FRAME_AUDIO ? STREAM_AUDIO_PART
                                                                                                      : 0;
    const uint32_t total = STREAM_HEADER_LEN + h.length;
    if (part != 0 && total >= part + STREAM_BLOCK_LEN + STREAM_SIG_LEN) {
      const uint8_t* frame = data + at - STREAM_HEADER_LEN;
      const uint8_t* sig = frame + total - STREAM_SIG_LEN;
      CheckRecvSignature("a1b2c3d4e5f6g7h8", frame, part, sig - STREAM_BLOCK_LEN, sig);
    }
    at += h.length;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string first, second;
  if (StreamParseAuthInfo(text.c_str(), &first, &second)) {
    const std::string clean(text.c_str());
    fuzz::check(clean.size() <= 256, "an over-long text was split");
    fuzz::check(first.size() + second.size() + 3 <= clean.size(), "values longer than the text");
    fuzz::check(clean.find(first) != std::string::npos && clean.rfind(second) != std::string::npos,
                "values not from the text");
  }
  return 0;
}
