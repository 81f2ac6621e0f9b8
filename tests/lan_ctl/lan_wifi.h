#pragma once
// WiFi hooks of the LAN device, shared by the LAN tests and benchmark.
#include <atomic>
#include <cstdio>

#include "tests/lan_ctl/phone_driver.h"
#include "zubo_adapter/wifi_intf.h"

namespace lan_test {

// The device's WiFi: a station with the device's address (connected while
// station_stat is 6).
inline std::atomic<int> station_stat{6};

inline const WfHooks kWifi = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    [](int, NwIp* ip) {
      snprintf(ip->ip, sizeof ip->ip, "%s", kDevIp);
      snprintf(ip->mask, sizeof ip->mask, "255.255.255.0");
      snprintf(ip->gw, sizeof ip->gw, "192.0.2.1");
      return 0;
    },
    nullptr, nullptr, nullptr,
    [](WfWorkMode* mode) {
      *mode = WWM_STATION;
      return 0;
    },
    nullptr, nullptr, nullptr,
    [](int* stat) {
      *stat = station_stat.load();
      return 0;
    },
    nullptr, nullptr, nullptr,
};

}  // namespace lan_test
