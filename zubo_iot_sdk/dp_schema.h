#pragma once
// DP descriptors and the DP schema parser: a JSON array of DP objects from the
// cloud turned into one dp_cntl per DP.
#include <cjson/cJSON.h>

#include <cstdint>

#include "zubo_iot_sdk/iot_types.h"

inline constexpr int DP_SCHEMA_BAD_COUNT = -929;  // count, size or form of the schema
inline constexpr int DP_SCHEMA_NOT_JSON = -802;
inline constexpr int DP_SCHEMA_BAD_MEMBER = -803;
inline constexpr int DP_SCHEMA_BAD_PROP_TYPE = -920;

inline constexpr int DP_SCHEMA_MAX_DPS = 254;
inline constexpr int DP_SCHEMA_MAX_OBJ_LEN = 1024;  // compact DP object, exclusive
inline constexpr int DP_SCHEMA_MAX_TEXT_LEN = 65536;  // exclusive
inline constexpr uint32_t DP_SCHEMA_MAX_STR_LEN = 65535;

inline constexpr uint16_t DP_REPORT_WINDOW = 60;  // seconds
inline constexpr uint16_t DP_REPORT_LIMIT = 200;

enum DpMode : uint8_t { DP_MODE_RW = 0, DP_MODE_WR = 1, DP_MODE_RO = 2 };
enum DpKind : uint8_t { DP_TYPE_OBJ = 0, DP_TYPE_RAW = 1, DP_TYPE_FILE = 2 };
enum DpTrigger : uint8_t { DP_TRIG_PULSE = 0, DP_TRIG_DIRECT = 1 };
enum DpStat : uint8_t { DP_STAT_NONE = 0, DP_STAT_OTHER = 1, DP_STAT_TOTAL = 2 };

struct DpDesc {
  uint8_t dpid;
  uint8_t mode;     // DpMode
  uint8_t passive;  // always 0
  uint8_t type;     // DpKind
  uint8_t prop_tp;  // DpPropType, object DPs only
  uint8_t trig_t;   // DpTrigger
  uint8_t stat;     // DpStat
};

struct DpPropValue {
  int32_t min;
  int32_t max;
  int16_t scale;
  int32_t value;
};

struct DpPropStr {
  uint32_t max_len;
  char* value;  // max_len + 1 bytes
};

struct DpPropEnum {
  int32_t cnt;
  char** names;  // cnt copies
  int32_t value;
};

struct DpPropBitmap {
  uint32_t max_len;
  uint32_t value;
};

union DpProp {
  int32_t prop_bool;
  DpPropValue prop_value;
  DpPropStr prop_str;
  DpPropEnum prop_enum;
  DpPropBitmap prop_bitmap;
};

struct DpCntl {
  DpDesc dp_desc;
  DpProp prop;
  uint8_t pv_stat;  // the DP engine's report state
  uint16_t window;
  uint16_t limit;
  uint16_t send_cnt;
  uint32_t first_time;
};

// The parsed schema: 1..254 DP objects, each under 1024 characters compact, the
// text under 65536. *root is the array (free with cJSON_Delete). -802 not JSON, -929
// otherwise.
int dp_schema_load(const char* text, cJSON** root, int* dp_num);
// Fills a zeroed dp_cntl from one DP object; *passive becomes 1 when it has a
// "passive" member. On failure the DP keeps no allocation.
int dp_schema_fill(const cJSON* obj, DpCntl* dp, int* passive);
// Frees the string buffer or enum names of a filled DP.
void dp_cntl_free_values(DpCntl* dp);
