// A prompt file (ADTS AAC) on the board, split and decoded frame by frame as the
// prompt player reads it: the decoder is set up from the first frame, then each
// frame the headers announce goes through the decoder into a PCM buffer of the
// player's size. The PCM written stays within that buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/Media/audio.h"

namespace {

constexpr size_t kAdtsHeader = 7;
constexpr size_t kPcmBytes = 2048 * 2;  // one frame, doubled by implicit SBR, 16-bit

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kAdtsHeader) return 0;
  int length = AdtsFrameLength(std::span<const uint8_t>(data, kAdtsHeader));
  if (length < 0 || static_cast<size_t>(length) > size) return 0;
  {
    const std::vector<uint8_t> first(data, data + length);
    if (AACSyncDecoderInit(first.data(), length) != 0) return 0;
  }
  for (size_t pos = 0; pos < size;) {
    const size_t rest = size - pos;
    if (rest >= kAdtsHeader) {
      const int next = AdtsFrameLength(std::span<const uint8_t>(data + pos, kAdtsHeader));
      if (next > 0) length = next;
    }
    const size_t got = std::min(rest, static_cast<size_t>(length));
    const std::vector<uint8_t> frame(data + pos, data + pos + got);  // exactly the bytes read
    std::vector<uint8_t> pcm(kPcmBytes);
    int pcm_size = static_cast<int>(pcm.size());
    if (AACSyncDecode(frame.data(), static_cast<int>(got), pcm.data(), &pcm_size) == 0) {
      fuzz::check(pcm_size >= 0 && static_cast<size_t>(pcm_size) <= pcm.size() && pcm_size % 2 == 0,
                  "decoded PCM size outside the buffer");
    }
    pos += got;
  }
  AACSyncDecoderDeInit();
  return 0;
}
