#include "src/Control/SdkGlue.h"

#include <atomic>

namespace {
std::atomic<int32_t> OnlineFlag{0};    // set by the first MQTT-online status, never cleared
std::atomic<int32_t> TimeZoneOffset{0};  // seconds, with the daylight-saving hour
}  // namespace

int IsMqttOnline() { return OnlineFlag.load() == 1 ? 1 : 0; }

int GetTimeZoneOffset() { return TimeZoneOffset.load(); }
