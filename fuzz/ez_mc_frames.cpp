// EZ multicast decoder fed with destination groups as the sniffer sees them.
// Input: units of 5 bytes: g, x, y, selector (bit 0 source, bit 1 BSSID), channel.
#include <cstddef>
#include <cstdint>

#include "fuzz/wf_result_check.h"

namespace {

int g_finishes = 0;

void on_lock(int type, const uint8_t*, const uint8_t*, uint8_t channel) {
  fuzz::check(type == WF_NW_CFG_EZ, "EZ lock of another type");
  fuzz::check(channel >= 1 && channel <= 14, "EZ lock on a channel outside 1..14");
}

void on_finish(int type, const WfNwCfgResult* r) {
  fuzz::check_result(type, r);
  fuzz::check(type == WF_NW_CFG_EZ, "EZ finish of another type");
  ++g_finishes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kSrc[2][6] = {{2, 0xAA, 0xBB, 0xCC, 0xDD, 1}, {2, 0xAA, 0xBB, 0xCC, 0xDD, 2}};
  static const uint8_t kBssid[2][6] = {{2, 0, 0, 0, 0x0A, 1}, {2, 0, 0, 0, 0x0B, 2}};
  fuzz::check(ez_mc_init(on_lock, on_finish) == 0, "EZ init failed");
  g_finishes = 0;
  for (size_t i = 0; i + 5 <= size; i += 5) {
    const uint8_t dst[6] = {0x01, 0x00, 0x5E, data[i], data[i + 1], data[i + 2]};
    const int rc = __ez_mc_head_parse(dst, kSrc[data[i + 3] & 1], kBssid[(data[i + 3] >> 1) & 1], 100, data[i + 4]);
    fuzz::check(rc == 0 || rc == -1 || rc == -2 || rc == WF_NW_CFG_IN_PROGRESS, "EZ feed result unknown");
  }
  fuzz::check(g_finishes <= 1, "EZ finished twice");
  ez_mc_uninit();
  return 0;
}
