// The services the transfer service starts or counts that live elsewhere: each
// function here is the one place its service's start or count goes.
#include "zubo_ipc_sdk/p2p/ppcs/zubo_ipc_p2p_session.h"
#include "zubo_ipc_sdk/p2p/ppcs/zubo_ipc_p2p_transfer.h"

int p2p_sender_start(ipc_p2p_session_t*) { return 0; }

int p2p_speaker_start() { return 0; }

void p2p_webrtc_audio_init(P2pTalkAudioCb, P2pEventCb, const IpcMediaInfo*) {}

int p2p_webrtc_create_session(int, const rtc_session_info_t*) { return -1; }

int p2p_webrtc_alive_cnt() { return 0; }

void p2p_streamer_setup(P2pEventCb, P2pTalkAudioCb, const IpcMediaInfo*) {}

int p2p_streamer_alive_cnt() { return 0; }

void p2p_download_ctrl(ipc_p2p_session_t*, const p2p_cmd_head_t*, const uint32_t*) {}
