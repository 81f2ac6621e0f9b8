#pragma once
// The camera's activation capability text that the device core sends to the cloud.
#include <cstddef>

// A Malloc'ed 256-byte text {"type":4,"skill":{...}} (plain JSON); null when
// memory is short. The caller frees it with Free.
void httpc_ipc_get_active_skills(char** out);
// Appends the camera's capability object {"localStorage":...} (plain JSON) to the
// text in buf, which has room for cap bytes: 0, or -2 (buf unchanged) when the
// object does not fit.
int httpc_ipc_fill_skills(char* buf, size_t cap);

struct cJSON;
// The "skillResult" item of the activation result, or null: logged, not kept.
void iot_http_active_parse_skill_cb(const cJSON* skill);
// The device core's reset hook: clears the stored P2P keys.
void iot_gw_reset_cb();

// Registers the camera services' handlers of cloud MQTT protocols.
void iot_register_extra_mqt_cb();
// Asked before each cloud MQTT connect attempt: 0 when the P2P password is ready.
int iot_permit_mqtt_connect_cb();
