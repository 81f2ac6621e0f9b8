#pragma once
// The camera's capabilities ("skills"): one value per service, set as the
// services start, uploaded as one JSON object once the device is online
// (zubo_ipc_upload_skills, declared with the camera SDK API).

inline constexpr char IPC_SKILL_SDK_VERSION[] = "4.8.10";
inline constexpr int IPC_SKILL_EXTRA_MAX = 512;  // characters of the extra members
// The uploaded text, as it stands escaped inside the JSON string that carries
// it, is refused from this length on (without its closing brace).
inline constexpr int IPC_SKILL_TEXT_LIMIT = 1022;

enum ipc_skill_e : int {
  IPC_SKILL_CLOUD_STORAGE = 0,  // "cloudStorage"
  IPC_SKILL_WEBRTC = 1,         // "webrtc"
  IPC_SKILL_LOW_POWER = 2,      // "lowPower"
  IPC_SKILL_AI_DETECT = 3,      // "aiDetect"
  IPC_SKILL_LOCAL_STORAGE = 4,  // "localStorage"
  IPC_SKILL_CLOUD_GW = 5,       // "cloudGW"
  IPC_SKILL_EXTRA = 6,          // extra members: plain JSON members text ("a":1,"b":"x")
  IPC_SKILL_DOORBELL_STORAGE = 7,  // "doorbellStorage"
  IPC_SKILL_P2P = 8,            // "p2p"
  IPC_SKILL_PX = 9,             // "px"
  IPC_SKILL_MAX = 10,
};

// Id 6 copies the text value points at (at most 512 characters), every other
// id the int32 it points at. An unknown id is logged and changes nothing: 0;
// -2 for a null value.
int zubo_ipc_skill_enable(int id, const void* value);
