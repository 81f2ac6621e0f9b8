// Device core start-up and the work-state machine.
#include "zubo_iot_sdk/gw_active.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_dev_map.h"
#include "zubo_iot_sdk/gw_nw_cfg.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/gw_online_tasks.h"
#include "zubo_iot_sdk/gw_reset.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_endpoint.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/timer_task.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_middleware/httpc/http_inf.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace {

// These protocol and base versions are written into the descriptor record, and versions_differ
// compares the stored record against them and the firmware version.
constexpr char kPv[] = "2.2";
constexpr char kBv[] = "30.01";
constexpr char kLpv[] = "3.3";
constexpr char kCadv[] = "1.0.1";
constexpr char kCdv[] = "1.0.0";
// The pause before a failed step of the activation chain is tried again.
std::atomic<uint32_t> g_retry_ms{1000};
// Start without a stored identity.
constexpr int kErrNoIdentity = -936;

// Each row pairs a pointer to the GwCntl member that holds a message id with the handler
// registered for it, so registration and release walk the same table.
struct MsgRow {
  uint16_t GwCntl::*id;
  MsgCallback handler;
};

// Registered in this order.
const MsgRow kMsgTbl[] = {
    {&GwCntl::msg_lowpower, __gw_nw_lowpower_cb},       {&GwCntl::msg_smt_cfg, __gw_nw_smt_cfg_cb},
    {&GwCntl::msg_smt_cfg_stop, __gw_nw_smt_cfg_stop_cb}, {&GwCntl::msg_ap_cfg, __gw_nw_ap_cfg_cb},
    {&GwCntl::msg_ap_cfg_stop, __gw_nw_ap_cfg_stop_cb},   {&GwCntl::msg_wf_reset, __wf_reset_cb},
    {&GwCntl::msg_net_conn, __gw_net_conn_cb},          {&GwCntl::msg_actived, __gw_actived_cb},
    {&GwCntl::msg_unregister, __gw_unregister_cb},      {&GwCntl::msg_unactive, __gw_unactive_cb},
    {&GwCntl::msg_get_upgrd_if, __get_upgrd_if_cb},     {&GwCntl::msg_upload_log, __gw_upload_log_cb},
};

// Timers use the same scheme: the GwCntl member that receives the created TimerMsg, paired with
// its handler.
struct TmRow {
  TimerMsg* GwCntl::*tm;
  TimerMsgCallback handler;
};

// Created in this order.
const TmRow kTmTbl[] = {
    {&GwCntl::tmm_short, __tmm_short_cb},
    {&GwCntl::tmm_long, __tmm_long_cb},
    {&GwCntl::tm_conn_monitor, __gw_connect_monitor__cb},
    {&GwCntl::tm_url_cfg, __tmm_get_url_cfg_cb},
    {&GwCntl::tm_register, __tmm_gw_register_cb},
    {&GwCntl::tm_active, __tmm_gw_actv_cb},
    {&GwCntl::tm_if_sync, __tmm_gw_if_sync_cb},
    {&GwCntl::tm_fw_ug, __gw_fw_ug__cb},
    {&GwCntl::tm_rst_log, __gw_rst_log__cb},
    {&GwCntl::tm_ug_cfg, __gw_ug_cfg_cb},
    {&GwCntl::tm_dev_delete, __tmm_dev_delete},
};

// Counters of the chain: network misses, bootstrap and activation failures,
// connect-monitor firings.
struct ChainCounters {
  uint8_t nw_miss;
  uint8_t url_fails;
  uint8_t active_fails;
  uint8_t monitor;
};
// gw_cntl_init resets these counters; each one returns to 0 after a good outcome or when it hits
// its limit.
ChainCounters g_cnt{};

void copy_text(char* dst, size_t size, const char* src) {
  memset(dst, 0, size);
  // dst is zeroed first and at most size - 1 characters are copied, so it always ends in a NUL;
  // e.g. size 4 and "abcdef" give "abc". A null src leaves it empty.
  if (src != nullptr) memcpy(dst, src, strnlen(src, size - 1));
}

template <size_t N>
void set_text(char (&dst)[N], const char* src) {
  copy_text(dst, N, src);
}

void status_cb(int status) {
  // This file sends status 2 after a reset to factory, 1 once activation is stored, and 3 when the
  // activated message is handled.
  const auto cb = get_gw_cntl()->cbs.status_cb;
  if (cb != nullptr) cb(status);
}

// Every timer here is one-shot; work that repeats starts its timer again.
int start_tm(TimerMsg* tm, uint32_t ms) { return cmmod_start_tm_msg(tm, ms, TIMER_ONCE); }

// Which of the stored records fail the running firmware: true sends the start to
// a reset to factory.
bool versions_differ(const GwIf& di, const char* sw_ver) {
  return strcmp(di.pv, kPv) != 0 || strcmp(di.bv, kBv) != 0 || strcmp(di.swv, sw_ver) != 0 ||
         strcmp(di.lpv, kLpv) != 0;
}

void set_versions(GwIf* di, const char* sw_ver) {
  set_text(di->pv, kPv);
  set_text(di->bv, kBv);
  set_text(di->swv, sw_ver);
  set_text(di->lpv, kLpv);
}

void set_dev_versions(GwIf* di, const char* dev_sw_ver, bool activated) {
  // A null device version counts as empty. The three fields are rewritten together when any one
  // differs, and sync is raised only on an activated device, so __gw_actived_cb then starts the
  // sync timer.
  const char* dev = dev_sw_ver != nullptr ? dev_sw_ver : "";
  if (strcmp(di->dev_swv, dev) != 0 || strcmp(di->cadv, kCadv) != 0 || strcmp(di->cdv, kCdv) != 0) {
    set_text(di->dev_swv, dev);
    set_text(di->cadv, kCadv);
    set_text(di->cdv, kCdv);
    if (activated) di->sync = 1;
  }
}

void release_tables() {
  GwCntl* gw = get_gw_cntl();
  for (const MsgRow& row : kMsgTbl) {
    // This works on partly built tables: it releases only registered ids and created timers, and
    // every member ends unregistered or null, so the call can repeat.
    if (gw->*row.id != GW_MSG_UNREGISTERED) cmmod_unreg_msgcb(gw->*row.id);
    gw->*row.id = GW_MSG_UNREGISTERED;
  }
  for (const TmRow& row : kTmTbl) {
    if (gw->*row.tm != nullptr) cmmod_release_tm_msg(gw->*row.tm);
    gw->*row.tm = nullptr;
  }
}

int __gw_success_proc() {
  GwCntl* gw = get_gw_cntl();
  int ret = UNI_OK;
  // Registration stops at the first failure, and release_tables below undoes the ids already
  // stored.
  for (const MsgRow& row : kMsgTbl) {
    uint16_t id = 0;
    ret = cmmod_get_free_msgid(&id);
    if (ret != UNI_OK) break;
    ret = cmmod_reg_msgcb(id, row.handler);
    if (ret != UNI_OK) break;
    gw->*row.id = id;
  }
  for (size_t i = 0; ret == UNI_OK && i < std::size(kTmTbl); ++i) {
    ret = cmmod_cr_tm_msg_hand(kTmTbl[i].handler, nullptr, &(gw->*kTmTbl[i].tm));
  }
  // An existing log sequence is kept.
  if (ret == UNI_OK && gw->log_seq == nullptr) ret = create_log_seq("def", log_serv_handle_err_log_seq_cb, &gw->log_seq);
  if (ret == UNI_OK) ret = iot_httpc_log_seq_init();
  if (ret != UNI_OK) {
    PR_ERR("success proc fails %d", ret);
    release_tables();
    return ret;
  }

  GwWsm& wsm = gw->gw_wsm;
  uint16_t post = GW_MSG_UNREGISTERED;
  // The first message follows the stored mode: nc_tp 0 means low power, 1 smart config and 2 AP
  // config. For any other nc_tp, md 1 or 2 enters that config mode, stores md as nc_tp and moves
  // an activated device back to registered; md 0 connects to the network; any other md posts
  // nothing.
  switch (wsm.nc_tp) {
    case 0: post = gw->msg_lowpower; break;
    case 1: post = gw->msg_smt_cfg; break;
    case 2: post = gw->msg_ap_cfg; break;
    default:
      if (wsm.md == 1 || wsm.md == 2) {
        post = wsm.md == 1 ? gw->msg_smt_cfg : gw->msg_ap_cfg;
        set_gw_nc_tp(wsm.md);
        if (get_gw_wsm_stat() == GW_ACTIVATED) set_gw_wsm_stat(GW_REGISTERED);
      } else if (wsm.md == 0) {
        post = gw->msg_net_conn;
      }
      break;
  }
  if (post != GW_MSG_UNREGISTERED) ret = gw_post_msg(post);
  // For cfg_type 1 or 2 in a config mode, a 10 s timer records the mode for the next power-up and
  // a 180 s timer ends the config mode.
  if (ret == UNI_OK && (gw->cfg_type == 1 || gw->cfg_type == 2) &&
      (wsm.md != 0 || wsm.nc_tp == 1 || wsm.nc_tp == 2)) {
    ret = start_tm(gw->tmm_short, 10000);
    if (ret == UNI_OK) ret = start_tm(gw->tmm_long, 180000);
  }
  // A failed post or timer start also releases every registered message and timer.
  if (ret != UNI_OK) {
    PR_ERR("success proc post fails %d", ret);
    release_tables();
  }
  return ret;
}

// Rebuilds the stored records for the running firmware; the device starts unprovisioned.
int reset_to_factory(const GwInitRecord* init, const char* pk, const char* sw_ver, const char* dev_sw_ver,
                     uint8_t dtp, const GwAttr* attrs, uint8_t attr_num) {
  PR_NOTICE("enter reset factory");
  GwCntl* gw = get_gw_cntl();
  GwIf& di = gw->gw_if;
  // The descriptor is rebuilt from zero. Below abi 2 it takes dtp and the device version; from abi
  // 2 on it takes the attributes, and the device version stays empty.
  memset(&di, 0, sizeof di);
  set_versions(&di, sw_ver);
  set_dev_versions(&di, init->abi < 2 ? dev_sw_ver : nullptr, false);
  set_text(di.pk, pk);
  di.abi = init->abi;
  if (init->abi < 2) {
    di.dtp = dtp;
  } else {
    di.attr_num = attr_num;
    for (uint8_t i = 0; i < attr_num; ++i) di.attrs[i] = attrs[i];
  }
  int ret = wd_gw_desc_if_write(&di);
  // A failed descriptor write is only logged, and the reset goes on.
  if (ret != UNI_OK) PR_ERR("wd_gw_desc_if_write error");

  GwWsm wsm{};
  // cfg_type 0 or 3 starts in a config mode chosen by start_mode: 0 and 2 give AP config (nc_tp
  // 2), 1 and 3 give smart config (nc_tp 1). In every other case nc_tp stays 0.
  if ((gw->cfg_type == 0 || gw->cfg_type == 3) && gw->start_mode <= 3) {
    wsm.nc_tp = (gw->start_mode == 0 || gw->start_mode == 2) ? 2 : 1;
  }
  ret = wd_gw_wsm_write(&wsm);
  if (ret != UNI_OK) {
    PR_ERR("wd_gw_wsm_write error:%d", ret);
    return ret;
  }
  gw->gw_wsm = wsm;
  GwAi scratch{};
  // An unreadable activation record is replaced by a zeroed one in storage, and the copy in memory
  // is cleared either way.
  if (wd_gw_actv_if_read(&scratch) != UNI_OK) {
    memset(&gw->gw_ai, 0, sizeof gw->gw_ai);
    wd_gw_actv_if_write(&gw->gw_ai);
  }
  memset(&gw->gw_ai, 0, sizeof gw->gw_ai);
  // All device records are deleted along with the rest of the state.
  wd_dev_if_delete_all();
  status_cb(2);
  return UNI_OK;
}

// Start-up checks of the stored records; false sends the start to a reset to factory.
bool records_fit(const GwInitRecord* init, const char* pk, const char* sw_ver, const char* dev_sw_ver, uint8_t dtp,
                 const GwAttr* attrs, uint8_t attr_num, int* err) {
  GwCntl* gw = get_gw_cntl();
  GwWsm& wsm = gw->gw_wsm;
  if (wd_gw_wsm_read(&wsm) != UNI_OK) return false;
  PR_DEBUG("gw_wsm stat:%d nc_tp:%d md:%d", wsm.stat, wsm.nc_tp, wsm.md);
  // These checks cover only cfg_type 0, 1 and 3; with cfg_type 2 a pending md survives, so
  // __gw_success_proc can enter the mode it asks for.
  if (gw->cfg_type == 0 || gw->cfg_type == 1 || gw->cfg_type == 3) {
    // Any nc_tp above 2 needs a stored SSID or token.
    if (wsm.nc_tp > 2 && wsm.ssid[0] == '\0' && wsm.token[0] == '\0') {
      PR_ERR("token invalid,go to reset fac");
      return false;
    }
    // cfg_type 0 and 3 must not start in low power, and any pending md also sends the start to a
    // reset.
    if (((gw->cfg_type == 0 || gw->cfg_type == 3) && wsm.nc_tp == 0) || wsm.md != 0) {
      PR_ERR("wifi config method do't fit");
      return false;
    }
  }
  GwIf& di = gw->gw_if;
  if (wd_gw_desc_if_read(&di) != UNI_OK) return false;
  // The product key is compared case-insensitively; abi and dtp must match exactly.
  if (di.abi != init->abi || strcasecmp(di.pk, pk) != 0 || di.dtp != dtp) {
    PR_ERR("abi/pid/tp invalid");
    return false;
  }
  if (init->abi != 0) {
    if (di.attr_num != attr_num) {
      PR_ERR("attr_num change,gw_if.attr_num:%d attr_num:%d", di.attr_num, attr_num);
      return false;
    }
    for (uint8_t i = 0; i < attr_num; ++i) {
      if (di.attrs[i].tp != attrs[i].tp) {
        PR_ERR("attribute type check fail. idx:%d tp:%d input:%d", i, di.attrs[i].tp, attrs[i].tp);
        return false;
      }
    }
  }
  GwAi& ai = gw->gw_ai;
  const int ai_ret = wd_gw_actv_if_read(&ai);
  // A missing activation record is written back as zeros and the start resets; any other read
  // error goes on with the zeroed record. Only a failed write sets *err, and gw_cntl_init then
  // returns that code instead of resetting.
  if (ai_ret != UNI_OK) {
    memset(&ai, 0, sizeof ai);
    const int ret = wd_gw_actv_if_write(&ai);
    if (ret != UNI_OK) {
      PR_ERR("wd_gw_actv_if_write err:%d", ret);
      *err = ret;
      return false;
    }
    if (ai_ret == UNI_KVS_KEY_NOT_FOUND) return false;
  }
  // An unactivated device just takes the current versions. An activated one must hold its keys,
  // both URLs and its time zone, and any changed version raises sync; all of this changes memory
  // only.
  const bool activated = wsm.stat >= GW_ACTIVATED;
  if (!activated) {
    set_versions(&di, sw_ver);
  } else {
    if (ai.key[0] == '\0' || ai.lckey[0] == '\0' || ai.h_url[0] == '\0' || ai.mq_url[0] == '\0' ||
        ai.time_z[0] == '\0') {
      PR_ERR("key/url invalid");
      return false;
    }
    if (versions_differ(di, sw_ver)) {
      set_versions(&di, sw_ver);
      di.sync = 1;
    }
    // With abi 2 each attribute's version is compared. Otherwise the single device must bind again
    // for the start to go on.
    if (init->abi == 2) {
      for (uint8_t i = 0; i < attr_num; ++i) {
        if (strcmp(di.attrs[i].ver, attrs[i].ver) != 0) {
          set_text(di.attrs[i].ver, attrs[i].ver);
          di.sync = 1;
        }
      }
    } else if (__gw_single_dev_bind() != UNI_OK) {
      return false;
    }
  }
  set_dev_versions(&di, dev_sw_ver, activated);
  return true;
}

void count_active_failure(int code) {
  GwCntl* gw = get_gw_cntl();
  // The limit is checked first, so every failure counts, even an already-bound one. A bound device
  // ends the chain without a retry, an illegal device id goes back to the register timer, and any
  // other failure retries activation.
  if (++g_cnt.active_fails >= GW_ACTIVE_MAX_FAILS) {
    g_cnt.active_fails = 0;
    set_gw_ext_stat(EXT_STAT_RETRY_OVER);
    return;
  }
  if (code == IOT_HTTPC_ERR_ALREADY_BIND) {
    set_gw_ext_stat(EXT_STAT_BOUND);
    return;
  }
  if (code == IOT_HTTPC_ERR_DEV_ID_ILLEGAL) {
    PR_NOTICE("actived failed,wifi module start to register");
    start_tm(gw->tm_register, g_retry_ms.load());
    return;
  }
  start_tm(gw->tm_active, g_retry_ms.load());
}

const char* text_of(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  // A missing or non-string member gives nullptr.
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool fits(const char* text, size_t max) { return text != nullptr && strlen(text) <= max; }

// Takes the activation result into the records; 0 or the failing step's code.
int take_activation(const cJSON* result) {
  GwCntl* gw = get_gw_cntl();
  const char* sec_key = text_of(result, "secKey");
  const char* local_key = text_of(result, "localKey");
  const char* dev_id = text_of(result, "devId");
  const char* schema_id = text_of(result, "schemaId");
  const char* schema = text_of(result, "schema");
  // The network connect has turned nc_tp 5 into 6 by now.
  const bool airkiss = gw_bound_by_airkiss();
  // The wx members are required only when the device was bound by airkiss; otherwise the empty
  // strings pass fits.
  const char* wx_app = airkiss ? text_of(result, "wxAppId") : "";
  const char* wx_dev = airkiss ? text_of(result, "wxDevId") : "";
  // Both keys must have exactly GW_KEY_LEN characters, the device id must be non-empty, and each
  // text must fit its record field.
  if (sec_key == nullptr || local_key == nullptr || dev_id == nullptr || schema_id == nullptr || schema == nullptr ||
      strlen(sec_key) != GW_KEY_LEN || strlen(local_key) != GW_KEY_LEN || dev_id[0] == '\0' ||
      !fits(dev_id, GW_ID_LEN) || !fits(schema_id, GW_SCHEMA_ID_LEN) || !fits(wx_app, GW_WX_LEN) ||
      !fits(wx_dev, GW_WX_LEN)) {
    PR_ERR("data format error: activation result lacks a member or one does not fit");
    return IOT_HTTPC_ERR_MEMBER;
  }
  // Built in copies: memory takes them only once stored.
  GwIf di = gw->gw_if;
  GwAi ai = gw->gw_ai;
  set_text(ai.wx_app_id, wx_app);
  set_text(ai.wx_uuid, wx_dev);
  int ret = UNI_OK;
  if (di.abi < 2) {
    set_text(di.s_id, schema_id);
    // The schema id also goes into the descriptor in memory before __gw_single_dev_bind runs.
    set_text(gw->gw_if.s_id, schema_id);
    ret = __gw_single_dev_bind();
    if (ret != UNI_OK) {
      PR_ERR("__gw_single_dev_bind error:%d", ret);
      return ret;
    }
  }
  set_text(di.id, dev_id);
  // Each record is stored before memory takes it, in this order: the descriptor, then (below abi
  // 2) the schema and the local bind, then the keys.
  ret = wd_gw_desc_if_write(&di);
  if (ret != UNI_OK) {
    PR_ERR("wd_gw_desc_if_write error:%d", ret);
    return ret;
  }
  gw->gw_if = di;
  if (di.abi < 2) {
    ret = wd_dev_schema_write(di.s_id, schema);
    if (ret != UNI_OK) {
      PR_ERR("wd_dev_schema_write error:%d", ret);
      return ret;
    }
    DevIf dev{};
    set_text(dev.id, di.id);
    set_text(dev.sw_ver, di.swv);
    set_text(dev.s_id, di.s_id);
    set_text(dev.pk, di.pk);
    dev.bind = 1;
    ret = __gw_lc_bind_device(&dev, schema);
    if (ret != UNI_OK) {
      PR_ERR("__gw_lc_bind_device error:%d", ret);
      return ret;
    }
  }
  set_text(ai.key, sec_key);
  set_text(ai.lckey, local_key);
  // The skill result goes to its callback before the activation record is stored.
  iot_http_active_parse_skill_cb(cJSON_GetObjectItemCaseSensitive(result, "skillResult"));
  ret = wd_gw_actv_if_write(&ai);
  if (ret != UNI_OK) {
    PR_ERR("wd_gw_actv_if_write error:%d", ret);
    return ret;
  }
  gw->gw_ai = ai;
  // Activation completes by storing GW_ACTIVATED in the work-state record.
  return set_gw_active(GW_ACTIVATED);
}

}  // namespace

int gw_post_msg(uint16_t id) { return cmmod_post_msg(id, nullptr, 0); }

int gw_cntl_init(const GwInitRecord* init, const char* product_key, const char* sw_ver, const char* dev_sw_ver,
                 uint8_t dtp, const GwAttr* attrs, uint8_t attr_num) {
  if (product_key == nullptr || sw_ver == nullptr || init == nullptr) {
    PR_ERR("Invalid Param. gw init fails");
    return UNI_INVALID_PARM;
  }
  // abi 0 and 1 accept only dtp 0 or 1.
  if (init->abi <= 1 && dtp >= 2) return UNI_INVALID_PARM;
  if (!uni_check_version_format(sw_ver)) {
    PR_ERR("sw_ver:%s", sw_ver);
    return UNI_INVALID_PARM;
  }
  if (dev_sw_ver != nullptr && !uni_check_version_format(dev_sw_ver)) {
    PR_ERR("dev_sw_ver:%s", dev_sw_ver);
    return UNI_INVALID_PARM;
  }
  GwCntl* gw = get_gw_cntl();
  // A second call returns UNI_OK without repeating any step; only the argument checks above run
  // again.
  if (gw->inited == 1) return UNI_OK;
  // The callbacks are set by the caller before the start reports through them.
  const IotCbs cbs = gw->cbs;
  *gw = GwCntl{};
  gw->cbs = cbs;
  g_cnt = {};
  // All ids start unregistered, so release_tables can tell which ones were registered.
  for (const MsgRow& row : kMsgTbl) gw->*row.id = GW_MSG_UNREGISTERED;
  gw->cfg_type = init->cfg_type;
  gw->ap_with_station = init->ap_with_station;
  gw->start_mode = init->start_mode;
  if (init->abi != 0) {
    if (attr_num > GW_ATTR_MAX || (attr_num > 0 && attrs == nullptr)) {
      PR_ERR("attr_num[%d] out of limit,limit is %d", attr_num, GW_ATTR_MAX);
      return UNI_INVALID_PARM;
    }
    for (uint8_t i = 0; i < attr_num; ++i) {
      if (!uni_check_version_format(attrs[i].ver)) {
        PR_ERR("invalid version format[%d]:%s", i, attrs[i].ver);
        return UNI_INVALID_PARM;
      }
    }
  } else {
    // With abi 0 the attributes are ignored.
    attr_num = 0;
  }

  int ret = CreateMutexAndInit(&gw->mutex);
  if (ret == UNI_OK) ret = CreateMutexAndInit(&gw->dev_mutex);
  if (ret != UNI_OK) PR_ERR("CreateMutexAndInit fail %d", ret);
  if (ret == UNI_OK) {
    gw->dev_map = hashmap_create(GW_DEV_MAP_BUCKETS, nullptr, nullptr);
    if (gw->dev_map == nullptr) {
      PR_ERR("malloc hashmap error");
      ret = UNI_MALLOC_FAILED;
    }
  }
  if (ret == UNI_OK) {
    ret = wd_gw_base_if_read(&gw->gw_bi);
    if (ret != UNI_OK) {
      PR_ERR("wd_gw_base_if_read fail %d", ret);
    } else if (gw->gw_bi.uuid[0] == '\0' || gw->gw_bi.auth_key[0] == '\0') {
      PR_ERR("uuid authkey invalid");
    }
    if (ret != UNI_OK || gw->gw_bi.uuid[0] == '\0' || gw->gw_bi.auth_key[0] == '\0') {
      set_gw_ext_stat(EXT_STAT_INVALID);
      ret = kErrNoIdentity;
    }
  }
  // A failure up to this point undoes the mutexes and the map and leaves inited at 0.
  if (ret != UNI_OK) {
    PR_ERR("ERR_EXIT is Jumped!!!!");
    if (gw->mutex != nullptr) ReleaseMutex(gw->mutex);
    if (gw->dev_mutex != nullptr) ReleaseMutex(gw->dev_mutex);
    if (gw->dev_map != nullptr) hashmap_free(gw->dev_map);
    gw->mutex = gw->dev_mutex = nullptr;
    gw->dev_map = nullptr;
    return ret;
  }
  zubo_tls_set_uuid_authkey(gw->gw_bi.uuid, gw->gw_bi.auth_key);
  gw->serial_no = uni_system_get_serial_no();
  const char* cc = gw->gw_bi.country_code;
  // An unknown country code falls back to CN.
  const bool known = strcmp(cc, "CN") == 0 || strcmp(cc, "US") == 0 || strcmp(cc, "JP") == 0 || strcmp(cc, "EU") == 0;
  wf_set_country_code(known ? cc : "CN");

  bool fit = true;
  // A production-test device skips the record checks and goes straight to the success path.
  if (gw->gw_bi.prod_test) {
    set_gw_ext_stat(EXT_STAT_PROD_TEST);
  } else {
    set_gw_ext_stat(EXT_STAT_NORMAL);
    int err = UNI_OK;
    fit = records_fit(init, product_key, sw_ver, dev_sw_ver, dtp, attrs, attr_num, &err);
    // err is set only when a zeroed activation record could not be written, and that code ends the
    // start.
    if (err != UNI_OK) {
      PR_ERR("ERR_EXIT is Jumped!!!!");
      return err;
    }
  }
  if (!fit) {
    ret = reset_to_factory(init, product_key, sw_ver, dev_sw_ver, dtp, attrs, attr_num);
    if (ret != UNI_OK) return ret;
  } else {
    PR_DEBUG("enter success_proc");
  }
  ret = __gw_success_proc();
  // inited is set only after the messages and timers are in place.
  if (ret == UNI_OK) gw->inited = 1;
  return ret;
}

int gw_unregister(const GwResetRecord* rst) {
  if (rst == nullptr) return UNI_INVALID_PARM;
  return cmmod_post_msg_copy(get_gw_cntl()->msg_unregister, rst, sizeof *rst);
}

int gw_unactive(const GwResetRecord* rst) {
  if (rst == nullptr) return UNI_INVALID_PARM;
  return cmmod_post_msg_copy(get_gw_cntl()->msg_unactive, rst, sizeof *rst);
}

int gw_get_upgrd_if(void* info, uint32_t len) { return cmmod_post_msg(get_gw_cntl()->msg_get_upgrd_if, info, len); }

int gw_upload_log(const char* uuid, uint32_t len) {
  if (uuid == nullptr) return UNI_INVALID_PARM;
  return cmmod_post_msg_copy(get_gw_cntl()->msg_upload_log, uuid, len);
}

int gw_wifi_reset(uint8_t type) {
  GwCntl* gw = get_gw_cntl();
  // Posting needs the message ids that init creates.
  if (gw->inited != 1) return UNI_COM_ERROR;
  return cmmod_post_msg_copy(gw->msg_wf_reset, &type, 1);
}

int gw_wifi_modify(const char* ssid, const char* passwd) {
  if (ssid == nullptr) return UNI_INVALID_PARM;
  GwCntl* gw = get_gw_cntl();
  // Only an activated device takes new network settings, and a null password becomes empty.
  if (get_gw_wsm_stat() != GW_ACTIVATED) return UNI_COM_ERROR;
  GwWsm wsm = gw->gw_wsm;
  set_text(wsm.ssid, ssid);
  set_text(wsm.passwd, passwd != nullptr ? passwd : "");
  // The stored record is written first; memory takes the SSID and password only when that write
  // succeeded.
  const int ret = wd_gw_wsm_write(&wsm);
  if (ret != UNI_OK) return ret;
  memcpy(gw->gw_wsm.ssid, wsm.ssid, sizeof wsm.ssid);
  memcpy(gw->gw_wsm.passwd, wsm.passwd, sizeof wsm.passwd);
  return gw_post_msg(gw->msg_net_conn);
}

int set_gw_active(uint8_t stat) {
  // Any other state does nothing and returns UNI_OK.
  if (stat != GW_ACTIVATED) return UNI_OK;
  GwCntl* gw = get_gw_cntl();
  GwWsm wsm = gw->gw_wsm;
  wsm.stat = GW_ACTIVATED;
  // For cfg_type 2, activation also clears a pending md.
  if (gw->cfg_type == 2) wsm.md = 0;
  const int ret = wd_gw_wsm_write(&wsm);
  if (ret != UNI_OK) {
    PR_ERR("wd_gw_wsm_write error:%d", ret);
    return ret;
  }
  gw->gw_wsm.md = wsm.md;
  set_gw_wsm_stat(GW_ACTIVATED);
  status_cb(1);
  return UNI_OK;
}

void gw_active_set_retry_ms_for_test(uint32_t ms) { g_retry_ms.store(ms); }

void __tmm_get_url_cfg_cb(TimerMsg*) {
  GwCntl* gw = get_gw_cntl();
  if (get_gw_nw_stat() == 0) {
    PR_DEBUG("net work unavailable cnt %d\n", g_cnt.nw_miss);
    // The limit is checked before the increment; e.g. with a limit of 3, the first four missed
    // firings retry and the fifth gives up.
    if (g_cnt.nw_miss > GW_NW_MISS_MAX) {
      g_cnt.nw_miss = 0;
      set_gw_ext_stat(EXT_STAT_RETRY_OVER);
      return;
    }
    ++g_cnt.nw_miss;
    start_tm(gw->tm_url_cfg, g_retry_ms.load());
    return;
  }
  g_cnt.nw_miss = 0;
  // Without a token the chain stops here, and no timer is started again.
  if (gw->gw_wsm.token[0] == '\0') return;
  PR_DEBUG("get url cfg cb called");
  // The network connect has turned nc_tp 5 into 6 by now.
  const int ret = gw_bound_by_airkiss() ? http_gw_set_default_url() : http_gw_get_cloud_url();
  if (ret != UNI_OK) {
    PR_ERR("get url cfg error:%d", ret);
    if (++g_cnt.url_fails >= GW_URL_CFG_MAX_FAILS) {
      g_cnt.url_fails = 0;
      set_gw_ext_stat(EXT_STAT_RETRY_OVER);
    } else {
      start_tm(gw->tm_url_cfg, g_retry_ms.load());
    }
    return;
  }
  g_cnt.url_fails = 0;
  // The next step follows the stored work state: register, activate, or report an already
  // activated device.
  switch (get_gw_wsm_stat()) {
    case GW_UNREGISTERED: start_tm(gw->tm_register, 0); break;
    case GW_REGISTERED: start_tm(gw->tm_active, 0); break;
    default: gw_post_msg(gw->msg_actived); break;
  }
}

void __tmm_gw_register_cb(TimerMsg*) {
  GwCntl* gw = get_gw_cntl();
  if (get_gw_nw_stat() == 0) {
    start_tm(gw->tm_register, g_retry_ms.load());
    return;
  }
  // Registration here only moves the state to registered once the network is up, then starts
  // activation at once.
  set_gw_wsm_stat(GW_REGISTERED);
  start_tm(gw->tm_active, 0);
}

void __tmm_gw_actv_cb(TimerMsg*) {
  GwCntl* gw = get_gw_cntl();
  if (get_gw_nw_stat() == 0) {
    start_tm(gw->tm_active, g_retry_ms.load());
    return;
  }
  cJSON* result = nullptr;
  int ret = http_gw_active_v41(&result);
  // The result is owned here and deleted at every exit.
  const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> owned(result, cJSON_Delete);
  if (ret == UNI_OK) {
    ret = take_activation(result);
    if (ret == UNI_OK) {
      g_cnt.active_fails = 0;
      gw_post_msg(gw->msg_actived);
      return;
    }
  }
  PR_ERR("gw_active error:%d", ret);
  if (ret == IOT_HTTPC_ERR_UNKNOWN) PR_ERR("http_gw_active service verify fail");
  count_active_failure(ret);
}

void __gw_actived_cb(MsgData*) {
  GwCntl* gw = get_gw_cntl();
  status_cb(3);
  int ret = timer_task_init(10);
  if (ret != UNI_OK) {
    PR_ERR("timer_task_init fails %d", ret);
    return;
  }
  // Time checking is on only when pv is 2.2 and lpv is 3.2 together.
  const int time_check = strcmp(gw->gw_if.pv, "2.2") == 0 && strcmp(gw->gw_if.lpv, "3.2") == 0 ? 1 : 0;
  ret = mqc_app_init(time_check);
  if (ret != UNI_OK) {
    PR_ERR("mqc_app_init error:%d %d", ret, time_check);
    return;
  }
  // sync, raised at start-up when versions changed, starts the sync timer after 1 s.
  if (gw->gw_if.sync == 1) start_tm(gw->tm_if_sync, 1000);
  ret = uni_set_time_zone(gw->gw_ai.time_z);
  if (ret != UNI_OK) PR_ERR("uni_set_time_zone error:%d zone:%s", ret, gw->gw_ai.time_z);
  gw_load_sum_time_zone_tbl(gw->gw_ai.s_time_z);
  const struct {
    TimerMsg* tm;
    uint32_t ms;
  } starts[] = {{gw->tm_rst_log, 10000}, {gw->tm_fw_ug, 15000}, {gw->tm_ug_cfg, 10000}};
  // Starting stops at the first timer that fails.
  for (const auto& s : starts) {
    if (start_tm(s.tm, s.ms) != UNI_OK) {
      PR_ERR("tm_msg start TIMEID[%d] err", s.tm != nullptr ? s.tm->timer : -1);
      return;
    }
  }
}

void __tmm_short_cb(TimerMsg*) {
  GwCntl* gw = get_gw_cntl();
  GwWsm wsm = gw->gw_wsm;
  GwWsm stored{};
  // The state comes from storage, which may be newer than memory. Only storage is written, so the
  // mode takes effect at the next power-up.
  if (wd_gw_wsm_read(&stored) == UNI_OK) wsm.stat = stored.stat;
  if (gw->cfg_type == 1) {
    PR_NOTICE("short timer timeout,set wifi mode as a lowpower mode after the device power on next");
    wsm.nc_tp = 0;
  } else {
    PR_NOTICE("short timer timeout,set wifi mode as a normal mode after the device power on next");
    // Outside cfg_type 1, a pending md gives nc_tp 3 for the next start, and no pending md gives
    // 0.
    wsm.nc_tp = wsm.md != 0 ? 3 : 0;
  }
  wsm.md = 0;
  const int ret = wd_gw_wsm_write(&wsm);
  if (ret != UNI_OK) PR_ERR("wd_gw_wsm_write error:%d", ret);
}

void __tmm_long_cb(TimerMsg*) {
  GwCntl* gw = get_gw_cntl();
  const uint8_t nc_tp = get_gw_nc_tp();
  // The config mode in progress is stopped first.
  if (nc_tp == 1) gw_post_msg(gw->msg_smt_cfg_stop);
  if (nc_tp == 2) gw_post_msg(gw->msg_ap_cfg_stop);
  if (gw->cfg_type == 1) {
    PR_NOTICE("long timer timeout,set wifi mode as a lowpower mode");
    gw_post_msg(gw->msg_lowpower);
    return;
  }
  PR_NOTICE("long timer timeout,set wifi mode as a normal mode");
  GwWsm stored{};
  const int ret = wd_gw_wsm_read(&stored);
  // A device that is not activated in storage falls back to low power.
  if (ret != UNI_OK || stored.stat < GW_ACTIVATED) {
    gw_post_msg(gw->msg_lowpower);
    return;
  }
  GwWsm wsm = gw->gw_wsm;
  // nc_tp 1 becomes 3 and 2 becomes 4.
  if (nc_tp == 1 || nc_tp == 2) wsm.nc_tp = static_cast<uint8_t>(nc_tp + 2);
  wsm.stat = stored.stat;
  wsm.md = 0;
  // Storage is written first; memory and the connect message follow only on success.
  const int wret = wd_gw_wsm_write(&wsm);
  if (wret != UNI_OK) {
    PR_ERR("wd_gw_wsm_write error:%d", wret);
    return;
  }
  gw->gw_wsm.md = 0;
  set_gw_nc_tp(wsm.nc_tp);
  set_gw_wsm_stat(wsm.stat);
  gw_post_msg(gw->msg_net_conn);
}

void __gw_connect_monitor__cb(TimerMsg*) {
  uint8_t stat = 0;
  if (get_wf_gw_nw_status(&stat) != UNI_OK) return;
  // A station without the cloud counts too while no LAN client uses the device.
  const bool down = stat == STAT_AP_STA_DISC || stat == STAT_STA_DISC ||
                    ((stat == STAT_AP_STA_CONN || stat == STAT_STA_CONN) && lan_get_valid_client_num() == 0);
  if (!down) {
    g_cnt.monitor = 0;
    return;
  }
  // The reconnect runs on the 61st down firing in a row, and any good firing starts the count
  // over.
  if (++g_cnt.monitor <= 60) return;
  g_cnt.monitor = 0;
  PR_NOTICE("gw is long time(60s) disconnected to router/failed to connect mqtt,now go to reconnect!!");
  const GwWsm& wsm = get_gw_cntl()->gw_wsm;
  // Without a stored SSID there is nothing to reconnect to.
  if (wsm.ssid[0] == '\0') {
    PR_NOTICE("do't config wifi network");
    return;
  }
  wf_station_disconnect();
  wf_station_connect(wsm.ssid, wsm.passwd);
}
