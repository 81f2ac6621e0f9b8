// The device records and the raw contents of an open store as JSON.
#include "tools/kvtool/kv_records.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/kv_format.h"
#include "zubo_base/simplekv.h"
#include "zubo_base/uni_base64.h"
#include "zubo_iot_sdk/ws_db_gw.h"

namespace {

// Writes one record's fields into obj; secrets decides whether fields passed through secret appear
// as stored or through uni_log_mask_secret.
struct Out {
  cJSON* obj;
  bool secrets;

  void text(const char* name, const char* value) { cJSON_AddStringToObject(obj, name, value); }
  void secret(const char* name, const char* value) {
    char masked[64];
    // An empty value passes unchanged even when masking. A masked value lives in a 64-byte local
    // buffer until text returns, and cJSON_AddStringToObject copies it.
    text(name, secrets || value[0] == '\0' ? value : uni_log_mask_secret(value, masked, sizeof masked));
  }
  void number(const char* name, double v) { cJSON_AddNumberToObject(obj, name, v); }
  void flag(const char* name, int v) { cJSON_AddBoolToObject(obj, name, v != 0); }
};

// The record's object, or {"error": code} when the read refused it.
cJSON* record(int rc, const auto& fill, bool secrets) {
  cJSON* obj = cJSON_CreateObject();
  // fill runs only on a successful read, so a refused record shows its code and never the zeroed
  // or partly filled struct.
  if (rc != 0) {
    cJSON_AddNumberToObject(obj, "error", rc);
  } else {
    Out out{obj, secrets};
    fill(out);
  }
  return obj;
}

void attrs(Out& o, int n, const GwAttr* a) {
  // The array is always added; when n is zero or less, the loop does not run and "attrs" stays
  // empty.
  cJSON* list = cJSON_AddArrayToObject(o.obj, "attrs");
  for (int i = 0; i < n; ++i) {
    cJSON* e = cJSON_CreateObject();
    cJSON_AddNumberToObject(e, "tp", a[i].tp);
    cJSON_AddStringToObject(e, "ver", a[i].ver);
    cJSON_AddItemToArray(list, e);
  }
}

cJSON* schema_of(const char* s_id) {
  char* text = nullptr;
  const int rc = wd_dev_schema_read(s_id, &text);
  if (rc != 0) {
    cJSON* obj = cJSON_CreateObject();
    cJSON_AddNumberToObject(obj, "error", rc);
    return obj;
  }
  // A schema that does not parse as JSON is kept as a JSON string; either way cJSON holds its own
  // copy, so the buffer can be freed.
  cJSON* parsed = cJSON_Parse(text);
  cJSON* value = parsed != nullptr ? parsed : cJSON_CreateString(text);
  wd_common_free(reinterpret_cast<uint8_t*>(text));
  return value;
}

// Takes ownership of root and deletes it; a failed print yields just the line end.
std::string print(cJSON* root) {
  char* text = cJSON_Print(root);
  std::string out = text != nullptr ? text : "";
  cJSON_free(text);
  cJSON_Delete(root);
  return out + "\n";
}

}  // namespace

std::string kv_records_json(bool secrets) {
  cJSON* root = cJSON_CreateObject();
  GwBi bi{};
  cJSON_AddItemToObject(root, "gw_bi", record(wd_gw_base_if_read(&bi), [&](Out& o) {
    o.text("uuid", bi.uuid);
    o.secret("auth_key", bi.auth_key);
    o.text("ap_ssid", bi.ap_ssid);
    o.secret("ap_passwd", bi.ap_passwd);
    o.text("country_code", bi.country_code);
    o.flag("prod_test", bi.prod_test);
  }, secrets));
  GwWsm wsm{};
  cJSON_AddItemToObject(root, "gw_wsm", record(wd_gw_wsm_read(&wsm), [&](Out& o) {
    o.number("nc_tp", wsm.nc_tp);
    o.number("md", wsm.md);
    o.text("ssid", wsm.ssid);
    o.secret("passwd", wsm.passwd);
    o.number("random", wsm.random);
    o.number("stat", wsm.stat);
    o.secret("token", wsm.token);
    o.text("region", wsm.region);
    o.secret("reg_key", wsm.reg_key);
  }, secrets));
  GwIf di{};
  // The code is kept because the schema below is read only after this read succeeded.
  const int di_rc = wd_gw_desc_if_read(&di);
  cJSON_AddItemToObject(root, "gw_di", record(di_rc, [&](Out& o) {
    o.number("abi", di.abi);
    o.text("id", di.id);
    o.text("swv", di.swv);
    o.text("bv", di.bv);
    o.text("pv", di.pv);
    o.text("lpv", di.lpv);
    o.text("pk", di.pk);
    o.text("cadv", di.cadv);
    o.text("cdv", di.cdv);
    o.text("dev_swv", di.dev_swv);
    o.text("s_id", di.s_id);
    o.number("dtp", di.dtp);
    o.number("sync", di.sync);
    attrs(o, di.attr_num, di.attrs);
  }, secrets));
  GwAi ai{};
  cJSON_AddItemToObject(root, "gw_ai", record(wd_gw_actv_if_read(&ai), [&](Out& o) {
    o.secret("key", ai.key);
    o.secret("lckey", ai.lckey);
    o.text("h_url", ai.h_url);
    o.text("hs_url", ai.hs_url);
    o.text("hs_psk", ai.hs_psk);
    o.text("mqm_url", ai.mqm_url);
    o.text("mqs_url", ai.mqs_url);
    o.text("mq_url", ai.mq_url);
    o.text("time_z", ai.time_z);
    o.text("s_time_z", ai.s_time_z);
    o.text("wx_app_id", ai.wx_app_id);
    o.text("wx_uuid", ai.wx_uuid);
  }, secrets));
  // An empty s_id adds no "schema" member.
  if (di_rc == 0 && di.s_id[0] != '\0') cJSON_AddItemToObject(root, "schema", schema_of(di.s_id));
  cJSON* subs = cJSON_AddArrayToObject(root, "ddi");
  DevIf dev{};
  int index = 0;
  // wd_dev_if_read moves index on itself; only UNI_KVS_KEY_NOT_FOUND ends the list, and any other
  // failing code becomes an {"error": code} entry in "ddi".
  for (int rc = 0; rc != UNI_KVS_KEY_NOT_FOUND;) {
    const int before = index;
    rc = wd_dev_if_read(&index, &dev);
    if (rc == UNI_KVS_KEY_NOT_FOUND) break;
    cJSON_AddItemToArray(subs, record(rc, [&](Out& o) {
      o.text("id", dev.id);
      o.text("sw_ver", dev.sw_ver);
      o.text("s_id", dev.s_id);
      o.text("pk", dev.pk);
      o.number("uddd", dev.uddd);
      o.number("tp", dev.tp);
      o.flag("bind", dev.bind);
      o.flag("sync", dev.sync);
      attrs(o, dev.attr_num, dev.attrs);
    }, secrets));
    if (index == before) ++index;  // a record that does not read: go on with the next
  }
  return print(root);
}

std::string kv_dump_json(const std::string& dir) {
  cJSON* root = cJSON_CreateObject();
  std::ifstream in(dir + "/zubo_user.db", std::ios::binary);
  auto region = std::make_unique<KvHeaderRegion>();
  // A missing or short data file gives an empty object, printed as {} and a line end.
  if (!in.read(reinterpret_cast<char*>(region.get()), sizeof *region)) return print(root);
  // The stored count is capped at KV_REC_MAX so that it cannot index past rec.
  const uint32_t count = std::min(region->hd.mag_rec_cnt, KV_REC_MAX);
  for (uint32_t i = 0; i < count; ++i) {
    const KvIndexRecord& r = region->rec[i];
    if (r.valid != 1) continue;
    // strnlen bounds a key that fills its whole field without a NUL.
    const std::string key(r.key, strnlen(r.key, sizeof r.key));
    uint8_t* data = nullptr;
    uint32_t len = 0;
    // A key marked valid in the index but refused by simplekv_read is left out.
    if (simplekv_read(key.c_str(), &data, &len) != 0) continue;
    // Texts stored with their NUL (schemas) are JSON as well.
    const size_t text_len = len > 0 && data[len - 1] == '\0' ? len - 1 : len;
    // Any value whose bytes parse as JSON, such as the text 42, is kept as that JSON; an empty
    // value fails to parse and goes to Base64.
    cJSON* value = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), text_len);
    if (value == nullptr) {
      // Holds Base64 with padding plus the NUL: 10 bytes take 4 * ((10 + 2) / 3) + 1 = 17 chars.
      std::vector<char> b64(4 * ((len + 2) / 3) + 1);
      uni_base64_encode(data, b64.data(), static_cast<int>(len));
      value = cJSON_CreateObject();
      cJSON_AddNumberToObject(value, "len", len);
      cJSON_AddStringToObject(value, "base64", b64.data());
    }
    Free(data);
    cJSON_AddItemToObject(root, key.c_str(), value);
  }
  return print(root);
}
