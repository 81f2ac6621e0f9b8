// The services the transfer service starts or counts that live elsewhere: each
// function here is the one place its service's start or count goes.
#include "zubo_ipc_sdk/p2p/ppcs/zubo_ipc_p2p_session.h"
#include "zubo_ipc_sdk/p2p/ppcs/zubo_ipc_p2p_transfer.h"

void p2p_webrtc_audio_init(P2pTalkAudioCb, P2pEventCb, const IpcMediaInfo*) {}

int p2p_webrtc_create_session(int, const rtc_session_info_t*) { return -1; }

int p2p_webrtc_alive_cnt() { return 0; }

