// Network status of the device core.
#include "zubo_iot_sdk/gw_nw_stat.h"

#include <atomic>

#include "zubo_adapter/uni_log.h"
#include "zubo_base/log_seq.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"

namespace {

// Entry ids of the previous and the new status in the "router" sequence.
constexpr uint8_t kRouterPrevId = 10;
constexpr uint8_t kRouterNewId = 11;

// Stored by get_wf_gw_nw_status after each computation that succeeds. compute reads it to see a
// drop.
std::atomic<uint8_t> g_last_stat{0};  // the last computed status

// Records the drop of an online device to a lost station in the "router" sequence.
int record_router_loss(uint8_t prev, uint8_t now) {
  LogSeq* seq = nullptr;
  // The previous status goes in as an ordinary entry and the new one as an error entry. Insert
  // results are not checked.
  if (create_log_seq("router", nullptr, &seq) != UNI_OK) return UNI_COM_ERROR;
  LogSeqEntry entry{};
  entry.id = kRouterPrevId;
  entry.type = LOG_SEQ_INT;
  entry.value.int_value = prev;
  insert_log_seq(seq, &entry);
  entry.id = kRouterNewId;
  entry.value.int_value = now;
  insert_err_log_seq(seq, &entry);
  release_log_seq(seq);
  return UNI_OK;
}

// The code from the WiFi state; the ext_stat shortcuts are already taken.
int compute(uint8_t ext_stat, uint8_t* out) {
  WfWorkMode mode = WWM_LOWPOWER;
  int rc = wf_wk_mode_get(&mode);
  if (rc != UNI_OK) return rc;
  const uint8_t nc_tp = get_gw_nc_tp();
  // Checks run in this order, so low power or nc_tp 0 wins over every other state. A soft AP
  // outside AP config gives 3 without asking for the station state.
  if (mode == WWM_LOWPOWER || nc_tp == 0) {
    *out = STAT_LOW_POWER;
    return UNI_OK;
  }
  if (nc_tp == 1 || mode == WWM_SNIFFER) {
    *out = STAT_UNPROVISION;
    return UNI_OK;
  }
  const bool with_ap = mode == WWM_SOFTAP || mode == WWM_STATIONAP;
  if (with_ap && nc_tp == 2) {
    *out = STAT_AP_STA_UNCFG;
    return UNI_OK;
  }
  if (mode == WWM_SOFTAP) {
    *out = STAT_AP_STA_DISC;
    return UNI_OK;
  }
  int station = 0;
  rc = wf_station_stat_get(&station);
  if (rc != UNI_OK) return rc;
  const bool both = mode == WWM_STATIONAP;
  // Example: station+AP with MQTT alive gives 8. Station only, with MQTT down and ext_stat
  // EXT_STAT_P2P_PWD_FAIL, gives 10.
  if (station == WF_STATION_GOT_IP) {
    const bool online = mqc_get_alive();
    if (both) {
      *out = online ? STAT_AP_CLOUD_CONN : STAT_AP_STA_CONN;
    } else if (online) {
      *out = STAT_CLOUD_CONN;
    } else {
      *out = ext_stat == EXT_STAT_P2P_PWD_FAIL ? STAT_P2P_PWD_FAIL : STAT_STA_CONN;
    }
    return UNI_OK;
  }
  *out = both ? STAT_AP_STA_DISC : STAT_STA_DISC;
  const uint8_t prev = g_last_stat.load();
  // Example: a last status of 7 followed by a lost station (5) is logged; a last status of 6 is
  // not. A failed log returns -1, and g_last_stat keeps its old value.
  if (prev > STAT_STA_CONN) return record_router_loss(prev, *out);
  return UNI_OK;
}

}  // namespace

int get_wf_gw_nw_status(uint8_t* stat) {
  if (stat == nullptr) return UNI_INVALID_PARM;
  const uint8_t ext = get_gw_ext_stat();
  uint8_t code = 0;
  int rc = UNI_OK;
  // These extended states answer without querying the WiFi interface.
  if (ext == EXT_STAT_INVALID) {
    code = STAT_AP_STA_UNCFG;
  } else if (ext == EXT_STAT_RETRY_OVER) {
    code = STAT_RETRY_OVER;
  } else if (ext == EXT_STAT_BOUND) {
    code = STAT_BOUND;
  } else {
    rc = compute(ext, &code);
    if (rc != UNI_OK) return rc;
  }
  g_last_stat.store(code);
  *stat = code;
  return UNI_OK;
}

int get_gw_nw_stat() {
  uint8_t stat = 0;
  if (get_wf_gw_nw_status(&stat) != UNI_OK) return 0;
  if (stat == STAT_LOW_POWER || stat == STAT_UNPROVISION || stat == STAT_STA_DISC) return 0;
  return stat >= STAT_CLOUD_CONN ? 2 : 1;
}

int gw_mqtt_conn_notify(int connected) {
  const GwNwStatCb cb = get_gw_cntl()->nw_stat_cb;
  if (cb != nullptr) cb(connected != 0 ? STAT_MQTT_CONNECTED : STAT_MQTT_DISCONNECTED);
  return UNI_OK;
}

int gw_get_ip(NwIp* ip) {
  if (ip == nullptr) {
    PR_ERR("NULL input");
    return UNI_INVALID_PARM;
  }
  uint8_t stat = 0;
  int rc = get_wf_gw_nw_status(&stat);
  if (rc != UNI_OK) {
    PR_ERR("get_wf_gw_nw_status error:%d", rc);
    return rc;
  }
  // The status only gates the call. The address is read from the station interface whatever the
  // status is.
  rc = wf_get_ip(WF_STATION, ip);
  if (rc != UNI_OK) PR_ERR("get ip fails:%d wf:%d", rc, stat);
  return rc;
}

int gw_get_rssi(int8_t* rssi) {
  if (rssi == nullptr) {
    PR_ERR("NULL input");
    return UNI_INVALID_PARM;
  }
  *rssi = 0;
  const int rc = wf_station_get_conn_ap_rssi(rssi);
  if (rc != UNI_OK) {
    PR_ERR("wf_station_get_conn_ap_rssi error:%d", rc);
  } else {
    PR_DEBUG("Get Rssi:%d", *rssi);
  }
  return rc;
}
