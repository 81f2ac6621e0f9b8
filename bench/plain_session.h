#pragma once
// A session of the MQTT client layer on the test broker's plain listener, as the
// cloud's side of the benchmarks connects.
#include "tests/support/wait.h"
#include "zubo_iot_sdk/mqc_app.h"

namespace zubo_bench {

// Connected as user with password (none: nullptr), subscribed to topic; null when
// it is not alive within 20 s.
inline MqttClient* plain_session(const char* id, const char* topic, const char* user, const char* password,
                                 MqttDataCb on_data) {
  const char* hosts[] = {"127.0.0.1"};
  const MqttClientInfo info{topic, id, user, password};
  MqttClient* cli = nullptr;
  if (create_mqtt_hand(hosts, 1, MQC_PLAIN_PORT, 0, &info, 0, on_data, &cli) != 0) return nullptr;
  if (mqtt_client_start(cli, id) != 0) return nullptr;
  return zubo_test::wait_for([cli] { return mqtt_get_alive(cli) == 1; }, 20000) ? cli : nullptr;
}

}  // namespace zubo_bench
