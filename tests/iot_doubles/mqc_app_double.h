#pragma once
// Double of the MQTT application layer: the online flag is what the test sets.
#include <cstdint>
#include <string>
#include <vector>

namespace iot_double {

void set_mqtt_alive(bool alive);

// The broker password of a secret key: hex of bytes 4-11 of its MD5.
std::string mqtt_password(const char* sec_key);

// One DP report or query answer published (protocol 4).
struct DpPublication {
  uint32_t serial;
  int qos;
  std::string text;
};

// How QoS-1 DP reports are acknowledged: at once with a result (from another
// thread, as the MQTT thread would), or held until complete_dp_reports.
void set_dp_ack_auto(int result);
void set_dp_ack_hold();
// Completes the held reports, oldest first, with result; their number.
int complete_dp_reports(int result);
// Completes the newest held report with result; false when none is held.
bool complete_last_dp_report(int result);
// The result of the next publications (0: published).
void set_dp_publish_result(int result);
std::vector<DpPublication> dp_publications();
// Waits until n publications are recorded (or the time runs out); true when they are.
bool wait_dp_publications(size_t n, int timeout_ms = 10000);
// Waits until every automatic acknowledgement has been delivered.
void wait_dp_acks_delivered();

}  // namespace iot_double
