#pragma once
// Playback and download sending: the application pushes SD playback frames to a
// session slot (packed and written as live frames are); the download side answers
// command 11 and sends downloaded frames in chunks on channel 3.
#include <cstdint>

#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_session.h"
#include "zubo_ipc_sdk/stream_storage/ss_playback.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

// Header in front of each downloaded frame on channel 3 (little-endian).
inline constexpr uint32_t P2P_DOWNLOAD_HEAD_SIZE = 32;
inline constexpr uint32_t P2P_DOWNLOAD_CHUNK = 1250;
inline constexpr int P2P_DOWNLOAD_CHANNEL = 3;
// Download status that ends a download.
inline constexpr int P2P_DOWNLOAD_FINISHED = 100;

// zubo_ipc_playback_send_fragment_end, zubo_ipc_4_app_download_data and
// zubo_ipc_4_app_download_status are declared with the stream storage that calls
// them (zubo_ipc_sdk/stream_storage/ss_playback.h). Download data: 0 all chunks
// written; -1 not initialised, slot free, download not started, write or
// buffer-check failure; -2 bad arguments or a frame beyond the buffer.
