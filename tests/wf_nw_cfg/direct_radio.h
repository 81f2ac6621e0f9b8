#pragma once
// A radio whose capture runs on the caller's thread: the WiFi hooks keep the tuned
// channel and the sniffer callback, and a scan finds the listed access points.
// For the benchmark and the fuzz target, which feed frames themselves.
#include <atomic>
#include <cstring>
#include <vector>

#include "zubo_adapter/wifi_intf.h"

namespace direct_radio {

inline std::atomic<SnifferCallback> capture{nullptr};
inline std::atomic<int> channel{1};
inline std::vector<ApInfo> aps;  // what a scan finds (none: the scan fails)

inline int ok() { return 0; }

inline const WfHooks kHooks = {
    [](ApInfo** out, uint32_t* num) {
      if (aps.empty()) return -1;
      *out = new ApInfo[aps.size()];
      std::memcpy(*out, aps.data(), aps.size() * sizeof(ApInfo));
      *num = static_cast<uint32_t>(aps.size());
      return 0;
    },
    [](const char*, ApInfo**) { return -1; },
    [](ApInfo* a) {
      delete[] a;
      return 0;
    },
    [](uint8_t chan) {
      channel.store(chan);
      return 0;
    },
    [](uint8_t* chan) {
      *chan = static_cast<uint8_t>(channel.load());
      return 0;
    },
    [](bool en, SnifferCallback cb) {
      capture.store(en ? cb : nullptr);
      return 0;
    },
    [](int, NwIp*) { return -1; },
    [](int, NwMac*) { return -1; },
    [](int, const NwMac*) { return 0; },
    [](WfWorkMode) { return 0; },
    [](WfWorkMode*) { return 0; },
    [](const char*, const char*) { return 0; },
    ok,
    [](int8_t*) { return 0; },
    [](int*) { return 0; },
    [](const WfApCfg*) { return 0; },
    ok,
    [](const char*) { return 0; },
};

}  // namespace direct_radio
