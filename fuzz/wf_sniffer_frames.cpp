// Captured 802.11 frames through the provisioning framework: classification
// of beacons, MIMO summary records and data frames, the duplicate filter, the
// lock and the three decoders. Input: frames, each a u16 little-endian length
// and its bytes as the capture hands them over (radio header removed).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/wf_result_check.h"
#include "tests/wf_nw_cfg/direct_radio.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"

namespace {

int g_finishes = 0;

void on_finish(int type, const WfNwCfgResult* r) {
  fuzz::check_result(type, r);
  ++g_finishes;
}

void start_once() {
  static const bool done = [] {
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, [](const char*) {});
    fuzz::check(system_timer_init() == 0 && cmmod_init() == 0, "runtime services do not start");
    wf_register_hooks(&direct_radio::kHooks);
    wf_nw_wifi_switch_signal_channel_time_set(600000);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start_once();
  g_finishes = 0;
  fuzz::check(wf_nw_cfg_start(on_finish) == 0, "provisioning does not start");
  const SnifferCallback cb = direct_radio::capture.load();
  fuzz::check(cb != nullptr, "no capture callback");
  for (size_t i = 0; i + 2 <= size;) {
    const size_t len = data[i] | static_cast<size_t>(data[i + 1]) << 8;
    i += 2;
    if (len > size - i) break;
    // A copy of exactly the frame, so reads past its end are caught.
    std::vector<uint8_t> frame(data + i, data + i + len);
    cb(frame.empty() ? nullptr : frame.data(), static_cast<uint16_t>(len));
    i += len;
  }
  fuzz::check(g_finishes <= 1, "more than one result handed over");
  wf_nw_cfg_stop();
  return 0;
}
