#pragma once
// MQTT application layer: the device's cloud command channel.
#include <cstdint>

// True while the cloud MQTT connection is online.
bool mqc_get_alive();

// Starts the cloud MQTT connection of an activated device; time_check is the
// time-check switch. 0 or a negative code.
int mqc_app_init(int time_check);

struct ShareData;
inline constexpr int MQC_ERR_OFFLINE = -916;
using MqcPubAckCb = void (*)(int result, void* user);

// Publishes a DP report record (a DpReportMsg, see smart_frame.h) as protocol 4
// with its own serial and text, QoS 1: cb gets the acknowledgement (0) or the
// failure within timeout_s, exactly once, when the call returned 0. The record's
// references stay with the caller. -916 while offline.
int mqc_obj_dp_report(ShareData* rec, uint32_t timeout_s, MqcPubAckCb cb, void* user);
// The same with QoS 0 (answers to DP queries).
int mqc_obj_dp_query(ShareData* rec);
