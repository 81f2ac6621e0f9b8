#pragma once
// Playback and download sending: the application pushes SD playback frames to a
// session slot (packed and written as live frames are); the download side answers
// command 11 and sends downloaded frames in chunks on channel 3.
#include <cstdint>

#include "zubo_ipc_sdk/p2p/ppcs/zubo_ipc_p2p_session.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

// The frame record header of the recordings (24 bytes: type, size, time stamp in
// ms, pts in us) and the fragment record of playback ({start, end}, uint32 each),
// defined with the recording formats.
struct media_frame_header_t;
struct TransferFragment;

// Header in front of each downloaded frame on channel 3 (little-endian).
inline constexpr uint32_t P2P_DOWNLOAD_HEAD_SIZE = 32;
inline constexpr uint32_t P2P_DOWNLOAD_CHUNK = 1250;
inline constexpr int P2P_DOWNLOAD_CHANNEL = 3;
// Download status that ends a download.
inline constexpr int P2P_DOWNLOAD_FINISHED = 100;

int zubo_ipc_playback_send_fragment_end(int session, const TransferFragment* fragment);
// 0 all chunks written; -1 not initialised, slot free, download not started,
// write or buffer-check failure; -2 bad arguments or a frame beyond the buffer.
int zubo_ipc_4_app_download_data(int session, const media_frame_header_t* header, const uint8_t* data);
int zubo_ipc_4_app_download_status(int session, int status);
