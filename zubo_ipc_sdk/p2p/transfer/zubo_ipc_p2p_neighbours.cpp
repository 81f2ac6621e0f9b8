// The services the transfer service starts or counts that live elsewhere: each
// function here is the one place its service's start or count goes.
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_session.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"

void p2p_webrtc_audio_init(P2pTalkAudioCb talk_cb, P2pEventCb event_cb, const IpcMediaInfo* media) {
  zubo_ipc_webrtc_audio_init(talk_cb, event_cb, media);
}

int p2p_webrtc_create_session(int handle, const rtc_session_info_t* info) {
  return zubo_ipc_webrtc_create_session(handle, info->session_id);
}

int p2p_webrtc_alive_cnt() {
  int n = 0;
  return zubo_ipc_webrtc_alive_cnt(&n) == 0 ? n : 0;
}

