#pragma once
// Camera-SDK glue used by call control.

// Clock synchronisation with the cloud. 0 or the SDK's error.
int IPC_APP_Sync_Utc_Time();
// Factory reset.
void IPC_APP_reset_system_cb(int reason);
// 1 once the cloud MQTT link was reported online.
int IsMqttOnline();
