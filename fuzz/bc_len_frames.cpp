// The two length decoders (broadcast length and AirKiss) fed with frame
// lengths and MIMO summary records. Input: a first byte choosing the decoder
// (bit 0), then units of 4 bytes: length (u16 little-endian), flags (bit 0
// direction, bit 1 MIMO record, bit 2 other source, bits 4-7 MIMO type class),
// and the channel (frames) or signal strength (MIMO records, channel 6).
#include <cstddef>
#include <cstdint>

#include "fuzz/wf_result_check.h"

namespace {

int g_finishes = 0;
int g_type = 0;

void on_lock(int type, const uint8_t*, const uint8_t*, uint8_t channel) {
  fuzz::check(type == g_type, "lock of another type");
  fuzz::check(channel >= 1 && channel <= 14, "lock on a channel outside 1..14");
}

void on_finish(int type, const WfNwCfgResult* r) {
  fuzz::check_result(type, r);
  fuzz::check(type == g_type, "finish of another type");
  ++g_finishes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kSrc[2][6] = {{2, 0xAA, 0xBB, 0xCC, 0xDD, 1}, {2, 0xAA, 0xBB, 0xCC, 0xDD, 2}};
  static const uint8_t kBssid[6] = {2, 0, 0, 0, 0x0A, 1};
  if (size == 0) return 0;
  const bool airkiss = (data[0] & 1) != 0;
  g_type = airkiss ? WF_NW_CFG_AIRKISS : WF_NW_CFG_BC_LEN;
  g_finishes = 0;
  fuzz::check((airkiss ? ak_bc_init : tlk_bc_init)(on_lock, on_finish, nullptr, 0) == 0, "init failed");
  for (size_t i = 1; i + 4 <= size; i += 4) {
    const uint16_t len = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
    const uint8_t flags = data[i + 2];
    int rc;
    if ((flags & 2) != 0) {
      const auto rssi = static_cast<int8_t>(data[i + 3]);
      rc = airkiss ? __mimo_ak_bc_hd_parse(rssi, flags >> 4, 0, len, 6)
                   : __mimo_tlk_bc_hd_parse(rssi, flags >> 4, 0, len, 6);
    } else {
      const uint8_t* src = kSrc[(flags >> 2) & 1];
      rc = airkiss ? ak_bc_parse(src, kBssid, len, data[i + 3], flags & 1)
                   : __tlk_bc_hd_parse(src, kBssid, len, data[i + 3], flags & 1);
    }
    fuzz::check(rc == 0 || rc == -1 || rc == -2 || rc == WF_NW_CFG_IN_PROGRESS, "feed result unknown");
  }
  fuzz::check(g_finishes <= 1, "finished twice");
  const int random = ak_bc_get_random();
  fuzz::check(random >= -1 && random <= 255, "random byte out of range");
  (airkiss ? ak_bc_uninit : tlk_bc_uninit)();
  return 0;
}
