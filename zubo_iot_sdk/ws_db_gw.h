#pragma once
// Device records of the settings database: identity, work state, device description,
// activation results, sub-device records, DP schemas and opaque blobs, each kept as a
// named value in the encrypted key/value store.
#include <cstdint>

inline constexpr int GW_UUID_LEN = 25;
inline constexpr int GW_AUTH_KEY_LEN = 32;
inline constexpr int GW_AP_SSID_LEN = 32;
inline constexpr int GW_AP_PASSWD_LEN = 64;
inline constexpr int GW_COUNTRY_CODE_LEN = 7;
inline constexpr int GW_SSID_LEN = 32;
inline constexpr int GW_PASSWD_LEN = 64;
inline constexpr int GW_TOKEN_LEN = 8;
inline constexpr int GW_REGION_LEN = 2;
inline constexpr int GW_REG_KEY_LEN = 4;
inline constexpr int GW_ID_LEN = 25;
inline constexpr int GW_VER_LEN = 20;
inline constexpr int GW_PK_LEN = 16;
inline constexpr int GW_SCHEMA_ID_LEN = 16;
inline constexpr int GW_KEY_LEN = 16;
inline constexpr int GW_URL_LEN = 128;
inline constexpr int GW_TIME_Z_LEN = 10;
inline constexpr int GW_S_TIME_Z_LEN = 256;
inline constexpr int GW_WX_LEN = 32;
inline constexpr int GW_ATTR_MAX = 4;

// Identity given by the application ("gw_bi").
struct GwBi {
  char uuid[GW_UUID_LEN + 1];
  char auth_key[GW_AUTH_KEY_LEN + 1];
  char ap_ssid[GW_AP_SSID_LEN + 1];
  char ap_passwd[GW_AP_PASSWD_LEN + 1];
  char country_code[GW_COUNTRY_CODE_LEN + 1];
  int32_t prod_test;  // bool
};

// Work state ("gw_wsm"). nc_tp and stat are read by other threads while the
// message thread writes them: use the accessors of gw_cntl.h outside init.
struct GwWsm {
  uint8_t nc_tp;
  uint8_t md;
  char ssid[GW_SSID_LEN + 1];
  char passwd[GW_PASSWD_LEN + 1];
  uint8_t random;
  uint8_t stat;  // 0 unregistered, 1 registered, 2 activated
  char token[GW_TOKEN_LEN + 1];
  char region[GW_REGION_LEN + 1];
  char reg_key[GW_REG_KEY_LEN + 1];
};

struct GwAttr {
  uint8_t tp;
  char ver[GW_VER_LEN + 1];
};

// Device description ("gw_di").
struct GwIf {
  uint8_t abi;
  char id[GW_ID_LEN + 1];
  char swv[GW_VER_LEN + 1];
  char bv[GW_VER_LEN + 1];
  char pv[GW_VER_LEN + 1];
  char lpv[GW_VER_LEN + 1];
  char cadv[GW_VER_LEN + 1];
  char cdv[GW_VER_LEN + 1];
  char pk[GW_PK_LEN + 1];
  char dev_swv[GW_VER_LEN + 1];
  char s_id[GW_SCHEMA_ID_LEN + 1];
  uint8_t dtp;
  uint8_t attr_num;
  GwAttr attrs[GW_ATTR_MAX];
  uint32_t sync;
};

// Activation results ("gw_ai").
struct GwAi {
  char key[GW_KEY_LEN + 1];
  char lckey[GW_KEY_LEN + 1];
  char h_url[GW_URL_LEN + 1];
  char hs_url[GW_URL_LEN + 1];
  char hs_psk[GW_URL_LEN + 1];
  char mqm_url[GW_URL_LEN + 1];
  char mqs_url[GW_URL_LEN + 1];
  char mq_url[GW_URL_LEN + 1];
  char time_z[GW_TIME_Z_LEN + 1];
  char s_time_z[GW_S_TIME_Z_LEN + 1];
  char wx_app_id[GW_WX_LEN + 1];
  char wx_uuid[GW_WX_LEN + 1];
};

// A device of the device map ("ddi-" + id).
struct DevIf {
  char id[GW_ID_LEN + 1];
  char sw_ver[GW_VER_LEN + 1];
  char s_id[GW_SCHEMA_ID_LEN + 1];
  char pk[GW_PK_LEN + 1];
  int32_t uddd;
  uint8_t tp;
  int32_t bind;  // bool
  int32_t sync;  // bool
  uint8_t attr_num;
  GwAttr attrs[GW_ATTR_MAX];
};

inline constexpr char WS_DB_USER_PARAM_KEY[] = "user_param_key";

int ws_db_init(const char* path, const uint8_t* key, int key_len);

int wd_gw_base_if_write(const GwBi* bi);
int wd_gw_base_if_read(GwBi* bi);
int wd_gw_wsm_write(const GwWsm* wsm);
int wd_gw_wsm_read(GwWsm* wsm);
int wd_gw_desc_if_write(const GwIf* di);
// -1 also when a non-empty firmware version is not a version text.
int wd_gw_desc_if_read(GwIf* di);
int wd_gw_actv_if_write(const GwAi* ai);
int wd_gw_actv_if_read(GwAi* ai);

int wd_dev_if_write(const DevIf* di);
// The *index-th sub-device record; advances *index. -901 past the last one.
int wd_dev_if_read(int* index, DevIf* di);
int wd_dev_if_delete(const char* id);
int wd_dev_if_delete_all();

// Schemas are kept under their schema id as text with its NUL; *schema is a Malloc
// buffer (free with wd_common_free).
int wd_dev_schema_write(const char* s_id, const char* schema);
int wd_dev_schema_read(const char* s_id, char** schema);
int wd_dev_schema_delete(const char* s_id);

int ws_db_user_param_write(const uint8_t* data, uint32_t len);
int ws_db_user_param_read(uint8_t** data, uint32_t* len);

int wd_common_write(const char* key, const uint8_t* data, uint32_t len);
int wd_common_read(const char* key, uint8_t** data, uint32_t* len);
int wd_common_free(uint8_t* data);
int wd_common_delete(const char* key);
int wd_common_fuzz_delete(const char* prefix);
