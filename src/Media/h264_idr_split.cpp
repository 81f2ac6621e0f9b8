/*
 * Finds the SPS, PPS and IDR start codes in one Annex B pack and returns three views into the
 * pack, nothing copied. Each part runs up to the next part found, so any unit between them stays
 * in the earlier part.
 */
#include "src/Media/h264_idr_split.h"

#include <cstddef>

namespace {

constexpr size_t kStartCode = 4;
constexpr size_t kNone = SIZE_MAX;

bool StartCodeAt(std::span<const uint8_t> p, size_t i) {
  return p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1;
}

}  // namespace

int SplitIdrPack(std::span<const uint8_t> pack, IdrParts* out) {
  size_t sps = kNone, pps = kNone, idr = kNone;
  for (size_t i = 0; i + kStartCode < pack.size(); ++i) {
    if (!StartCodeAt(pack, i)) continue;
    // The NAL unit type is the low five bits of the byte after the start code.
    const int type = pack[i + kStartCode] & 0x1F;
    if (type == 7) sps = i;
    if (type == 8) pps = i;
    if (type == 5) {
      idr = i;
      break;
    }
  }
  if (sps == kNone || pps == kNone || idr == kNone || !(sps < pps && pps < idr)) return -1;
  out->sps = pack.subspan(sps, pps - sps);
  out->pps = pack.subspan(pps, idr - pps);
  out->idr = pack.subspan(idr);
  return 0;
}
