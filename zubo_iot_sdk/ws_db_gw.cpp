// Device records of the settings database.
#include "zubo_iot_sdk/ws_db_gw.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/kv_storage.h"
#include "zubo_base/uni_base64.h"
#include "zubo_iot_sdk/ws_db_serial.h"

namespace {

// Each record key names one JSON object in the key/value store, built from a field table by
// __zb_db_serialize_save and read back by name, so the keys and member names must stay as they are
// for stored records to load.
constexpr char kBiKey[] = "gw_bi";
constexpr char kWsmKey[] = "gw_wsm";
constexpr char kDiKey[] = "gw_di";
constexpr char kAiKey[] = "gw_ai";
// Sub-device keys are "ddi-" and the device id; the dash keeps other keys that
// happen to begin with "ddi" (a schema id, say) out of the prefix calls.
constexpr char kDevPrefix[] = "ddi-";
// Key buffers are kDevKeyMax + 1 bytes. A GW_ID_LEN id of 25 characters gives "ddi-" plus 25 = 29
// characters, which fits. A longer id would be cut to 31 characters by snprintf.
constexpr int kDevKeyMax = 31;

// Base64 of 32 bytes is 44 characters and of 64 bytes is 88 characters, so with the NUL both fit
// in these buffers.
constexpr int kSsidB64Size = 60;     // Base64 of 32 bytes and room to spare
constexpr int kPasswdB64Size = 100;  // Base64 of 64 bytes and room to spare
// Scratch size for the dropped "dls_time" member of older gw_ai records.
constexpr int kDlsTimeSize = 257;

// Strips const so one descriptor type serves both save and restore tables. Every restore table
// below is built over a non-const local, so writes through it land on writable objects.
template <typename T>
void* field(const T& member) {
  return const_cast<void*>(static_cast<const void*>(&member));
}

// The size given is the whole array, NUL slot included, so a restore accepts at most N - 1
// characters.
template <size_t N>
DbFieldDesc text(const char* name, const char (&array)[N]) {
  return {name, DB_STR, field(array), N};
}

DbFieldDesc u8(const char* name, const uint8_t& v) { return {name, DB_UINT8, field(v), 1}; }

// The four module members of a description, alternating type and version.
constexpr std::array<const char*, GW_ATTR_MAX> kMstTp = {"mst_tp_0", "mst_tp_1", "mst_tp_2", "mst_tp_3"};
// Index i of both arrays names the members of attrs[i]; restore matches members by these names.
constexpr std::array<const char*, GW_ATTR_MAX> kMstVer = {"mst_ver_0", "mst_ver_1", "mst_ver_2", "mst_ver_3"};

// Fills 2 * GW_ATTR_MAX = 8 slots starting at `at`. di_table starts at 14 (14 + 8 = 22) and
// dev_table at 9 (9 + 8 = 17), matching their array sizes.
template <size_t N>
void add_attrs(std::array<DbFieldDesc, N>& tbl, size_t at, const GwAttr (&attrs)[GW_ATTR_MAX]) {
  for (int i = 0; i < GW_ATTR_MAX; ++i) {
    tbl[at + 2 * i] = u8(kMstTp[i], attrs[i].tp);
    tbl[at + 2 * i + 1] = text(kMstVer[i], attrs[i].ver);
  }
}

int save(const char* key, const DbFieldDesc* tbl, size_t n) {
  return __zb_db_serialize_save(key, tbl, static_cast<int>(n));
}

int restore(const char* key, DbFieldDesc* tbl, size_t n) {
  return __zb_db_deserialize_restore(key, tbl, static_cast<int>(n));
}

// Logs the outcome of a record call the way every record call does.
int outcome(int rc, const char* what, const char* op) {
  if (rc == UNI_OK) {
    PR_DEBUG("%s %s success", what, op);
  } else {
    PR_ERR("%s %s fails %d", what, op, rc);
  }
  return rc;
}

bool null_input(const void* p) {
  if (p != nullptr) return false;
  PR_ERR("input is null");
  return true;
}

// ---- gw_bi ----
std::array<DbFieldDesc, 6> bi_table(const GwBi& bi) {
  // prod_test is an int32_t kept as DB_BOOL with size 4, the width the serializer reads and writes
  // for booleans.
  return {{text("uuid", bi.uuid), text("auth_key", bi.auth_key), text("ap_ssid", bi.ap_ssid),
           text("ap_passwd", bi.ap_passwd), text("country_code", bi.country_code),
           {"prod_test", DB_BOOL, field(bi.prod_test), 4}}};
}

// ---- gw_wsm: SSID and password travel as Base64 texts ----
struct WsmStored {
  // The credentials are held here as Base64 text. wfb64 = 1 marks a record written in that form.
  char ssid[kSsidB64Size];
  char passwd[kPasswdB64Size];
  uint8_t wfb64;
};

// The ssid and passwd slots point into st rather than wsm, so only the Base64 forms reach the
// store.
std::array<DbFieldDesc, 10> wsm_table(const GwWsm& wsm, const WsmStored& st) {
  return {{u8("nc_tp", wsm.nc_tp), text("ssid", st.ssid), text("passwd", st.passwd), u8("md", wsm.md),
           u8("random", wsm.random), u8("wfb64", st.wfb64), u8("stat", wsm.stat), text("token", wsm.token),
           text("region", wsm.region), text("reg_key", wsm.reg_key)}};
}

// The stored text into a cleared credential field of max bytes: Base64 decoded, or
// copied as it stands from records written before the Base64 form.
template <size_t N>
int credential_in(char (&out)[N], const char* stored, bool b64, int max) {
  // Both callers pass max one below N (32 into 33, 64 into 65). The byte cleared here stays a
  // terminator as long as the copy or decode keeps within max. The legacy copy is bounded by
  // strnlen(max).
  std::memset(out, 0, N);
  if (!b64) {
    std::memcpy(out, stored, strnlen(stored, static_cast<size_t>(max)));
    return UNI_OK;
  }
  return uni_base64_decode(stored, reinterpret_cast<uint8_t*>(out), max) < 0 ? UNI_COM_ERROR : UNI_OK;
}

// ---- gw_di ----
struct DiStored {
  // Holds the low byte of the u32 sync field: a sync of 0x101 is stored as 1 and reads back as 1.
  uint8_t sync;  // the u32 field travels as its low byte
};

std::array<DbFieldDesc, 22> di_table(const GwIf& di, const DiStored& st) {
  std::array<DbFieldDesc, 22> t{{u8("abi", di.abi), text("id", di.id), text("swv", di.swv), text("bv", di.bv),
                                 text("pv", di.pv), text("lpv", di.lpv), text("pk", di.pk), text("cadv", di.cadv),
                                 text("cdv", di.cdv), text("dev_swv", di.dev_swv), text("s_id", di.s_id),
                                 u8("dtp", di.dtp), u8("sync", st.sync), u8("attr_num", di.attr_num)}};
  add_attrs(t, 14, di.attrs);
  return t;
}

bool version_ok(const char* v, const char* fmt) {
  // An empty version is accepted; only a non-empty one must pass the format check.
  if (v[0] == '\0' || uni_check_version_format(v)) return true;
  PR_ERR(fmt, v);
  return false;
}

// ---- gw_ai ----
template <size_t N>
void ai_members(std::array<DbFieldDesc, N>& t, const GwAi& ai, const uint8_t* dls_time) {
  // Write tables hold 12 members and read tables 13. The extra slot appears only when a dls_time
  // buffer is passed, so the array size and the pointer must agree.
  size_t i = 0;
  t[i++] = text("key", ai.key);
  t[i++] = text("lckey", ai.lckey);
  t[i++] = text("h_url", ai.h_url);
  t[i++] = text("hs_url", ai.hs_url);
  t[i++] = text("hs_psk", ai.hs_psk);
  t[i++] = text("mqm_url", ai.mqm_url);
  t[i++] = text("mqs_url", ai.mqs_url);
  t[i++] = text("mq_url", ai.mq_url);
  t[i++] = text("time_z", ai.time_z);
  t[i++] = text("s_time_z", ai.s_time_z);
  // Older records carry "dls_time" here; it is read and dropped.
  if (dls_time != nullptr) t[i++] = {"dls_time", DB_BYTES, field(*dls_time), kDlsTimeSize};
  t[i++] = text("wx_app_id", ai.wx_app_id);
  t[i++] = text("wx_uuid", ai.wx_uuid);
}

// ---- sub-device records ----
std::array<DbFieldDesc, 17> dev_table(const DevIf& d) {
  // bind and sync are int32_t booleans kept as 4-byte DB_BOOL, and uddd as DB_INT32. The nine
  // named members are followed by the eight attribute members.
  std::array<DbFieldDesc, 17> t{{text("id", d.id), text("sw_ver", d.sw_ver), text("s_id", d.s_id),
                                 text("pk", d.pk), u8("tp", d.tp), {"bind", DB_BOOL, field(d.bind), 4},
                                 {"sync", DB_BOOL, field(d.sync), 4}, {"uddd", DB_INT32, field(d.uddd), 4},
                                 u8("attr_num", d.attr_num)}};
  add_attrs(t, 9, d.attrs);
  return t;
}

// The record key is "ddi-" followed by the id, for example "ddi-" and "abc" give "ddi-abc".
void dev_key(char (&key)[kDevKeyMax + 1], const char* id) { std::snprintf(key, sizeof key, "%s%s", kDevPrefix, id); }

bool attr_num_ok(uint8_t n) {
  // Restores only land in structs with GW_ATTR_MAX attrs, so a larger stored attr_num is rejected
  // rather than left to index past attrs.
  if (n <= GW_ATTR_MAX) return true;
  PR_ERR("attr_num %d over %d", n, GW_ATTR_MAX);
  return false;
}

}  // namespace

int ws_db_init(const char* path, const uint8_t* key, int key_len) {
  const int rc = kvs_init(path, key, key_len);
  if (rc != UNI_OK) PR_ERR("kvs init fails %d", rc);
  return rc;
}

int wd_gw_base_if_write(const GwBi* bi) {
  if (null_input(bi)) return UNI_INVALID_PARM;
  const auto t = bi_table(*bi);
  return outcome(save(kBiKey, t.data(), t.size()), "gw base", "write");
}

// Restores into a zeroed local and copies it out only on success, so the caller's struct is
// untouched when the read fails.
int wd_gw_base_if_read(GwBi* bi) {
  if (null_input(bi)) return UNI_INVALID_PARM;
  GwBi in{};
  auto t = bi_table(in);
  const int rc = restore(kBiKey, t.data(), t.size());
  if (rc == UNI_OK) *bi = in;
  return outcome(rc, "gw base", "read");
}

int wd_gw_wsm_write(const GwWsm* wsm) {
  if (null_input(wsm)) return UNI_INVALID_PARM;
  // st is zeroed so each Base64 text is terminated. strnlen bounds the input to the field lengths
  // of 32 and 64.
  WsmStored st{};
  uni_base64_encode(reinterpret_cast<const uint8_t*>(wsm->ssid), st.ssid,
                    static_cast<int>(strnlen(wsm->ssid, GW_SSID_LEN)));
  uni_base64_encode(reinterpret_cast<const uint8_t*>(wsm->passwd), st.passwd,
                    static_cast<int>(strnlen(wsm->passwd, GW_PASSWD_LEN)));
  st.wfb64 = 1;
  const auto t = wsm_table(*wsm, st);
  return outcome(save(kWsmKey, t.data(), t.size()), "gw_wsm", "write");
}

int wd_gw_wsm_read(GwWsm* wsm) {
  if (null_input(wsm)) return UNI_INVALID_PARM;
  GwWsm in{};
  WsmStored st{};
  auto t = wsm_table(in, st);
  int rc = restore(kWsmKey, t.data(), t.size());
  if (rc == UNI_OK) {
    // A record written before the Base64 form has no wfb64 member, which restores as 0 and selects
    // the plain copy.
    const bool b64 = st.wfb64 == 1;
    rc = credential_in(in.ssid, st.ssid, b64, GW_SSID_LEN);
    if (rc == UNI_OK) rc = credential_in(in.passwd, st.passwd, b64, GW_PASSWD_LEN);
  }
  if (rc == UNI_OK) *wsm = in;
  return outcome(rc, "gw_wsm", "read");
}

int wd_gw_desc_if_write(const GwIf* di) {
  if (null_input(di)) return UNI_INVALID_PARM;
  // Only the low byte of sync is stored; see DiStored.
  const DiStored st{static_cast<uint8_t>(di->sync)};
  const auto t = di_table(*di, st);
  return outcome(save(kDiKey, t.data(), t.size()), "gw_di", "write");
}

int wd_gw_desc_if_read(GwIf* di) {
  if (null_input(di)) return UNI_INVALID_PARM;
  GwIf in{};
  DiStored st{};
  auto t = di_table(in, st);
  int rc = restore(kDiKey, t.data(), t.size());
  // Copied even after a failed restore, but `in` then never reaches the caller.
  in.sync = st.sync;
  // Version and attr_num checks run only after the restore succeeded, and any failure turns the
  // read into UNI_COM_ERROR.
  if (rc == UNI_OK && (!version_ok(in.swv, "di->sw_ver:%s") || !version_ok(in.dev_swv, "di->dev_sw_ver:%s") ||
                       !attr_num_ok(in.attr_num))) {
    rc = UNI_COM_ERROR;
  }
  if (rc == UNI_OK) *di = in;
  return outcome(rc, "gw_di", "read");
}

int wd_gw_actv_if_write(const GwAi* ai) {
  if (null_input(ai)) return UNI_INVALID_PARM;
  // Twelve slots, since no dls_time is written.
  std::array<DbFieldDesc, 12> t{};
  ai_members(t, *ai, nullptr);
  return outcome(save(kAiKey, t.data(), t.size()), "gw_ai", "write");
}

int wd_gw_actv_if_read(GwAi* ai) {
  if (null_input(ai)) return UNI_INVALID_PARM;
  GwAi in{};
  // Receives the old dls_time member so the read accepts older records. Its content is discarded.
  uint8_t dls_time[kDlsTimeSize];
  std::array<DbFieldDesc, 13> t{};
  ai_members(t, in, dls_time);
  const int rc = restore(kAiKey, t.data(), t.size());
  if (rc == UNI_OK) *ai = in;
  return outcome(rc, "gw_ai", "read");
}

int wd_dev_if_write(const DevIf* di) {
  if (null_input(di)) return UNI_INVALID_PARM;
  char key[kDevKeyMax + 1];
  dev_key(key, di->id);
  const auto t = dev_table(*di);
  return outcome(save(key, t.data(), t.size()), "ddi", "write");
}

int wd_dev_if_read(int* index, DevIf* di) {
  if (index == nullptr || null_input(di)) return UNI_INVALID_PARM;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  // The prefix read picks the *index-th "ddi-" record. Because the key is not known here, the
  // value is parsed with __zb_deserialize directly instead of the keyed restore.
  int rc = kvs_fuzz_read(kDevPrefix, index, &data, &len);
  if (rc != UNI_OK) {
    PR_ERR("ddi fuzzy read fails %d", rc);
    return rc;
  }
  // The length-bounded copy gives the parser a terminated text before the store's buffer is freed.
  const std::string json(reinterpret_cast<const char*>(data), len);
  Free(data);
  DevIf in{};
  auto t = dev_table(in);
  rc = __zb_deserialize(json.c_str(), t.data(), static_cast<int>(t.size()));
  if (rc == UNI_OK && !attr_num_ok(in.attr_num)) rc = UNI_COM_ERROR;
  if (rc != UNI_OK) {
    PR_ERR("ddi read fails %d", rc);
    return rc;
  }
  *di = in;
  return UNI_OK;
}

int wd_dev_if_delete(const char* id) {
  if (null_input(id)) return UNI_INVALID_PARM;
  char key[kDevKeyMax + 1];
  dev_key(key, id);
  const int rc = kvs_delete(key);
  // Every delete failure is reported as WS_DB_STORE_WRITE, whatever the store returned.
  if (rc == UNI_OK) return UNI_OK;
  PR_ERR("kvs_delete fails %s %d", key, rc);
  return WS_DB_STORE_WRITE;
}

int wd_dev_if_delete_all() {
  // Removes every key beginning with "ddi-"; the dash keeps keys that only begin with "ddi" out of
  // the match.
  const int rc = kvs_fuzz_delete(kDevPrefix);
  if (rc != UNI_OK) {
    PR_ERR("ddi fuzzy delete fails %d", rc);
    return rc;
  }
  PR_DEBUG("ddi fuzzy delete success");
  return UNI_OK;
}

int wd_dev_schema_write(const char* s_id, const char* schema) {
  if (s_id == nullptr || schema == nullptr) return UNI_INVALID_PARM;
  // strlen + 1 stores the terminating NUL, which wd_dev_schema_read requires.
  const int rc = kvs_write(s_id, reinterpret_cast<const uint8_t*>(schema), static_cast<uint32_t>(strlen(schema) + 1));
  if (rc == UNI_OK) return UNI_OK;
  PR_ERR("schema write fails %s %d", s_id, rc);
  return WS_DB_STORE_WRITE;
}

int wd_dev_schema_read(const char* s_id, char** schema) {
  if (s_id == nullptr || schema == nullptr) return UNI_INVALID_PARM;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int rc = kvs_read(s_id, &data, &len);
  // A schema is stored with its NUL; a value without one is not a schema.
  if (rc == UNI_OK && (len == 0 || data[len - 1] != '\0')) {
    Free(data);
    rc = UNI_COM_ERROR;
  }
  if (rc != UNI_OK) {
    PR_ERR("schema read fails %s %d", s_id, rc);
    // Every failure, a missing key included, is reported as WS_DB_STORE_WRITE.
    return WS_DB_STORE_WRITE;
  }
  *schema = reinterpret_cast<char*>(data);
  PR_DEBUG("schema %s read success", s_id);
  return UNI_OK;
}

int wd_dev_schema_delete(const char* s_id) {
  if (s_id == nullptr) return UNI_INVALID_PARM;
  const int rc = kvs_delete(s_id);
  if (rc == UNI_OK) return UNI_OK;
  PR_ERR("kvs_delete fails %s %d", s_id, rc);
  return WS_DB_STORE_WRITE;
}

int ws_db_user_param_write(const uint8_t* data, uint32_t len) {
  // User parameters are kept as raw bytes under a fixed key, without the JSON serializer.
  const int rc = kvs_write(WS_DB_USER_PARAM_KEY, data, len);
  if (rc != UNI_OK) PR_ERR("kvs_write err:%d", rc);
  return rc;
}

int ws_db_user_param_read(uint8_t** data, uint32_t* len) {
  const int rc = kvs_read(WS_DB_USER_PARAM_KEY, data, len);
  if (rc != UNI_OK) PR_ERR("kvs_read err:%d", rc);
  return rc;
}

// These calls pass straight through to the key/value store with no logging or error mapping.
int wd_common_write(const char* key, const uint8_t* data, uint32_t len) { return kvs_write(key, data, len); }

int wd_common_read(const char* key, uint8_t** data, uint32_t* len) { return kvs_read(key, data, len); }

int wd_common_free(uint8_t* data) { return kvs_free_data(data); }

int wd_common_delete(const char* key) { return kvs_delete(key); }

int wd_common_fuzz_delete(const char* prefix) { return kvs_fuzz_delete(prefix); }
