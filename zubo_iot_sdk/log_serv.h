#pragma once
// Online log service: log sequences and their upload.

// env: platform name or null; path: where the service keeps its state.
int log_serv_init(const char* env, const char* path);

#include <cjson/cJSON.h>

#include <cstdint>

// Handler of the cloud's log requests (MQTT protocol 55); 0 when handled.
int log_serv_handle_mqtt_req(cJSON* root);
// The common-message id to which ended log sequences are posted for upload.
uint16_t log_serv_get_log_seq_msgid();
