// TEST-ONLY stand-ins for the DP handler, SDK glue and motion-event modules
// being written beside this one; this file goes once they are on main. Each
// does only what the start-up order needs to be seen through the SDK double.
#include <atomic>

#include "src/Control/DpHandler.h"
#include "src/Control/MotionEvents.h"
#include "src/Control/AppThread.h"
#include "src/Control/SdkGlue.h"

IpcMediaInfo gIpcMediaInfo;

namespace {
std::atomic<int32_t> gOnline{0};
}

void SetMediaInfoDefaults() {
  gIpcMediaInfo = IpcMediaInfo{};
  for (int ch : {0, 1, 9}) gIpcMediaInfo.channel_enable[ch] = 1;
}
int InitRingBuffers() { return 0; }
int PutFrameToRingBuffer(int, MediaFrame*) { return 0; }

int InitP2PTransfer(int maxUsers) {
  P2pTransferInitParam param{};
  param.max_client_num = maxUsers;
  param.media = gIpcMediaInfo;
  return zubo_ipc_tranfser_init(&param);
}
int InitCloudStorage() {
  CloudStorageAesHooks hooks{};
  return zubo_ipc_cloud_storage_init(&gIpcMediaInfo, &hooks);
}
int InitVideoMessage() { return zubo_ipc_video_msg_init(&gIpcMediaInfo, 0, 10); }

void IPC_APP_net_status_cb(uint8_t status) {
  if (status == 7) gOnline = 1;
}
int IsMqttOnline() { return gOnline.load(); }
int GetTimeZoneOffset() { return 0; }
int IPC_APP_Sync_Utc_Time() {
  uint32_t time = 0;
  int32_t zone = 0;
  return zubo_ipc_get_service_time_force(&time, &zone);
}
int IPC_APP_upgrade_inform_cb(const FwUpgradeInfo*) { return 0; }
void IPC_APP_reset_system_cb(int) {}
void IPC_APP_restart_request_cb() {}
void IPC_APP_talk_audio_out(const uint8_t*, uint32_t, int, int, int) {}
void InstallMediaHooks() {}

void IPC_APP_dp_cmd_cb(const DpCommand*) {}
void IPC_APP_dp_query_cb(const DpQuery*) {}
void ResponedDoorbell(int, int) {}
void ReportDoorUnlockState(int, int) {}
void IPC_APP_report_sd_status_changed(int) {}
void IPC_APP_upload_all_status() {
  int on = 1;
  zubo_ipc_dp_report(nullptr, 134, PROP_BOOL, &on, 1);
}

void StartMotionEventThread() {
  StartAppThread("thread_md_proc", [] {
    while (AppSleepMs(100)) {
    }
  });
}
