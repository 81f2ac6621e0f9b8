#pragma once
// DP handler table: the phone's commands and queries, the device's reports.
#include <cstdint>

#include "zubo_iot_sdk/iot_types.h"

// SDK callbacks: each object / id goes to the first table row with its DP id.
void IPC_APP_dp_cmd_cb(const DpCommand* cmd);
void IPC_APP_dp_query_cb(const DpQuery* query);

// One DP to the cloud, only while online.
void IPC_APP_report_dp_bool(uint8_t dpId, int value);
void IPC_APP_report_dp_value(uint8_t dpId, int value);
void IPC_APP_report_dp_str(uint8_t dpId, const char* text);
void IPC_APP_report_dp_enum(uint8_t dpId, const char* text);

// Ring state DP of the door (index 0 or 1): state 0 ringing, 1 normal.
void ResponedDoorbell(int door, int state);
// Unlock state DP of the door.
void ReportDoorUnlockState(int door, int on);
// Channel information (DP 231) for the door index.
void ReportChannelInfo(int door);
// The channel command of DP 231 (change or rename channel).
void HandleChannelCommand(const char* json);
// The full report, once the cloud is online.
void IPC_APP_upload_all_status();

// SD-card DPs.
int IPC_APP_get_sd_status();
// Total, used and free KB of the mounted card (0 without one); the previous
// values when the card cannot be measured.
void IPC_APP_get_sd_storage(uint32_t* total, uint32_t* used, uint32_t* free);
// Starts SDFormatThread, which reports its progress; ignored while one runs.
void IPC_APP_format_sd_card();
// Format progress 0..100, -1 after a failed format.
int IPC_APP_get_sd_format_status();
// Stops the recording and unmounts the card. 0, or -1 when nothing was unmounted.
int SdCardUnmount();
void IPC_APP_report_sd_status_changed(int status);
void IPC_APP_report_sd_format_status(int progress);
void IPC_APP_report_sd_storage();
