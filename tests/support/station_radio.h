#pragma once
// WiFi hooks of a station that has its address, for the MQTT layer's tests and
// benchmarks: the layer may connect; every other radio call fails.
#include "zubo_adapter/wifi_intf.h"
#include "zubo_iot_sdk/gw_nw_stat.h"

namespace zubo_test {

inline const WfHooks kStationRadio = {
    [](ApInfo**, uint32_t*) { return -1; }, [](const char*, ApInfo**) { return -1; }, [](ApInfo*) { return -1; },
    [](uint8_t) { return -1; }, [](uint8_t*) { return -1; }, [](bool, SnifferCallback) { return -1; },
    [](int, NwIp*) { return -1; }, [](int, NwMac*) { return -1; }, [](int, const NwMac*) { return -1; },
    [](WfWorkMode) { return -1; }, [](WfWorkMode* m) { *m = WWM_STATION; return 0; },
    [](const char*, const char*) { return -1; }, [] { return -1; }, [](int8_t*) { return -1; },
    [](int* s) { *s = WF_STATION_GOT_IP; return 0; }, [](const WfApCfg*) { return -1; }, [] { return -1; },
    [](const char*) { return -1; },
};

}  // namespace zubo_test
