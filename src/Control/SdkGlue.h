#pragma once
// Camera-SDK glue: the records handed to the SDK and the SDK's callbacks.
#include <cstdint>

#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

// The stream description (one process-wide record).
extern IpcMediaInfo gIpcMediaInfo;
void SetMediaInfoDefaults();
// Ring buffers of the enabled channels, once. 0 or -3.
int InitRingBuffers();
int PutFrameToRingBuffer(int channel, MediaFrame* frame);

// Services started once the cloud is online.
int InitP2PTransfer(int maxUsers);
int InitCloudStorage();
int InitVideoMessage();

// SDK callbacks.
void IPC_APP_net_status_cb(uint8_t status);
int IPC_APP_upgrade_inform_cb(const FwUpgradeInfo* fw);
// Download percent the application reports: offset x 100 / (total + 1).
uint32_t UpgradeProgress(uint32_t offset, uint32_t total);
void IPC_APP_reset_system_cb(int reason);
void IPC_APP_restart_request_cb();
// P2P service: events of p2p_transfer_event_e with their argument records, and
// talk-back audio (G.711 mu-law) to the speaker.
int __ZUBO_APP_p2p_event_cb(p2p_transfer_event_e event, void* args);
void P2pTalkAudioCallback(TalkAudioFrame* frame, int context);
void IPC_APP_talk_audio_out(const uint8_t* frame, uint32_t size, int rate, int bits, int channels);
// Speaker amplifier on (1) or off (0).
void IPC_APP_set_speaker(int on);

// 1 once the cloud MQTT link was reported online (never cleared).
int IsMqttOnline();
// Clock synchronisation with the cloud. 0 or the SDK's error.
int IPC_APP_Sync_Utc_Time();
// Zone offset in seconds, with the daylight-saving hour.
int GetTimeZoneOffset();
