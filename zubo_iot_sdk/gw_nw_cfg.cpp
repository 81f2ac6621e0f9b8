// Provisioning hand-off: router credentials and the binding token into gw_wsm,
// then the network connect that starts the activation chain.
#include "zubo_iot_sdk/gw_nw_cfg.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/cmmod.h"
#include "zubo_iot_sdk/gw_active.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"

namespace {

// wf_station_connect's result when the router is not found. __gw_net_conn_cb logs it and goes on
// with the LAN setup instead of stopping.
constexpr int kStationNoRouter = -1006;
// Token of an AirKiss provisioning.
constexpr char kAirkissToken[] = "AK";

// Soft-AP name and password given through the IoT API.
std::mutex g_ap_lock;
// Set by gw_set_ap_info under g_ap_lock. When g_ap_ssid is set, __wf_ap_config uses it ahead of
// the name stored in gw_bi.
std::unique_ptr<std::string> g_ap_ssid;
std::unique_ptr<std::string> g_ap_passwd;

// Written by gw_user_token_bind on every binding: true on the AirKiss branch, false on the token
// branch.
std::atomic<bool> g_bound_by_airkiss{false};

// Zero-fills all of dst, then copies up to min(len, N - 1) bytes and stops at the first NUL in
// src, so dst always ends terminated. A null src leaves it empty. Example: N 33 with len 40 copies
// at most 32 bytes.
template <size_t N>
void set_text(char (&dst)[N], const char* src, size_t len = N - 1) {
  memset(dst, 0, N);
  if (src != nullptr) memcpy(dst, src, strnlen(src, len < N - 1 ? len : N - 1));
}

void stop_lowpower_timers() {
  GwCntl* gw = get_gw_cntl();
  // Only cfg_type 1 and 2 run tmm_short and tmm_long. A stop failure is logged, not returned.
  if (gw->cfg_type != 1 && gw->cfg_type != 2) return;
  PR_DEBUG("lowpower or special mode stop tmm_short and tmm_long timer");
  int ret = cmmod_stop_tm_msg(gw->tmm_short);
  if (ret != UNI_OK) PR_ERR("cmmod_stop_tm_msg tmm_short error:%d", ret);
  ret = cmmod_stop_tm_msg(gw->tmm_long);
  if (ret != UNI_OK) PR_ERR("cmmod_stop_tm_msg tmm_long error:%d", ret);
}

int post(uint16_t id) {
  const int ret = gw_post_msg(id);
  if (ret != UNI_OK) PR_ERR("cmmod_post_msg error:%d", ret);
  return ret;
}

// A token goes unencoded into the signed query: letters and digits only.
bool token_chars_ok(const char* token) {
  // Each byte is widened to unsigned char before isalnum. An empty token passes.
  for (const char* p = token; *p != '\0'; ++p) {
    if (isalnum(static_cast<unsigned char>(*p)) == 0) return false;
  }
  return true;
}

}  // namespace

void __gw_nw_lowpower_cb(MsgData*) {
  const int ret = wf_wk_mode_set(WWM_LOWPOWER);
  if (ret != UNI_OK) PR_ERR("wf_wk_mode_set err:%d", ret);
}

void __gw_nw_smt_cfg_cb(MsgData*) {
  const int ret = wf_nw_cfg_start(__nw_cfg_fin_cb);
  if (ret != UNI_OK) PR_ERR("wf_nw_cfg_start err:%d", ret);
}

void __gw_nw_smt_cfg_stop_cb(MsgData*) {
  wf_nw_cfg_stop();
  PR_DEBUG("stop smt cfg mthd:%d", get_gw_cntl()->cfg_type);
  stop_lowpower_timers();
}

void __gw_nw_ap_cfg_cb(MsgData*) {
  // Each step needs the one before: the AP mode, then the suffixed AP, then the LAN listener whose
  // result comes back through __gw_ap_nw_cfg_proc. The first failure ends the chain.
  int ret = wf_wk_mode_set(WWM_SOFTAP);
  if (ret != UNI_OK) {
    PR_ERR("wf_wk_mode_set error:%d", ret);
    return;
  }
  ret = __wf_ap_config();
  if (ret != UNI_OK) {
    PR_ERR("__wf_ap_config error:%d", ret);
    return;
  }
  ret = lan_ap_nw_cfg_start(__gw_ap_nw_cfg_proc);
  if (ret != UNI_OK) PR_ERR("lan_ap_nw_cfg_start error:%d", ret);
}

void __gw_nw_ap_cfg_stop_cb(MsgData*) {
  const int ret = wf_ap_stop();
  if (ret != UNI_OK) {
    PR_ERR("wf_ap_stop error:%d", ret);
    return;
  }
  // The timers are stopped only once the AP has stopped.
  PR_DEBUG("stop ap cfg mthd:%d", get_gw_cntl()->cfg_type);
  stop_lowpower_timers();
}

int __wf_ap_config() {
  const GwBi& bi = get_gw_cntl()->gw_bi;
  std::string ssid;
  std::string passwd;
  {
    std::lock_guard lock(g_ap_lock);
    // Name order: first the one given through gw_set_ap_info, with its password if any; else the
    // stored base-info name and password; else GW_DEFAULT_AP_SSID with no password.
    if (g_ap_ssid) {
      ssid = *g_ap_ssid;
      if (g_ap_passwd) passwd = *g_ap_passwd;
    } else if (bi.ap_ssid[0] != '\0') {
      ssid = bi.ap_ssid;
      passwd = bi.ap_passwd;
    } else {
      ssid = GW_DEFAULT_AP_SSID;
    }
  }
  NwMac mac{};
  const int ret = wf_get_mac(WF_AP, &mac);
  if (ret != UNI_OK) return ret;
  char suffix[8];
  // The last two MAC bytes in hex: bytes 0x1A and 0x2B give "-1A2B", five characters, so the name
  // keeps at most WF_SSID_MAX - 5 of its own.
  snprintf(suffix, sizeof suffix, "-%02X%02X", mac.mac[4], mac.mac[5]);
  // The suffix stays whole: the name is cut before it.
  ssid = ssid.substr(0, WF_SSID_MAX - strlen(suffix)) + suffix;
  WfApCfg cfg{};
  memcpy(cfg.ssid, ssid.data(), ssid.size());
  cfg.s_len = static_cast<uint8_t>(ssid.size());
  // The password is capped at WF_PASSWD_MAX. An empty one opens the AP without security; any other
  // uses WPA2.
  const size_t p_len = passwd.size() < WF_PASSWD_MAX ? passwd.size() : WF_PASSWD_MAX;
  memcpy(cfg.passwd, passwd.data(), p_len);
  cfg.p_len = static_cast<uint8_t>(p_len);
  cfg.md = p_len > 0 ? WF_AP_WPA2 : WF_AP_OPEN;
  return wf_ap_start(&cfg);
}

int gw_set_ap_info(const char* ssid, const char* passwd) {
  if (ssid == nullptr) return UNI_INVALID_PARM;
  std::lock_guard lock(g_ap_lock);
  g_ap_ssid = std::make_unique<std::string>(ssid);
  if (passwd != nullptr && passwd[0] != '\0') g_ap_passwd = std::make_unique<std::string>(passwd);
  return UNI_OK;
}

void __nw_cfg_fin_cb(int type, const WfNwCfgResult* result) {
  if (result == nullptr) return;
  PR_NOTICE("Sniffer Finish %d  ssid:%s passwd len:%d", type, result->ssid, result->p_len);
  // Smart config is stopped first, and if that message cannot be posted the credentials are
  // dropped. AirKiss results bind as nc_tp 5, all others as 3.
  int ret = post(get_gw_cntl()->msg_smt_cfg_stop);
  if (ret != UNI_OK) return;
  ret = __gw_nw_cfg_fin_proc(type == WF_NW_CFG_AIRKISS ? 5 : 3, result);
  if (ret != UNI_OK) PR_ERR("__gw_nw_cfg_fin_proc error:%d", ret);
}

int __gw_ap_nw_cfg_proc(const char* ssid, const char* passwd, const char* token) {
  // passwd may be null and then becomes empty; ssid and token may not.
  if (ssid == nullptr || token == nullptr) return UNI_INVALID_PARM;
  WfNwCfgResult result{};
  set_text(result.ssid, ssid);
  result.s_len = static_cast<uint8_t>(strlen(result.ssid));
  set_text(result.passwd, passwd);
  result.p_len = static_cast<uint8_t>(strlen(result.passwd));
  // A token over GW_TOKEN_TEXT_MAX (16) is refused before the AP is touched.
  if (strlen(token) > GW_TOKEN_TEXT_MAX) return UNI_COM_ERROR;
  set_text(result.token, token);
  result.t_len = static_cast<uint8_t>(strlen(result.token));
  // The AP stops before the binding. The LAN listener stops only after the binding has posted the
  // connect.
  int ret = wf_ap_stop();
  if (ret != UNI_OK) {
    PR_ERR("wf_ap_stop err:%d", ret);
    return ret;
  }
  stop_lowpower_timers();
  ret = __gw_nw_cfg_fin_proc(4, &result);
  if (ret != UNI_OK) {
    PR_ERR("__gw_nw_cfg_fin_proc err:%d", ret);
    return ret;
  }
  lan_ap_nw_cfg_stop();
  return UNI_OK;
}

int __gw_nw_cfg_fin_proc(uint8_t nc_tp, const WfNwCfgResult* result) {
  if (result == nullptr || nc_tp < 3 || nc_tp > 5) return UNI_INVALID_PARM;
  GwWsm& wsm = get_gw_cntl()->gw_wsm;
  // s_len and t_len bound the copies, and set_text's zero fill ends each field. The password is
  // cleared on its own so that p_len 0 leaves no earlier password behind.
  set_text(wsm.ssid, result->ssid, result->s_len);
  memset(wsm.passwd, 0, sizeof wsm.passwd);
  if (result->p_len != 0) set_text(wsm.passwd, result->passwd, result->p_len);
  set_gw_nc_tp(nc_tp);
  // One byte over GW_TOKEN_TEXT_MAX, so the token is terminated before gw_user_token_bind reads
  // it.
  char token[GW_TOKEN_TEXT_MAX + 1] = {};
  set_text(token, result->token, result->t_len);
  return gw_user_token_bind(token);
}

bool gw_bound_by_airkiss() { return g_bound_by_airkiss.load(); }

int gw_user_token_bind(const char* token) {
  GwWsm& wsm = get_gw_cntl()->gw_wsm;
  // nc_tp 5 ignores the token argument and stores the fixed token and the broadcast random
  // instead. A negative random becomes 0.
  if (get_gw_nc_tp() == 5) {
    set_text(wsm.token, kAirkissToken);
    const int random = ak_bc_get_random();
    wsm.random = static_cast<uint8_t>(random < 0 ? 0 : random);
    g_bound_by_airkiss.store(true);
  } else {
    if (token == nullptr) return UNI_INVALID_PARM;
    const size_t len = strlen(token);
    if (len > GW_TOKEN_TEXT_MAX || !token_chars_ok(token)) return UNI_COM_ERROR;
    g_bound_by_airkiss.store(false);
    // The token text is split by offset: region from its start, wsm.token from byte 2, reg_key
    // from byte 10, each cut at its field length. Example: "AY12345678KEY1" gives reg_key "KEY1"
    // and a token starting "12345678". A token of 2 characters or fewer leaves token and reg_key
    // empty.
    set_text(wsm.region, token, GW_REGION_LEN);
    set_text(wsm.token, len > 2 ? token + 2 : "", GW_TOKEN_LEN);
    set_text(wsm.reg_key, len > 10 ? token + 10 : "", GW_REG_KEY_LEN);
  }
  // LAN broadcasts pause before the connect message is posted.
  __lpc_set_bc_pause(1);
  PR_DEBUG("region:%s token len:%zu regkey len:%zu", wsm.region, strlen(wsm.token), strlen(wsm.reg_key));
  return post(get_gw_cntl()->msg_net_conn);
}

int gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token) {
  if (token == nullptr) return UNI_INVALID_PARM;
  PR_DEBUG("token len:%zu", strlen(token));
  PR_DEBUG("ssid:%s", ssid != nullptr ? ssid : "");
  PR_DEBUG("passwd len:%zu", passwd != nullptr ? strlen(passwd) : 0);
  WfWorkMode mode = WWM_LOWPOWER;
  // A failed work-mode query returns before ssid is checked.
  int ret = wf_wk_mode_get(&mode);
  if (ret != UNI_OK) return ret;
  if (ssid == nullptr) return UNI_INVALID_PARM;
  GwCntl* gw = get_gw_cntl();
  // Credentials over their fields are refused whole, never cut.
  if (strlen(ssid) >= sizeof gw->gw_wsm.ssid || (passwd != nullptr && strlen(passwd) >= sizeof gw->gw_wsm.passwd)) {
    PR_ERR("ssid or passwd too long");
    return UNI_INVALID_PARM;
  }
  const uint8_t nc_tp = get_gw_nc_tp();
  // Smart config is stopped when provisioning by it, when nc_tp above 2 runs with md 1, or in low
  // power. AP config is stopped when nc_tp is 2.
  if (nc_tp == 1 || (nc_tp > 2 && gw->gw_wsm.md == 1) || mode == WWM_LOWPOWER) {
    PR_DEBUG("smart cfg stop");
    ret = post(gw->msg_smt_cfg_stop);
    if (ret != UNI_OK) return ret;
  }
  if (nc_tp == 2) {
    PR_DEBUG("ap cfg stop");
    ret = post(gw->msg_ap_cfg_stop);
    if (ret != UNI_OK) return ret;
  }
  set_text(gw->gw_wsm.ssid, ssid);
  memset(gw->gw_wsm.passwd, 0, sizeof gw->gw_wsm.passwd);
  if (passwd != nullptr && passwd[0] != '\0') set_text(gw->gw_wsm.passwd, passwd);
  // Setting nc_tp 6 before the binding makes gw_user_token_bind take the token branch, never the
  // AirKiss one.
  set_gw_nc_tp(6);
  return gw_user_token_bind(token);
}

void __gw_net_conn_cb(MsgData*) {
  GwCntl* gw = get_gw_cntl();
  int ret = wf_wk_mode_set(gw->ap_with_station != 0 ? WWM_STATIONAP : WWM_STATION);
  if (ret != UNI_OK) {
    PR_ERR("wf_wk_mode_set error:%d", ret);
    return;
  }
  // With ap_with_station the AP is restarted under its suffixed name beside the station.
  if (gw->ap_with_station != 0) {
    ret = __wf_ap_config();
    if (ret != UNI_OK) {
      PR_ERR("__wf_ap_config error:%d", ret);
      return;
    }
  }
  if (post(gw->msg_smt_cfg_stop) != UNI_OK) return;
  // Read before nc_tp becomes 6, which would otherwise hide an AirKiss provisioning from
  // lan_pro_cntl_init.
  const bool airkiss = get_gw_nc_tp() == 5;
  set_gw_nc_tp(6);
  ret = wf_station_connect(gw->gw_wsm.ssid, gw->gw_wsm.passwd);
  if (ret == kStationNoRouter) {
    PR_NOTICE("wf_station_connect has not found router(%s)", gw->gw_wsm.ssid);
  } else if (ret != UNI_OK) {
    PR_ERR("wf_station_connect error:%d", ret);
    return;
  }
  ret = lan_pro_cntl_init(airkiss ? 1 : 0);
  if (ret != UNI_OK) {
    PR_ERR("lan_pro_cntl_init error:%d", ret);
    return;
  }
  PR_DEBUG("gw_wsm stat:%d", get_gw_wsm_stat());
  // An activated device with a stored hs_psk goes straight to msg_actived. Any other state asks
  // for the URL configuration through tm_url_cfg after 1 s.
  if (get_gw_wsm_stat() == GW_ACTIVATED && gw->gw_ai.hs_psk[0] != '\0') {
    post(gw->msg_actived);
    return;
  }
  if (get_gw_wsm_stat() == GW_ACTIVATED) PR_NOTICE("http_psk_url is NULL. get new url from cloud...");
  ret = cmmod_start_tm_msg(gw->tm_url_cfg, 1000, TIMER_ONCE);
  if (ret != UNI_OK) PR_ERR("cmmod_start_tm_msg error:%d", ret);
}
