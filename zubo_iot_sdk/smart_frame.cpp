// DP engine.
#include "zubo_iot_sdk/smart_frame.h"

#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/share_data.h"
#include "zubo_base/sys_timer.h"
#include "zubo_base/uni_base64.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_dev_map.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_base/json_owned.h"

namespace {

// The message of a DP command.
struct SfCmd {
  // The channel the command came from; it is copied unchanged into the source of DpCommand and
  // DpRawCommand.
  uint8_t source;
  // The parsed command tree. The worker takes ownership: __sf_gw_dev_cmd_cb wraps it in Json,
  // which deletes it when the handler returns.
  cJSON* data;
};

// Marks cmd_msg as not yet registered; send_gw_dev_cmd refuses to post while it holds this value.
constexpr uint16_t kNoMsg = 0xFFFF;
// Acknowledgement timeout in seconds for user-driven asynchronous object reports; the sync timer's
// resends use kSyncAckSecs instead.
constexpr uint32_t kAsyncAckSecs = 6;
constexpr uint32_t kSyncAckSecs = 10;
// Fixed per-DP cost in the size estimate of __sf_pack_local_obj_data, added to the length of the
// value's text.
constexpr uint32_t kPackDpCost = 10;

// State shared by init, command posting, the sync timer and serial numbers; every access goes
// through sf().
struct SfCntl {
  // Serialises smart_frame_init, so concurrent callers register one message id and one timer.
  std::mutex init_mutex;
  bool inited = false;
  uint16_t cmd_msg = kNoMsg;
  TimerMsg* tm_sync = nullptr;
  // Atomic, so sf_set_dp_sync_interval_ms can change it while restart_sync reads it on another
  // thread.
  std::atomic<uint32_t> sync_ms{SF_DP_SYNC_MS};
  std::mutex serial_mutex;
  // The serial is seeded lazily on first use and then only incremented, always under serial_mutex.
  bool serial_seeded = false;
  uint32_t serial = 0;
};

// Never destroyed: the message, timer and worker threads outlive static destruction.
SfCntl& sf() {
  static auto* cntl = new SfCntl;
  return *cntl;
}

// Monotonic seconds of the flow-control windows.
uint32_t mono_secs() { return static_cast<uint32_t>(uni_system_get_ms() / 1000); }

// A DP id as a member name or text: decimal 1..255, nothing else.
bool parse_dpid_text(const char* s, uint8_t* out) {
  if (s == nullptr) return false;
  const size_t n = strlen(s);
  // The strspn test rejects signs, spaces and letters before atoi runs, so "+5", " 5" and "0x1"
  // fail. "007" passes as 7, and the range check below rejects "0" and "256".
  if (n == 0 || n > 3 || strspn(s, "0123456789") != n) return false;
  const int v = atoi(s);
  if (v < 1 || v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// A DP id of a query array: a whole number or a decimal text, 1..255.
bool parse_dpid_item(const cJSON* item, uint8_t* out) {
  // Strings follow the text rules. A number must be whole: 3.0 is accepted as 3, while 3.5 and 0
  // are rejected.
  if (cJSON_IsString(item)) return parse_dpid_text(item->valuestring, out);
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  if (!(v >= 1 && v <= 255) || std::floor(v) != v) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

bool whole_in(const cJSON* item, double min, double max, double* out) {
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  if (!(v >= min && v <= max) || std::floor(v) != v) return false;
  *out = v;
  return true;
}

// Linear search over the device's DP table that returns the first entry with dpid. Every caller in
// this file holds dev_mutex while it uses the returned pointer.
DpCntl* find_dp(DevCntl* dev, uint8_t dpid) {
  for (int i = 0; i < dev->dp_num; ++i) {
    if (dev->dp()[i].dp_desc.dpid == dpid) return &dev->dp()[i];
  }
  return nullptr;
}

// Case-sensitive exact name match. The returned index is what is stored in dp_enum, and -1 means
// no name matches.
int enum_index(const DpPropEnum& e, const char* name) {
  for (int i = 0; i < e.cnt; ++i) {
    if (strcmp(e.names[i], name) == 0) return i;
  }
  return -1;
}

// Why a JSON value does not fit an object DP; null when it fits (*out the value).
// String values point into the item.
const char* typed_value(const DpCntl* dp, const cJSON* item, DpValue* out) {
  double v = 0;
  switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
      if (!cJSON_IsBool(item)) return "bool check fail";
      out->dp_bool = cJSON_IsTrue(item) ? 1 : 0;
      return nullptr;
    case PROP_VALUE:
      // The range comes from the DP's own min and max. With min 0 and max 100, 100 passes, while
      // 101 and 50.5 fail.
      if (!whole_in(item, dp->prop.prop_value.min, dp->prop.prop_value.max, &v)) return "value check fail";
      out->dp_value = static_cast<int32_t>(v);
      return nullptr;
    case PROP_STR:
      // Length is counted in bytes; a string of exactly max_len passes.
      if (!cJSON_IsString(item) || strlen(item->valuestring) > dp->prop.prop_str.max_len) return "str check fail";
      out->dp_str = item->valuestring;
      return nullptr;
    case PROP_ENUM: {
      // Enum values arrive as names. A numeric index is rejected, because only strings are looked
      // up.
      const int idx = cJSON_IsString(item) ? enum_index(dp->prop.prop_enum, item->valuestring) : -1;
      if (idx < 0) return "enum check fail";
      out->dp_enum = static_cast<uint32_t>(idx);
      return nullptr;
    }
    case PROP_BITMAP:
      // Bitmaps must be whole numbers that fit in 32 bits.
      if (!whole_in(item, 0, UINT32_MAX, &v)) return "bitmap check fail";
      out->dp_bitmap = static_cast<uint32_t>(v);
      return nullptr;
    default:
      return "unsupported dp type";
  }
}

// Compares a checked candidate with the stored value. An unknown type never counts as equal, so it
// never looks unchanged.
bool equals_current(const DpCntl* dp, const DpValue& v) {
  switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL: return dp->prop.prop_bool == v.dp_bool;
    case PROP_VALUE: return dp->prop.prop_value.value == v.dp_value;
    case PROP_STR: return strcmp(dp->prop.prop_str.value, v.dp_str) == 0;
    case PROP_ENUM: return static_cast<uint32_t>(dp->prop.prop_enum.value) == v.dp_enum;
    case PROP_BITMAP: return dp->prop.prop_bitmap.value == v.dp_bitmap;
    default: return false;
  }
}

void store_current(DpCntl* dp, const DpValue& v) {
  switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL: dp->prop.prop_bool = v.dp_bool; break;
    case PROP_VALUE: dp->prop.prop_value.value = v.dp_value; break;
    case PROP_STR: strcpy(dp->prop.prop_str.value, v.dp_str); break;  // length checked
    case PROP_ENUM: dp->prop.prop_enum.value = static_cast<int32_t>(v.dp_enum); break;
    case PROP_BITMAP: dp->prop.prop_bitmap.value = v.dp_bitmap; break;
    default: break;
  }
}

// The DP's current value as a JSON item; null for an unknown type.
cJSON* current_item(const DpCntl* dp) {
  switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL: return cJSON_CreateBool(dp->prop.prop_bool != 0);
    case PROP_VALUE: return cJSON_CreateNumber(dp->prop.prop_value.value);
    case PROP_STR: return cJSON_CreateString(dp->prop.prop_str.value);
    case PROP_ENUM: {
      const DpPropEnum& e = dp->prop.prop_enum;
      return e.value >= 0 && e.value < e.cnt ? cJSON_CreateString(e.names[e.value]) : nullptr;
    }
    case PROP_BITMAP: return cJSON_CreateNumber(dp->prop.prop_bitmap.value);
    default:
      PR_ERR("unsupported dp type");
      return nullptr;
  }
}

// Length of the current value's text for the pack estimate.
size_t current_text_len(const DpCntl* dp) {
  // Only strings and enum names add length. Bools, values and bitmaps add 0, leaving just
  // kPackDpCost.
  if (dp->dp_desc.prop_tp == PROP_STR) return strlen(dp->prop.prop_str.value);
  if (dp->dp_desc.prop_tp == PROP_ENUM) {
    const DpPropEnum& e = dp->prop.prop_enum;
    return e.value >= 0 && e.value < e.cnt ? strlen(e.names[e.value]) : 0;
  }
  return 0;
}

// Returns an empty string when printing fails, and callers treat an empty result as an error.
std::string print_compact(const cJSON* item) {
  const JsonText p(cJSON_PrintUnformatted(item));
  return p ? std::string(p.get()) : std::string();
}

// Produces the quoted, escaped JSON literal of s, so a device id can be spliced into hand-built
// text.
std::string json_text(const char* s) {
  const Json str(cJSON_CreateString(s));
  return str ? print_compact(str.get()) : std::string();
}

// A null id and the gateway's own id (compared case-insensitively) both mean the gateway itself.
bool is_gateway_id(const char* id) { return id == nullptr || strcasecmp(id, get_gw_cntl()->gw_if.id) == 0; }

DevHandle device_of(const char* dev_id) { return is_gateway_id(dev_id) ? get_gw_dev_cntl() : get_dev_cntl(dev_id); }

// The DP report JSON around a DP object text: {"dps":...,"cid":...,"t":...}.
int __sf_add_devid_time_to_dpstr(const char* dev_id, const char* dps, const char* time_str, std::string* out) {
  // time_str only has to parse as JSON and is then inserted verbatim. For sub-device "d1", dps
  // {"1":true} and no time, the result is {"dps":{"1":true},"cid":"d1"}. The gateway's own reports
  // carry no "cid".
  if (time_str != nullptr) {
    const Json t(cJSON_Parse(time_str));
    if (!t) {
      PR_ERR("time text invalid %s", time_str);
      return UNI_INVALID_PARM;
    }
  }
  std::string s = "{\"dps\":";
  s += dps;
  if (!is_gateway_id(dev_id)) s += ",\"cid\":" + json_text(dev_id);
  if (time_str != nullptr) s += ",\"t\":" + std::string(time_str);
  s += "}";
  *out = std::move(s);
  return UNI_OK;
}

// A report record with two references (LAN and MQTT).
ShareData* __sf_mk_rfc_msg_data(const std::string& text) {
  // Builds one buffer: the DpReportMsg header, then the NUL-terminated text. report_of and text()
  // read that layout back.
  std::vector<char> buf(sizeof(DpReportMsg) + text.size() + 1);
  auto* head = reinterpret_cast<DpReportMsg*>(buf.data());
  // Every record takes a fresh serial number, including query answers.
  head->serial = sf_get_serial_no();
  head->len = static_cast<uint32_t>(text.size());
  memcpy(buf.data() + sizeof(DpReportMsg), text.c_str(), text.size() + 1);
  return CreateShareData(buf.data(), static_cast<uint32_t>(buf.size()), 1, 2);
}

const DpReportMsg* report_of(const ShareData* rec) { return static_cast<const DpReportMsg*>(rec->data); }

// Hands the LAN reference to the LAN channel, or drops it.
void post_lan(ShareData* rec, bool enabled) {
  // Each of the record's two references must be released once. When LAN is disabled, its reference
  // is released here.
  if (!enabled) {
    ShareDataRelease(rec);
    return;
  }
  PR_DEBUG("Enable Lan Send");
  const int ret = lan_dp_sata_report(rec);
  // On success the LAN channel keeps the reference. LAN_NO_CLIENT is not logged as an error, but
  // its reference is still released.
  if (ret == UNI_OK) return;
  if (ret != LAN_NO_CLIENT) PR_ERR("lan_dp_sata_report error:%d", ret);
  ShareDataRelease(rec);
}

void restart_sync() {
  // tm_sync stays null until smart_frame_init succeeds, so calls made before init do nothing.
  TimerMsg* tm = sf().tm_sync;
  // A one-shot timer: each call schedules the next sync run sync_ms from now.
  if (tm != nullptr) cmmod_start_tm_msg(tm, sf().sync_ms.load(), TIMER_ONCE);
}

// Sets pv_stat of the DPs named by the members; with flow update counts the send
// in the DP's window. With check_value a DP whose value changed since the members
// were reported keeps its pv_stat.
void __dev_obj_dp_set_pv_stat(DevCntl* dev, const cJSON* members, uint8_t pv_stat, bool flow_update,
                              bool check_value) {
  const uint32_t now = mono_secs();
  MutexGuard lock(get_gw_cntl()->dev_mutex);
  // Member names are DP ids, and member values are the values that were reported.
  for (const cJSON* m = members != nullptr ? members->child : nullptr; m != nullptr; m = m->next) {
    uint8_t id = 0;
    DpCntl* dp = parse_dpid_text(m->string, &id) ? find_dp(dev, id) : nullptr;
    if (dp == nullptr) {
      PR_ERR("dp_cntl is null");
      return;
    }
    // Write-only DPs are never tracked or counted.
    if (dp->dp_desc.mode == DP_MODE_WR) {
      PR_DEBUG("DP ID %d Skip", id);
      continue;
    }
    DpValue v{};
    // A confirmation that arrives after a newer value was stored must not mark the newer value as
    // confirmed. The DP stays pending, so the sync still sends it.
    if (check_value && dp->dp_desc.type == DP_TYPE_OBJ &&
        (typed_value(dp, m, &v) != nullptr || !equals_current(dp, v))) {
      PR_DEBUG("DP ID %d changed since its report", id);
    } else {
      dp->pv_stat = pv_stat;
      PR_DEBUG("DP ID %d Set To %d", id, pv_stat);
    }
    if (!flow_update) continue;
    // Unsigned window arithmetic. With first_time 100 and window 60, a send at 130 counts in the
    // same window. A send at 170 opens a new window with a count of 1.
    if (now - dp->first_time < dp->window) {
      ++dp->send_cnt;
      PR_DEBUG("update flow check send cnt %d dpID:%d", dp->send_cnt, id);
    } else {
      dp->first_time = now;
      dp->send_cnt = 1;
      PR_DEBUG("new flow check timezone.curr_t:%u dpID:%d", now, id);
    }
  }
}

// Sets pv_stat from a report text ({"dps":...,"cid":...}).
int __sf_set_obj_dp_pv_stat(const char* text, uint8_t pv_stat, bool flow_update, bool check_value) {
  const Json root(cJSON_Parse(text));
  if (!root) {
    PR_ERR("json parse fail %s", text);
    return -802;
  }
  const cJSON* dps = cJSON_GetObjectItem(root.get(), "dps");
  const cJSON* cid = cJSON_GetObjectItem(root.get(), "cid");
  if (!cJSON_IsObject(dps)) {
    PR_ERR("json fail %s", text);
    return UNI_COM_ERROR;
  }
  // A missing or non-string "cid" means the gateway.
  const DevHandle dev = device_of(cJSON_IsString(cid) ? cid->valuestring : nullptr);
  if (!dev) return SF_ERR_DEV_NOT_FOUND;
  __dev_obj_dp_set_pv_stat(dev.get(), dps, pv_stat, flow_update, check_value);
  return UNI_OK;
}

// Sets pv_stat from a bare DP object text.
int __sf_set_obj_dp_pv_stat_by_dc(DevCntl* dev, const char* dps, uint8_t pv_stat, bool flow_update) {
  const Json members(cJSON_Parse(dps));
  if (!members) {
    PR_ERR("json parse fail %s", dps);
    return -802;
  }
  __dev_obj_dp_set_pv_stat(dev, members.get(), pv_stat, flow_update, false);
  return UNI_OK;
}

// Completion of an asynchronous report: user is the record, released here.
void __sf_obj_dp_report_async_cb(int result, void* user) {
  // In the asynchronous path, user is the record itself, as passed to mqc_obj_dp_report.
  auto* rec = static_cast<ShareData*>(user);
  PR_DEBUG("mqtt async dp cb %d", result);
  const char* text = report_of(rec)->text();
  if (result == UNI_OK) {
    // On success the DPs are confirmed and counted for flow control. check_value keeps DPs whose
    // values changed in flight pending.
    __sf_set_obj_dp_pv_stat(text, PV_STAT_CONFIRMED, true, true);
  } else {
    // On failure the DPs go back to LOCAL and a sync run is scheduled to resend them.
    __sf_set_obj_dp_pv_stat(text, PV_STAT_LOCAL, false, false);
    sf_dp_sync_start();
  }
  // Drops the MQTT reference; the LAN reference was handled in post_lan.
  ShareDataRelease(rec);
}

// Whether a member may be reported with this filter; *v its value for object DPs.
bool verify_member(const DpCntl* dp, const cJSON* m, int filter, DpValue* v) {
  const int id = dp->dp_desc.dpid;
  if (dp->dp_desc.mode == DP_MODE_WR) {
    PR_ERR("DP ID:%d Verify Fails %d %d %d %d", id, dp->dp_desc.mode, dp->dp_desc.type, dp->dp_desc.prop_tp, filter);
    return false;
  }
  // Object DPs accept the object and statistics filters. Raw DPs accept only the raw filter, and
  // file DPs are never reported here.
  switch (dp->dp_desc.type) {
    case DP_TYPE_OBJ: {
      if (filter == DP_FILTER_RAW) {
        PR_ERR("Verify Fails");
        return false;
      }
      if (filter != DP_FILTER_OBJ && filter != DP_FILTER_STAT) {
        PR_ERR("obj filter type invalid %d", filter);
        return false;
      }
      const char* why = typed_value(dp, m, v);
      if (why != nullptr) PR_ERR("%s %d", why, id);
      return why == nullptr;
    }
    case DP_TYPE_RAW:
      if (filter != DP_FILTER_RAW) {
        PR_ERR(filter == DP_FILTER_OBJ ? "Verify Fails" : "raw filter invalid %d", filter);
        return false;
      }
      if (!cJSON_IsString(m)) {
        PR_ERR("raw dp %d not a string", id);
        return false;
      }
      return true;
    case DP_TYPE_FILE:
      PR_ERR(filter == DP_FILTER_OBJ || filter == DP_FILTER_RAW ? "Verify Fails" : "file not support");
      return false;
    default:
      PR_ERR("dp_cntl->dp_desc.type %d", dp->dp_desc.type);
      return false;
  }
}

bool flow_blocked(const DpCntl* dp, uint32_t now) {
  // Blocks only while the window is open and the count has reached the limit. With limit 3, a
  // fourth report in the window is dropped, and once the window passes it goes out. Counts grow
  // only on confirmation, in __dev_obj_dp_set_pv_stat, not here.
  const bool blocked = now - dp->first_time < dp->window && dp->send_cnt >= dp->limit;
  if (blocked) {
    PR_NOTICE("Flow Ctrl. DP ID:%d flow check:%d  curr_t:%u first_t:%u send:%d lmt:%d ", dp->dp_desc.dpid, dp->window,
              now, dp->first_time, dp->send_cnt, dp->limit);
  } else {
    PR_TRACE("Not Flow Ctrl. DP ID:%d flow check:%d  curr_t:%u first_t:%u send:%d lmt:%d ", dp->dp_desc.dpid,
             dp->window, now, dp->first_time, dp->send_cnt, dp->limit);
  }
  return blocked;
}

struct ReportArgs {
  const char* dev_id;
  bool lan;
  int filter;
  const char* dps;
  const char* time_str;
  // 1 sends object DPs even when their value is unchanged.
  int force_send;
  uint32_t timeout_s;
  MqttPubAckCb cb;
  void* sync;  // user data of a synchronous report, null for an asynchronous one
  // Set to true once something reaches the send step. A synchronous caller uses it to know whether
  // a completion will come.
  bool* sent;
};

// Verifies the members, applies flow control and the changed-only rule under the
// device-map mutex, and keeps what is to be sent in *out.
int verify_and_update(DevCntl* dev, const ReportArgs& a, Json* out) {
  const Json in(cJSON_Parse(a.dps));
  if (!cJSON_IsObject(in.get())) {
    PR_ERR("Json Fails");
    PR_ERR("dp verify fails %d", SF_ERR_JSON);
    return SF_ERR_JSON;
  }
  Json send(cJSON_CreateObject());
  if (!send) return UNI_MALLOC_FAILED;
  const uint32_t now = mono_secs();
  // The lock covers the whole loop, so verification, storing and pv_stat changes are consistent
  // against other threads.
  MutexGuard lock(get_gw_cntl()->dev_mutex);
  for (const cJSON* m = in->child; m != nullptr; m = m->next) {
    uint8_t id = 0;
    DpCntl* dp = parse_dpid_text(m->string, &id) ? find_dp(dev, id) : nullptr;
    if (dp == nullptr) {
      PR_ERR("DP ID:%s Not Find", m->string);
      // A raw report names its one DP: sending nothing is no success.
      if (a.filter == DP_FILTER_RAW) return SF_ERR_DP_NOT_FOUND;
      continue;
    }
    DpValue v{};
    // Members that fail verification or are flow-blocked are left out, while the other members
    // still go.
    if (!verify_member(dp, m, a.filter, &v) || flow_blocked(dp, now)) continue;
    if (dp->dp_desc.type == DP_TYPE_OBJ) {
      // An equal value is still sent when the DP was never reported (pv_stat at or below LOCAL),
      // when it triggers directly, when the report is forced, or when the report carries
      // statistics. In any other case an unchanged value is skipped.
      const bool need_update = dp->pv_stat <= PV_STAT_LOCAL || dp->dp_desc.trig_t == DP_TRIG_DIRECT ||
                               a.force_send == 1 || a.filter == DP_FILTER_STAT;
      PR_DEBUG("dp<%d> check. need_update:%d pv_stat:%d trig_t:%d filter_type:%d force_send:%d", id, need_update,
               dp->pv_stat, dp->dp_desc.trig_t, a.filter, a.force_send);
      if (!need_update && equals_current(dp, v)) continue;
      // The new value is stored before sending, so later reports compare against it even if this
      // send fails.
      store_current(dp, v);
    }
    // REPORTING lasts until a completion confirms or reverts it. Packing includes REPORTING DPs,
    // so a sync resend covers a lost acknowledgement.
    dp->pv_stat = PV_STAT_REPORTING;
    // The member is duplicated because the parsed input is deleted when this function returns.
    cJSON_AddItemToObject(send.get(), m->string, cJSON_Duplicate(m, 1));
  }
  *out = std::move(send);
  return UNI_OK;
}

// DPs as the log shows them: raw values can carry signed addresses and tokens, so
// only their size is shown.
std::string dps_for_log(int filter, const char* dps) {
  if (dps == nullptr) return "-";
  if (filter == DP_FILTER_RAW) return "(" + std::to_string(strlen(dps)) + " characters)";
  return dps;
}

// One report: verified and filtered, then sent over the LAN (when enabled) and
// MQTT. On failure the reported DPs are marked for the DP sync (objects) or
// confirmed (raw and statistics).
int __sf_dp_report_aysnc(const ReportArgs& a) {
  if (a.dps == nullptr) {
    PR_ERR("Invalid Param");
    return UNI_INVALID_PARM;
  }
  const DevHandle dev = device_of(a.dev_id);
  if (!dev) {
    PR_ERR("devID:%s Not Find", a.dev_id != nullptr ? a.dev_id : "-");
    return SF_ERR_DEV_NOT_FOUND;
  }
  // Unbound devices are refused before any DP is touched.
  if (dev->dev_if.bind == 0) {
    PR_ERR("devID:%s Not Bind", dev->dev_if.id);
    return SF_ERR_DEV_NOT_BOUND;
  }
  *a.sent = false;
  PR_DEBUG("befor Verify: %d %d %s", a.filter, a.force_send, dps_for_log(a.filter, a.dps).c_str());
  Json send;
  int ret = verify_and_update(dev.get(), a, &send);
  if (ret != UNI_OK) return ret;
  // Sending nothing counts as success, with *sent left false, so a synchronous caller returns
  // without waiting.
  if (send->child == nullptr) {
    PR_DEBUG("Need NOT Send");
    PR_DEBUG("nothing to send");
    return UNI_OK;
  }
  const std::string text = print_compact(send.get());
  if (text.empty()) {
    PR_ERR("cJson print fails");
    return UNI_COM_ERROR;
  }
  PR_DEBUG("Need Send %s", dps_for_log(a.filter, text.c_str()).c_str());
  *a.sent = true;
  // A network state of 0 skips sending and goes straight to the revert below.
  if (get_gw_nw_stat() == 0) {
    ret = SF_ERR_NET_INVALID;
    PR_ERR("Net Invalid  %d", ret);
  } else {
    std::string full;
    ret = __sf_add_devid_time_to_dpstr(dev->dev_if.id, text.c_str(), a.time_str, &full);
    ShareData* rec = ret == UNI_OK ? __sf_mk_rfc_msg_data(full) : nullptr;
    if (ret != UNI_OK) {
      PR_ERR("add time && devid fails %d", ret);
    } else if (rec == nullptr) {
      ret = UNI_MALLOC_FAILED;
      PR_ERR("md rfc fail %d", ret);
    } else {
      // LAN goes first, and post_lan disposes of one of the two references whatever happens.
      post_lan(rec, a.lan);
      // For a synchronous report the completion receives the SyncRec. For an asynchronous one it
      // receives the record, whose text the callback reads before releasing it.
      ret = mqc_obj_dp_report(rec, a.timeout_s, a.cb, a.sync != nullptr ? a.sync : rec);
      if (ret == UNI_OK) {
        // In the synchronous case the callback never sees rec, so this function drops its
        // reference. In the asynchronous case __sf_obj_dp_report_async_cb does that.
        if (a.sync != nullptr) ShareDataRelease(rec);
        return UNI_OK;
      }
      PR_ERR("mqtt async send fail %d", ret);
      ShareDataRelease(rec);
    }
  }
  PR_DEBUG("Update Local DP Status");
  // Object DPs fall back to LOCAL and get a sync run. Raw and statistics DPs are marked confirmed,
  // since the sync packs only object DPs.
  if (a.filter == DP_FILTER_OBJ) {
    __dev_obj_dp_set_pv_stat(dev.get(), send.get(), PV_STAT_LOCAL, false, false);
    sf_dp_sync_start();
  } else {
    __dev_obj_dp_set_pv_stat(dev.get(), send.get(), PV_STAT_CONFIRMED, false, false);
  }
  return ret;
}

// The waiting side and the completion of a synchronous report share this record;
// the last of the two frees it.
struct SyncRec {
  SemHandle sem = nullptr;
  // Two owners share the record: the waiting caller and sync_done_cb.
  std::atomic<int> refs{2};
  int result = 0;
};

void drop_sync(SyncRec* s) {
  // fetch_sub returns the previous count, so 1 means this call was the last owner.
  if (s->refs.fetch_sub(1) != 1) return;
  ReleaseSemaphore(s->sem);
  delete s;
}

void sync_done_cb(int result, void* user) {
  auto* s = static_cast<SyncRec*>(user);
  // The result is written before the post, so the waiter reads it after waking.
  s->result = result;
  PostSemaphore(s->sem);
  drop_sync(s);
}

int __sf_dp_report_sync(const char* dev_id, int filter, const char* dps, const char* time_str, uint32_t timeout_s,
                        int retrans) {
  auto* s = new SyncRec;
  // The semaphore starts at 0, so the wait below blocks until sync_done_cb posts.
  int ret = CreateAndInitSemaphore(&s->sem, 0, 10);
  if (ret != UNI_OK) {
    PR_ERR("create seme fails %d", ret);
    delete s;
    return ret;
  }
  bool sent = false;
  // A synchronous report always uses LAN and force_send 1, so object DPs are sent even when they
  // are unchanged.
  ret = __sf_dp_report_aysnc({dev_id, true, filter, dps, time_str, 1, timeout_s, sync_done_cb, s, &sent});
  // A report that sent nothing may still return UNI_OK; that value is passed back as is.
  if (ret != UNI_OK || !sent) {
    PR_ERR("sync to report dp fail. %d", ret);
    drop_sync(s);  // no completion comes
    drop_sync(s);
    return ret;
  }
  // Waits with no local timeout and retries any failed wait. The timeout_s given above is the only
  // limit.
  while (WaitSemaphore(s->sem) != UNI_OK) {
  }
  ret = s->result;
  drop_sync(s);
  PR_DEBUG("report finish %d", ret);
  // pv_stat is updated from the caller's whole dps text, not from the filtered set that was sent.
  const DevHandle dev = device_of(dev_id);
  if (!dev) return ret;
  if (ret == UNI_OK) {
    __sf_set_obj_dp_pv_stat_by_dc(dev.get(), dps, PV_STAT_CONFIRMED, true);
  } else if (filter == DP_FILTER_OBJ) {
    __sf_set_obj_dp_pv_stat_by_dc(dev.get(), dps, PV_STAT_LOCAL, false);
    sf_dp_sync_start();
  } else {
    // A failed raw or statistics report leaves its DPs LOCAL when retrans is 1, and UNKNOWN
    // otherwise.
    __sf_set_obj_dp_pv_stat_by_dc(dev.get(), dps, retrans == 1 ? PV_STAT_LOCAL : PV_STAT_UNKNOWN, false);
  }
  return ret;
}

// Reports the current values of the listed DPs (the answer to an unchanged command).
int __sf_response_query_obj_dp(DevCntl* dev, const uint8_t* ids, size_t count) {
  if (dev == nullptr || ids == nullptr || count == 0) {
    PR_ERR("Invalid Param");
    return UNI_INVALID_PARM;
  }
  const Json obj(cJSON_CreateObject());
  if (!obj) {
    PR_ERR("create json fails");
    return SF_ERR_JSON;
  }
  {
    MutexGuard lock(get_gw_cntl()->dev_mutex);
    for (size_t i = 0; i < count; ++i) {
      const DpCntl* dp = find_dp(dev, ids[i]);
      if (dp == nullptr) {
        PR_ERR("dp id Invalid %d", ids[i]);
        continue;
      }
      // Only readable object DPs with a known value are answered. Others, and ids the device
      // lacks, are skipped.
      if (dp->dp_desc.mode == DP_MODE_WR || dp->dp_desc.type != DP_TYPE_OBJ || dp->pv_stat == PV_STAT_UNKNOWN) {
        PR_DEBUG("dp id %d Skip", ids[i]);
        continue;
      }
      cJSON* item = current_item(dp);
      if (item != nullptr) cJSON_AddItemToObject(obj.get(), std::to_string(ids[i]).c_str(), item);
    }
  }
  const std::string text = print_compact(obj.get());
  if (text.empty()) {
    PR_ERR("json print fails");
    return UNI_MALLOC_FAILED;
  }
  std::string full;
  int ret = __sf_add_devid_time_to_dpstr(dev->dev_if.id, text.c_str(), nullptr, &full);
  if (ret != UNI_OK) {
    PR_ERR("__sf_add_devid_time_to_dpstr fails %d", ret);
    return ret;
  }
  ShareData* rec = __sf_mk_rfc_msg_data(full);
  if (rec == nullptr) {
    PR_ERR("__sf_mk_rfc_msg_data fails %d", UNI_MALLOC_FAILED);
    return UNI_MALLOC_FAILED;
  }
  // The answer goes to LAN when it has a client, and to MQTT as a query response.
  post_lan(rec, true);
  ret = mqc_obj_dp_query(rec);
  if (ret != UNI_OK) PR_ERR("mqc_obj_dp_query error:%d", ret);
  // Releases the MQTT reference.
  ShareDataRelease(rec);
  return ret;
}

// The device a command names ("devId", else "cid"); null for the device itself.
const char* command_target(const cJSON* root) {
  // "devId" takes precedence over "cid". An id equal to the gateway's own id is treated as absent.
  const cJSON* id = cJSON_GetObjectItem(root, "devId");
  if (id == nullptr) id = cJSON_GetObjectItem(root, "cid");
  if (!cJSON_IsString(id) || is_gateway_id(id->valuestring)) return nullptr;
  return id->valuestring;
}

// Valid types are 0 to 3; a missing or out-of-range "ctype" becomes 0.
uint8_t transfer_type(const cJSON* root) {
  const cJSON* ctype = cJSON_GetObjectItem(root, "ctype");
  if (!cJSON_IsNumber(ctype)) return 0;
  if (ctype->valueint < 0 || ctype->valueint > 3) {
    PR_ERR("dp transfer type error type is :%d", ctype->valueint);
    return 0;
  }
  return static_cast<uint8_t>(ctype->valueint);
}

// Drops the members whose name is no DP of the device; the number of object DPs left.
size_t drop_unknown_dps(DevCntl* dev, cJSON* dps) {
  size_t objects = 0;
  MutexGuard lock(get_gw_cntl()->dev_mutex);
  for (cJSON* m = dps->child; m != nullptr;) {
    // next is saved first because the current member may be detached and deleted below.
    cJSON* next = m->next;
    uint8_t id = 0;
    const DpCntl* dp = parse_dpid_text(m->string, &id) ? find_dp(dev, id) : nullptr;
    if (dp == nullptr) {
      PR_ERR("DP ID %s Invalid", m->string);
      cJSON_Delete(cJSON_DetachItemViaPointer(dps, m));
    } else if (dp->dp_desc.type == DP_TYPE_OBJ) {
      ++objects;
    }
    m = next;
  }
  return objects;
}

void call_raw_cb(const DpRawCommand& base, uint8_t dpid, const char* b64) {
  const size_t n = strlen(b64);
  // Room for 3 bytes per 4 characters plus slack: 8 characters give 9 bytes.
  std::vector<uint8_t> bytes(n / 4 * 3 + 3);
  const int len = uni_base64_decode(b64, bytes.data(), static_cast<int>(bytes.size()));
  if (len < 0) {
    PR_ERR("raw dp %d Base64 invalid", dpid);
    return;
  }
  // With no raw callback registered, the decoded bytes are dropped.
  const auto cb = get_gw_cntl()->cbs.raw_dp_cmd_cb;
  if (cb == nullptr) return;
  DpRawCommand cmd = base;
  cmd.dpid = dpid;
  cmd.len = static_cast<uint32_t>(len);
  // data points into the local vector and is valid only for the duration of the callback.
  cmd.data = bytes.data();
  cb(&cmd);
}

void __sf_gw_dev_cmd_cb(MsgData* msg) {
  SfCmd cmd{};
  // The posted message carries a copy of SfCmd. Its buffer is freed at once, and root takes over
  // the JSON tree.
  memcpy(&cmd, msg->data, sizeof cmd);
  Free(msg->data);
  const Json root(cmd.data);
  PR_DEBUG("Rev Cmd %d", cmd.source);
  const char* cid = command_target(root.get());
  const DevHandle dev = device_of(cid);
  if (!dev) {
    PR_ERR("can't find device");
    PR_ERR("__smt_frm_cmd_prep error:%d", 255);
    return;
  }
  const uint8_t dtt = transfer_type(root.get());
  cJSON* dps = cJSON_GetObjectItem(root.get(), "dps");
  if (!cJSON_IsObject(dps)) {
    PR_ERR("dps invalid");
    return;
  }
  // After this, every remaining member names a DP of the device, so the find_dp calls below never
  // return null.
  const size_t objects = drop_unknown_dps(dev.get(), dps);
  if (dps->child == nullptr) return;

  std::vector<DpObject> objs;
  objs.reserve(objects);
  std::vector<uint8_t> unchanged;
  const DpRawCommand raw_base{cmd.source, dtt, cid, 0, 0, nullptr};
  const uint32_t now = uni_time_get_posix();
  for (const cJSON* m = dps->child; m != nullptr; m = m->next) {
    uint8_t id = 0;
    // This cannot fail, because drop_unknown_dps kept only names that parse.
    parse_dpid_text(m->string, &id);
    const char* raw = nullptr;
    {
      // The lock is held per member and released before the raw callback runs.
      MutexGuard lock(get_gw_cntl()->dev_mutex);
      const DpCntl* dp = find_dp(dev.get(), id);
      if (dp->dp_desc.type == DP_TYPE_RAW) {
        if (cJSON_IsString(m)) {
          raw = m->valuestring;
        } else {
          PR_ERR("raw dp %d not a string: dropped", id);
        }
      } else if (dp->dp_desc.type == DP_TYPE_OBJ) {
        // Each object takes the POSIX time at which the command was handled as its time stamp.
        DpObject o{id, dp->dp_desc.prop_tp, {}, now};
        const char* why = typed_value(dp, m, &o.value);
        if (why != nullptr) {
          PR_ERR("%s %d: dropped", why, id);
          continue;
        }
        objs.push_back(o);
        // Counts as unchanged only when a value is known and equals the command's value.
        if (dp->pv_stat != PV_STAT_UNKNOWN && equals_current(dp, o.value)) unchanged.push_back(id);
      }
    }
    if (raw != nullptr) call_raw_cb(raw_base, id, raw);
  }
  // Commands that carry only raw DPs end here.
  if (objs.empty()) return;
  const bool all_unchanged = unchanged.size() == objs.size();
  auto answer_unchanged = [&] {
    const int ret = __sf_response_query_obj_dp(dev.get(), unchanged.data(), unchanged.size());
    if (ret != UNI_OK) PR_ERR("sf_obj_dp_qry_dpid error:%d  %d %d", ret, dtt, static_cast<int>(unchanged.size()));
  };
  // When every object value is unchanged, the current values are answered: for ctype up to 2
  // before the command callback, for ctype 3 after it. Two equal objects with ctype 3 run
  // dp_cmd_cb first, then the query answer.
  if (all_unchanged && dtt <= 2) answer_unchanged();
  const auto cb = get_gw_cntl()->cbs.dp_cmd_cb;
  if (cb != nullptr) {
    // String values in objs point into root and are valid only during the callback.
    const DpCommand out{cmd.source, dtt, cid, static_cast<uint32_t>(objs.size()), objs.data()};
    cb(&out);
  }
  if (all_unchanged && dtt == 3) answer_unchanged();
}

void __tmm_dp_sync_cb(TimerMsg*) {
  const int nw = get_gw_nw_stat();
  // Network states below 2 skip this run and reschedule it.
  if (nw < 2) {
    PR_NOTICE("NetWork Unavailable. schedule again, %d", nw);
    restart_sync();
    return;
  }
  // Ids are copied under the lock, because each report below takes dev_mutex itself.
  std::vector<std::string> ids;
  {
    GwCntl* gw = get_gw_cntl();
    MutexGuard lock(gw->dev_mutex);
    for (const DevCntl* d = gw->dev_list; d != nullptr; d = d->next) {
      if (d->deleted == 0) ids.emplace_back(d->dev_if.id);
    }
  }
  for (const std::string& id : ids) {
    const DevHandle dev = get_dev_cntl(id.c_str());
    if (!dev) continue;
    PR_DEBUG("Start To Sync Dev:%s", id.c_str());
    bool all = true;
    // reset_flow clears the send counts, so flow control never blocks the resend.
    char* pack = __sf_pack_local_obj_data(dev.get(), SF_DP_SYNC_PACK_MAX, false, &all, true);
    // A truncated pack schedules another run for the rest, and what was packed is still sent now.
    if (!all) {
      PR_DEBUG("DP Msg Too Long, schedule again");
      restart_sync();
    }
    if (pack == nullptr) continue;
    bool sent = false;
    const int ret = __sf_dp_report_aysnc(
        {id.c_str(), false, DP_FILTER_OBJ, pack, nullptr, 0, kSyncAckSecs, __sf_obj_dp_report_async_cb, nullptr, &sent});
    Free(pack);
    // MQC_OFFLINE is not rescheduled here.
    if (ret != UNI_OK && ret != MQC_OFFLINE) {
      PR_ERR("__sf_dp_report_aysnc fail %d, schedule again", ret);
      restart_sync();
    } else {
      PR_DEBUG("sync result:%d", ret);
    }
  }
  PR_DEBUG("Sync Finish");
}

// The DP object text of typed values and, when time_out is given and some value
// has a time stamp, the object of their time stamps.
int __dp_data_composition(const char* dev_id, const DpObject* dps, uint32_t cnt, std::string* out,
                          std::string* time_out) {
  if (cnt == 0 || dps == nullptr || out == nullptr) {
    PR_ERR("input is invalid");
    return UNI_INVALID_PARM;
  }
  const Json obj(cJSON_CreateObject());
  const Json times(cJSON_CreateObject());
  if (!obj || !times) {
    PR_ERR("malloc fail %d", UNI_MALLOC_FAILED);
    return UNI_MALLOC_FAILED;
  }
  {
    GwCntl* gw = get_gw_cntl();
    MutexGuard lock(gw->dev_mutex);
    // A null or gateway id maps to the gateway's own entry. The unlocked lookup runs with
    // dev_mutex already held.
    DevCntl* dev = __get_dev_cntl_unlock(is_gateway_id(dev_id) ? gw->gw_if.id : dev_id);
    for (uint32_t i = 0; i < cnt; ++i) {
      const DpObject& o = dps[i];
      const DpCntl* dp = dev != nullptr ? find_dp(dev, o.dpid) : nullptr;
      if (dp == nullptr) {
        PR_ERR("devid:%s dparr[%u]:%d not find", dev_id != nullptr ? dev_id : "-", i, o.dpid);
        // Any bad entry aborts the whole composition, and nothing is returned.
        return SF_ERR_DP_NOT_FOUND;
      }
      if (o.type != dp->dp_desc.prop_tp) {
        PR_ERR("dparr[%u] type not match.%d %d", i, o.type, dp->dp_desc.prop_tp);
        return SF_ERR_DP_TYPE;
      }
      cJSON* item = nullptr;
      switch (o.type) {
        // Only 1 becomes true; any other value becomes false.
        case PROP_BOOL: item = cJSON_CreateBool(o.value.dp_bool == 1); break;
        case PROP_VALUE: item = cJSON_CreateNumber(o.value.dp_value); break;
        case PROP_BITMAP: item = cJSON_CreateNumber(o.value.dp_bitmap); break;
        case PROP_STR:
          if (o.value.dp_str == nullptr) {
            PR_ERR("dparr[%u] string is null", i);
            return UNI_INVALID_PARM;
          }
          item = cJSON_CreateString(o.value.dp_str);
          break;
        case PROP_ENUM:
          // The index must be below the DP's name count, and the name at that index is what gets
          // sent.
          if (o.value.dp_enum >= static_cast<uint32_t>(dp->prop.prop_enum.cnt)) {
            PR_ERR("dparr[%u] enum value not match.%u %d", i, o.value.dp_enum, dp->prop.prop_enum.cnt);
            return SF_ERR_ENUM_INDEX;
          }
          item = cJSON_CreateString(dp->prop.prop_enum.names[o.value.dp_enum]);
          break;
        default:
          PR_ERR("dparr[%u] type invalid %d", i, o.type);
          return UNI_COM_ERROR;
      }
      const std::string name = std::to_string(o.dpid);
      cJSON_AddItemToObject(obj.get(), name.c_str(), item);
      // A time stamp of 0 means no stamp is sent for that DP.
      if (time_out != nullptr && o.time_stamp != 0) {
        cJSON_AddItemToObject(times.get(), name.c_str(), cJSON_CreateNumber(o.time_stamp));
      }
    }
  }
  *out = print_compact(obj.get());
  if (out->empty()) {
    PR_ERR("malloc fail %d", UNI_MALLOC_FAILED);
    return UNI_MALLOC_FAILED;
  }
  PR_DEBUG("dp compo:%s", out->c_str());
  if (time_out != nullptr) {
    *time_out = times->child != nullptr ? print_compact(times.get()) : std::string();
    PR_DEBUG("dp time:%s", time_out->c_str());
  }
  return UNI_OK;
}

std::string raw_dps_text(uint8_t dpid, const uint8_t* data, uint32_t len) {
  // Base64 needs 4 characters per 3 bytes, rounded up, plus a NUL: 5 bytes give 8 characters and 1
  // extra. The resize trims at the NUL.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  uni_base64_encode(data, b64.data(), static_cast<int>(len));
  b64.resize(strlen(b64.c_str()));
  // Builds {"<dpid>":"<base64>"}; dpid 7 gives {"7":"..."}.
  return "{\"" + std::to_string(dpid) + "\":\"" + b64 + "\"}";
}

}  // namespace

int smart_frame_init() {
  SfCntl& c = sf();
  std::lock_guard lock(c.init_mutex);
  // Repeat calls after a successful init return UNI_OK and change nothing.
  if (c.inited) {
    PR_DEBUG("smart frame has been inited");
    return UNI_OK;
  }
  int ret = system_timer_init();
  if (ret != UNI_OK) {
    PR_ERR("system_timer_init fails %d", ret);
    return ret;
  }
  ret = cmmod_init();
  if (ret != UNI_OK) {
    PR_ERR("cmmod_init fails %d", ret);
    return ret;
  }
  uint16_t id = kNoMsg;
  ret = cmmod_get_free_msgid(&id);
  if (ret != UNI_OK) {
    PR_ERR("cmmod_get_free_msgid fails %d %d", ret, id);
    return ret;
  }
  ret = cmmod_reg_msgcb(id, __sf_gw_dev_cmd_cb);
  if (ret != UNI_OK) {
    PR_ERR("cmmod_reg_msgcb fails %d %d", ret, id);
    return ret;
  }
  ret = cmmod_cr_tm_msg_hand(__tmm_dp_sync_cb, nullptr, &c.tm_sync);
  if (ret != UNI_OK) {
    PR_ERR("cmmod_cr_tm_msg_hand fails %d %d", ret, id);
    // A timer failure unregisters the message callback; failures at earlier steps return with no
    // undo.
    cmmod_unreg_msgcb(id);
    return ret;
  }
  // cmd_msg is set last, so send_gw_dev_cmd cannot post before both the callback and the timer
  // exist.
  c.cmd_msg = id;
  c.inited = true;
  return UNI_OK;
}

int send_gw_dev_cmd(uint8_t source, cJSON* data) {
  if (data == nullptr) return UNI_INVALID_PARM;
  const uint16_t id = sf().cmd_msg;
  if (id == kNoMsg) {
    PR_ERR("smart frame not inited");
    return UNI_COM_ERROR;
  }
  // Only the SfCmd, holding the tree pointer, is posted. The worker deletes the tree.
  const SfCmd cmd{source, data};
  return cmmod_post_msg_copy(id, &cmd, sizeof cmd);
}

uint32_t sf_get_serial_no() {
  SfCntl& c = sf();
  std::lock_guard lock(c.serial_mutex);
  if (!c.serial_seeded) {
    // The first serial is random in 0 to 65535, and each call after that adds 1.
    c.serial = uni_system_get_random_u32() & 0xFFFF;
    c.serial_seeded = true;
    PR_DEBUG("first serial number: %u", c.serial);
  }
  return c.serial++;
}

int sf_respone_obj_dp_query(const cJSON* cids, const cJSON* dpids) {
  if (!cJSON_IsArray(dpids)) {
    PR_ERR("pDpIdArr is NULL");
    return UNI_INVALID_PARM;
  }
  if (cids != nullptr && !cJSON_IsArray(cids)) {
    PR_ERR("cid is not an array");
    return UNI_INVALID_PARM;
  }
  std::vector<uint8_t> ids;
  // Invalid items are skipped. Valid ids keep their order, and duplicates are kept.
  for (const cJSON* item = dpids->child; item != nullptr; item = item->next) {
    uint8_t id = 0;
    if (parse_dpid_item(item, &id)) {
      ids.push_back(id);
    } else {
      PR_ERR("query dp id invalid");
    }
  }
  PR_DEBUG("dpid cnt< %d >:", static_cast<int>(ids.size()));
  for (const uint8_t id : ids) PR_DEBUG("%d", id);
  const auto cb = get_gw_cntl()->cbs.dp_query_cb;
  DpQuery q{nullptr, static_cast<uint32_t>(ids.size()), ids.data()};
  // Given cids, the callback runs once per string entry and the gateway is not queried. An empty
  // array yields no callback and still returns UNI_OK.
  if (cids != nullptr) {
    for (const cJSON* c = cids->child; c != nullptr; c = c->next) {
      if (!cJSON_IsString(c)) continue;
      q.cid = c->valuestring;
      PR_DEBUG("query cid:%s", q.cid);
      if (cb != nullptr) cb(&q);
    }
    return UNI_OK;
  }
  const DevHandle gw = get_gw_dev_cntl();
  if (!gw) {
    PR_ERR("get_gw_dev_cntl err");
    return UNI_COM_ERROR;
  }
  q.cid = gw->dev_if.id;
  PR_DEBUG("query cid:%s", q.cid);
  if (cb != nullptr) cb(&q);
  return UNI_OK;
}

void sf_dp_sync_start() {
  // Scheduled only while MQTT is alive; otherwise no sync run is queued.
  if (mqc_get_alive()) restart_sync();
}

// Takes effect at the next restart_sync; a timer already running keeps its period.
void sf_set_dp_sync_interval_ms(uint32_t ms) { sf().sync_ms.store(ms); }

int sf_obj_dp_report_async(const char* dev_id, const char* dps, int force_send) {
  bool sent = false;
  return __sf_dp_report_aysnc(
      {dev_id, true, DP_FILTER_OBJ, dps, nullptr, force_send, kAsyncAckSecs, __sf_obj_dp_report_async_cb, nullptr, &sent});
}

int sf_raw_dp_report_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len, uint32_t timeout_s,
                          int retrans) {
  return sf_raw_dp_report_sync_with_time(dev_id, dpid, data, len, timeout_s, retrans, nullptr);
}

int sf_raw_dp_report_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                                    uint32_t timeout_s, int retrans, const char* time_str) {
  // Null data with length 0 is allowed and reports an empty raw value.
  if (data == nullptr && len != 0) return UNI_INVALID_PARM;
  const std::string dps = raw_dps_text(dpid, data, len);
  PR_DEBUG("Send Raw: dp %u, %u bytes retrans:%d", dpid, len, retrans);  // never the value (dps_for_log)
  return __sf_dp_report_sync(dev_id, DP_FILTER_RAW, dps.c_str(), time_str, timeout_s, retrans);
}

int sf_stat_dp_report_sync(const char* dev_id, const char* dps, const char* time_str, uint32_t timeout_s,
                           int retrans) {
  PR_DEBUG("Send Stat:%s Time:%s retrans:%d", dps != nullptr ? dps : "-", time_str != nullptr ? time_str : "-",
           retrans);
  return __sf_dp_report_sync(dev_id, DP_FILTER_STAT, dps, time_str, timeout_s, retrans);
}

int dev_report_dp_json_async(const char* dev_id, const DpObject* dps, uint32_t cnt, int force_send) {
  std::string text;
  int ret = __dp_data_composition(dev_id, dps, cnt, &text, nullptr);
  if (ret != UNI_OK) {
    PR_ERR("dp composition fail.ret:%d", ret);
    return ret;
  }
  ret = sf_obj_dp_report_async(dev_id, text.c_str(), force_send);
  if (ret != UNI_OK) PR_ERR("dp report async fail.ret:%d", ret);
  return ret;
}

int dev_report_dp_raw_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len, uint32_t timeout_s,
                           int retrans) {
  return sf_raw_dp_report_sync(dev_id, dpid, data, len, timeout_s, retrans);
}

int dev_report_dp_raw_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                                     uint32_t timeout_s, int retrans, const char* time_str) {
  return sf_raw_dp_report_sync_with_time(dev_id, dpid, data, len, timeout_s, retrans, time_str);
}

int dev_report_dp_stat_sync(const char* dev_id, const DpObject* dps, uint32_t cnt, uint32_t timeout_s, int retrans) {
  std::string text;
  std::string time_text;
  int ret = __dp_data_composition(dev_id, dps, cnt, &text, &time_text);
  if (ret != UNI_OK) {
    PR_ERR("dp composition fail.ret:%d", ret);
    return ret;
  }
  // Time stamps are passed only when at least one DP carried one.
  return sf_stat_dp_report_sync(dev_id, text.c_str(), time_text.empty() ? nullptr : time_text.c_str(), timeout_s,
                                retrans);
}

char* __sf_pack_local_obj_data(DevCntl* dev, uint32_t max_len, bool add_id, bool* all_packed, bool reset_flow) {
  if (dev == nullptr) return nullptr;
  const Json obj(cJSON_CreateObject());
  if (!obj) {
    PR_ERR("cr json err");
    return nullptr;
  }
  bool all = true;
  {
    MutexGuard lock(get_gw_cntl()->dev_mutex);
    PR_DEBUG("Pack local dp values reset_flow_ctl:%d", reset_flow);
    size_t size = 0;
    for (int i = 0; i < dev->dp_num; ++i) {
      DpCntl* dp = &dev->dp()[i];
      // Unsent and in-flight DPs are always wanted; with add_id, confirmed ones are too.
      const bool wanted = dp->pv_stat == PV_STAT_LOCAL || dp->pv_stat == PV_STAT_REPORTING ||
                          (add_id && dp->pv_stat == PV_STAT_CONFIRMED);
      // Statistics DPs, write-only DPs and non-object DPs are never packed.
      if (dp->dp_desc.type != DP_TYPE_OBJ || dp->dp_desc.mode == DP_MODE_WR || dp->dp_desc.stat != DP_STAT_NONE ||
          !wanted) {
        PR_TRACE("Skip DP ID %d", dp->dp_desc.dpid);
        continue;
      }
      cJSON* item = current_item(dp);
      if (item == nullptr) continue;
      cJSON_AddItemToObject(obj.get(), std::to_string(dp->dp_desc.dpid).c_str(), item);
      if (reset_flow) dp->send_cnt = 0;
      size += kPackDpCost + current_text_len(dp);
      // The DP that reaches max_len is still included. With max_len 100 and ten values of no text
      // (10 each), the tenth DP stops the loop. On a 12-DP device all is then false.
      if (size >= max_len) {
        PR_DEBUG("reach MaxLen %u %d", max_len, static_cast<int>(size));
        all = i == dev->dp_num - 1;
        break;
      }
    }
  }
  if (all_packed != nullptr) *all_packed = all;
  if (obj->child == nullptr) {
    PR_DEBUG("Nothing To Pack");
    return nullptr;
  }
  std::string text = print_compact(obj.get());
  if (text.empty()) {
    PR_ERR("Json Print fail");
    return nullptr;
  }
  if (add_id) {
    std::string full;
    if (__sf_add_devid_time_to_dpstr(dev->dev_if.id, text.c_str(), nullptr, &full) != UNI_OK) return nullptr;
    text = std::move(full);
    PR_DEBUG("final pack:%s", text.c_str());
  }
  // The caller owns the copy and frees it with Free, as the sync timer does.
  char* out = static_cast<char*>(Malloc(static_cast<int>(text.size() + 1)));
  if (out != nullptr) memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
