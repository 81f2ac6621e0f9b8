// Double of the MQTT application layer's online query.
#include "tests/iot_doubles/mqc_app_double.h"

#include <atomic>

#include "zubo_iot_sdk/mqc_app.h"

namespace {

std::atomic<bool> g_alive{false};

}  // namespace

namespace iot_double {

void set_mqtt_alive(bool alive) { g_alive.store(alive); }

}  // namespace iot_double

bool mqc_get_alive() { return g_alive.load(); }
