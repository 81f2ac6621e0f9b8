// The cloud's online state as the report functions see it, set by the tests:
// the link sends every call of IsMqttOnline here (see CMakeLists.txt).
#include <atomic>

#include "tests/dp_handler/dp_fixture.h"

namespace {
std::atomic<int> gOnline{0};
}

void SetCloudOnline(bool online) { gOnline = online ? 1 : 0; }

extern "C" int __wrap__Z12IsMqttOnlinev() { return gOnline; }
