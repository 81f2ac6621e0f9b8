// Device reset and unbinding.
#include "zubo_iot_sdk/gw_reset.h"

#include <cstring>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_iot_sdk/gw_active.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_ipc_sdk/ipc_skills.h"

namespace {

// Selector of the next provisioning method by start mode 0..3.
constexpr uint8_t kStartModeSelector[4] = {1, 0, 2, 2};

// 0 smart config first, 1 AP config, 2 alternate.
uint8_t next_method(uint8_t selector, uint8_t current, uint8_t start_mode, uint8_t smart, uint8_t ap, uint8_t idle) {
  switch (selector) {
    case 0: return smart;
    case 1: return ap;
    default: return (current == smart || (start_mode == 2 && current == idle)) ? ap : smart;
  }
}

void handle_reset(MsgData* msg, uint8_t new_stat) {
  const auto* rst = static_cast<const GwResetRecord*>(msg->data);
  const uint8_t tp = rst != nullptr ? rst->tp : 0;
  const int ret = __gw_reset(tp, new_stat);
  Free(msg->data);
  msg->data = nullptr;
  if (ret != UNI_OK) {
    PR_ERR("__gw_reset error:%d", ret);
    return;
  }
  const auto cb = get_gw_cntl()->cbs.reset_cb;
  // unregister: 0 local, 3 cloud; unactivate: 2 local, 1 cloud.
  const int type = new_stat == GW_UNREGISTERED ? (tp == 1 ? 3 : 0) : (tp == 1 ? 1 : 2);
  if (cb != nullptr) cb(type);
  uni_system_reset(type);
}

}  // namespace

uint8_t gw_reset_selector(uint8_t start_mode) {
  return start_mode < std::size(kStartModeSelector) ? kStartModeSelector[start_mode] : 0;
}

int __wf_reset(uint8_t selector, bool remote) {
  GwCntl* gw = get_gw_cntl();
  GwWsm& wsm = gw->gw_wsm;
  switch (gw->cfg_type) {
    case 0:
    case 1:
    case 3:
      // nc_tp above 2 (provisioned) counts as "idle" for start mode 2.
      wsm.nc_tp = next_method(selector, wsm.nc_tp > 2 ? 3 : wsm.nc_tp, gw->start_mode, 1, 2, 3);
      set_gw_nc_tp(wsm.nc_tp);
      return UNI_OK;
    case 2: {
      GwWsm stored{};
      const int ret = wd_gw_wsm_read(&stored);
      if (ret != UNI_OK) return ret;
      wsm.nc_tp = stored.nc_tp;
      wsm.stat = stored.stat;
      if (remote || stored.nc_tp <= 2) {
        wsm.nc_tp = next_method(selector, stored.nc_tp > 2 ? 3 : stored.nc_tp, gw->start_mode, 1, 2, 3);
        wsm.md = 0;
      } else {
        wsm.md = next_method(selector, wsm.md, gw->start_mode, 1, 2, 0);
      }
      return UNI_OK;
    }
    default: return UNI_COM_ERROR;
  }
}

int __gw_reset(uint8_t tp, uint8_t new_stat) {
  GwCntl* gw = get_gw_cntl();
  PR_NOTICE("gw reset called. tp:%d stat:%d", tp, new_stat);
  const auto status_cb = gw->cbs.status_cb;
  if (status_cb != nullptr) status_cb(0);
  if (get_gw_nw_stat() == 2 && tp == 0 && gw->cfg_type != 2) {
    const int ret = gw_reset_by_gwid(gw->gw_if.id);
    if (ret != UNI_OK) PR_ERR("gw_reset_by_gwid error:%d", ret);
  }
  // Built in a copy: memory takes it once stored.
  const GwWsm live = gw->gw_wsm;
  int ret = __wf_reset(gw_reset_selector(gw->start_mode), tp == 1);
  GwWsm next = gw->gw_wsm;
  gw->gw_wsm = live;
  if (ret != UNI_OK) {
    PR_ERR("__wf_reset error:%d", ret);
    return ret;
  }
  if (!(gw->cfg_type == 2 && tp == 0)) {
    memset(next.ssid, 0, sizeof next.ssid);
    memset(next.passwd, 0, sizeof next.passwd);
    memset(next.token, 0, sizeof next.token);
    memset(next.region, 0, sizeof next.region);
    memset(next.reg_key, 0, sizeof next.reg_key);
    next.random = 0;
    next.stat = new_stat;
  }
  ret = wd_gw_wsm_write(&next);
  if (ret != UNI_OK) {
    PR_ERR("wd_gw_wsm_write error:%d", ret);
    set_gw_nc_tp(live.nc_tp);
    return ret;
  }
  gw->gw_wsm = next;
  set_gw_nc_tp(next.nc_tp);
  set_gw_wsm_stat(next.stat);
  PR_NOTICE("ipc db info reset");
  iot_gw_reset_cb();
  if (new_stat == GW_UNREGISTERED) wd_dev_if_delete_all();
  return UNI_OK;
}

void __gw_unregister_cb(MsgData* msg) { handle_reset(msg, GW_UNREGISTERED); }
void __gw_unactive_cb(MsgData* msg) { handle_reset(msg, GW_REGISTERED); }

void __wf_reset_cb(MsgData* msg) {
  const uint8_t selector = msg->data != nullptr ? *static_cast<const uint8_t*>(msg->data) : 0;
  Free(msg->data);
  msg->data = nullptr;
  GwCntl* gw = get_gw_cntl();
  const GwWsm live = gw->gw_wsm;
  int ret = __wf_reset(selector, false);
  const GwWsm next = gw->gw_wsm;
  gw->gw_wsm = live;
  if (ret != UNI_OK) {
    PR_ERR("__wf_reset error:%d", ret);
    set_gw_nc_tp(live.nc_tp);
    return;
  }
  ret = wd_gw_wsm_write(&next);
  if (ret != UNI_OK) {
    PR_ERR("wd_gw_wsm_write error:%d", ret);
    set_gw_nc_tp(live.nc_tp);
    return;
  }
  gw->gw_wsm = next;
  set_gw_nc_tp(next.nc_tp);
  uni_system_reset(0);
}

int zubo_iot_wf_gw_unactive() {
  const GwResetRecord rst{0};
  const int ret = gw_unactive(&rst);
  if (ret != UNI_OK) PR_ERR("gw_unactive error");
  return ret;
}

int iot_wf_gw_unactive_custom_mode(int mode) {
  PR_NOTICE("gw unactive with specific mode:%d", mode);
  if (mode != 2 && mode != 3) {
    PR_ERR("wifi mode invalid:%d only support ap first/smart first", mode);
    return UNI_COM_ERROR;
  }
  get_gw_cntl()->start_mode = mode == 2 ? 0 : 1;
  return zubo_iot_wf_gw_unactive();
}
