#pragma once
// What the DP engine sends, taken at the link: a test that links dp_wire.cpp
// with the linker's --wrap of mqc_obj_dp_report, mqc_obj_dp_query, mqc_get_alive
// and lan_dp_sata_report (DP_WIRE_LINK_OPTIONS of tests/dp_engine) gets the
// engine's MQTT publications and LAN reports here, whichever MQTT layer and LAN
// channel are linked, with the online flag and the acknowledgements it scripts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dp_wire {

void set_mqtt_alive(bool alive);

// One DP report or query answer published (protocol 4).
struct DpPublication {
  uint32_t serial;
  int qos;
  std::string text;
};

// How QoS-1 DP reports are acknowledged: at once with a result (from another
// thread, as the MQTT thread would), or held until completed by the test.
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

// The result of the LAN report (LAN_NO_CLIENT until set), and the report texts
// it took (it releases what it takes).
void set_lan_report_result(int result);
std::vector<std::string> lan_reports();

}  // namespace dp_wire
