#pragma once
// Records the device cloud core hands to the application's callbacks.
#include <cstdint>

// DP property types.
enum DpPropType : uint8_t {
  PROP_BOOL = 0,
  PROP_VALUE = 1,
  PROP_STR = 2,
  PROP_ENUM = 3,
  PROP_BITMAP = 4,
};

union DpValue {
  int32_t dp_bool;  // 0 or 1
  int32_t dp_value;
  uint32_t dp_enum;  // enum index
  const char* dp_str;
  uint32_t dp_bitmap;
};

// One DP value.
struct DpObject {
  uint8_t dpid;
  uint8_t type;  // DpPropType
  DpValue value;
  uint32_t time_stamp;  // POSIX seconds
};

// A DP command; string values are valid only during the callback.
struct DpCommand {
  uint8_t cmd_tp;  // source: 0 LAN, 1 MQTT, 2 schedule
  uint8_t dtt_tp;  // transfer type 0..3
  const char* cid;  // sub-device id, null for the gateway itself
  uint32_t dps_cnt;
  DpObject* dps;  // dps_cnt entries
};

// A DP query: the ids whose current values are asked for.
struct DpQuery {
  const char* cid;
  uint32_t cnt;
  const uint8_t* dpid;  // cnt entries
};

// Firmware upgrade information.
struct FwUpgradeInfo {
  uint8_t tp;  // SDK module type
  char fw_url[256];
  char fw_md5[33];
  char sw_ver[21];
  uint32_t file_size;
  char fw_hmac[65];
};

// A raw DP command; data is valid only during the callback.
struct DpRawCommand {
  uint8_t cmd_tp;
  uint8_t dtt_tp;
  const char* cid;
  uint8_t dpid;
  uint32_t len;
  const uint8_t* data;  // Base64-decoded
};
