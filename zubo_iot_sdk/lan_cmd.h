#pragma once
// Processing of one received app frame of the LAN channel: heartbeats, DP
// commands (7, 13), queries (10, 16, 18), token binding (12), permit join (14),
// WiFi credentials (15) and camera signalling (32), each answered as the app
// expects through the caller's answer function.
#include <cstdint>

#include "zubo_iot_sdk/lpc_frame.h"
#include "zubo_iot_sdk/lpc_replay.h"

struct LanCmdCtx {
  int socket;              // the client's socket, handed to the camera-frame callback
  LpcReplayGuard* replay;  // the unit's own texts and the DP commands already taken
  uint32_t cmd_window_s;   // a DP command's "t" within this of the device clock
  void* arg;
  // Sends one answer frame; text null for an empty one; encrypt under the command key.
  void (*answer)(void* arg, uint32_t seq, uint32_t type, uint32_t ret_code, const char* text, bool encrypt);
  // Null, or told once the frame shows that its sender holds the local key, before
  // the frame is answered or takes effect (whatever it makes the unit report then
  // already reaches that sender).
  void (*keyed)(void* arg) = nullptr;
};

// true when the frame shows that its sender holds the local key: its payload
// decrypted under it to a JSON object that is not a text the unit sent and, for
// a DP command, was taken.
bool __lan_protocol_process(const LanCmdCtx& ctx, const LpcFrame& f);
