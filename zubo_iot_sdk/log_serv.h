#pragma once
// Online log service: on cloud request (protocol 55) it raises the log level or
// copies raw log lines to a LAN broadcast port or an MQTT topic for a while; it
// uploads ended log sequences over MQTT, keeping them in small files while the
// upload fails, publishes an hourly run status and tells the cloud the system
// environment once.
#include <cjson/cJSON.h>

#include <cstdint>

#include "zubo_base/log_seq.h"

inline constexpr int LOG_SERV_SEQ_FILE_MAX = 1024;  // bytes of one "logseq" file
inline constexpr uint32_t LOG_SERV_SEQ_FILES = 16;
inline constexpr uint32_t LOG_SERV_SYNC_MS = 5000;
inline constexpr uint32_t LOG_SERV_RUNSTAT_MS = 3600000;

// env: the system environment text (at most 47 characters) or null; path: where
// the service keeps its files.
int log_serv_init(const char* env, const char* path);
// The handler of MQTT protocol 55: root is the whole message with its "data".
int log_serv_handle_mqtt_req(cJSON* root);
// The common-message id whose posted texts (NUL-terminated, handed over, Malloc)
// are uploaded; 0xFFFF before the service runs.
uint16_t log_serv_get_log_seq_msgid();

// Posts the rendered sequence to the service's queue (dropped when it is not
// running): the end callback of the modules' own sequences.
void log_serv_post_log_seq(LogSeq* seq);

// End callbacks of log sequences.
// Uploads the rendered sequence when the repeat count of its ending entry is a
// multiple of 5 (the first end, then every fifth repeat).
void log_serv_handle_err_log_seq_cb(LogSeq* seq, uint32_t end_time, uint32_t repeat_count);
// Keeps the rendered "ap_cfg" or "smt_cfg" sequence in "net_cfg_log" for the next sync.
void log_serv_handle_netcfg_err_log_seq_cb(LogSeq* seq);

// Publish text with QoS 0 to the run-status or real-time topic: 0; -2 empty
// text; -1 before the device id is known; -916 offline.
int log_serv_upload_custom_runstat_log(const char* text);
int log_serv_upload_custom_realtime_log(const char* text);
