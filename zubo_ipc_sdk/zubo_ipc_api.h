#pragma once
// Camera SDK calls used by the door-station application.

// Doorbell-press event (kind 0 "doorbell" with the picture, 1 "ac_doorbell");
// picture type 1 JPEG, 2 PNG.
int zubo_ipc_notify_door_bell_press_generic(int kind, const char* picture, int size, int pictureType);
// Live viewers: P2P sessions, WebRTC sessions and cloud streamer sessions.
int zubo_ipc_get_alive_session_cnt();
