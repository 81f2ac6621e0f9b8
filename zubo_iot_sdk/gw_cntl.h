#pragma once
// The device control record: one process-wide record that describes the device to
// every cloud component (identity, work state, description, activation results,
// extended status, the application's callbacks, message and timer handles).
#include <cstdint>

#include "zubo_adapter/uni_thread.h"
#include "zubo_base/log_seq.h"
#include "zubo_base/msg_queue.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/hashmap.h"
#include "zubo_iot_sdk/iot_types.h"
#include "zubo_iot_sdk/ws_db_gw.h"

struct DevCntl;

// Extended status of the device core.
enum GwExtStat : uint8_t {
  EXT_STAT_INVALID = 0,     // identity missing or invalid
  EXT_STAT_PROD_TEST = 1,   // production test, or QR-code reconnect mode
  EXT_STAT_NORMAL = 2,
  EXT_STAT_UPGRADING = 3,
  EXT_STAT_SUB_UPGRADING = 4,
  EXT_STAT_RETRY_OVER = 6,  // endpoint or activation retries exhausted
  EXT_STAT_P2P_PWD_FAIL = 7,
  EXT_STAT_BOUND = 8,       // the cloud says the device is bound elsewhere
};

// Registration state (gw_wsm.stat).
enum GwRegStat : uint8_t { GW_UNREGISTERED = 0, GW_REGISTERED = 1, GW_ACTIVATED = 2 };

struct IotCbs {
  void (*status_cb)(int status);
  int (*upgrade_inform_cb)(const FwUpgradeInfo* fw);
  void (*reset_cb)(int type);
  void (*dp_cmd_cb)(const DpCommand* cmd);
  void (*raw_dp_cmd_cb)(const DpRawCommand* cmd);
  void (*dp_query_cb)(const DpQuery* query);
  int (*sub_upgrade_inform_cb)(const char* dev_id, const FwUpgradeInfo* fw);
};

using GwNwStatCb = void (*)(int status);
using GwCbSlot = void (*)();

inline constexpr uint16_t GW_MSG_UNREGISTERED = 0xFFFF;

struct GwCntl {
  MutexHandle mutex;  // guards ext_stat
  const char* serial_no;
  uint8_t cfg_type;
  uint32_t ap_with_station;
  uint8_t start_mode;
  uint8_t ext_stat;  // through set_gw_ext_stat / get_gw_ext_stat
  void* fk_marker;
  int inited;
  LogSeq* log_seq;  // "def": network-configuration errors
  GwBi gw_bi;
  GwWsm gw_wsm;
  GwIf gw_if;
  GwAi gw_ai;
  MutexHandle dev_mutex;  // guards dev_num, dev_list, dev_map
  int dev_num;
  DevCntl* dev_list;  // every record, unbound ones awaiting the sweep included
  HashMap* dev_map;   // device id -> record, 5 buckets
  IotCbs cbs;
  GwCbSlot gw_cbs[7];  // gateway init variants; stored, never called here
  void* upgrade_job;
  TimerMsg* tm_url_cfg;
  TimerMsg* tm_register;
  TimerMsg* tm_active;
  TimerMsg* tm_if_sync;
  TimerMsg* tm_rst_log;
  TimerMsg* tm_fw_ug;
  TimerMsg* tm_ug_cfg;
  TimerMsg* tm_dev_delete;
  TimerMsg* tmm_short;
  TimerMsg* tmm_long;
  TimerMsg* tm_conn_monitor;
  uint16_t msg_lowpower;
  uint16_t msg_smt_cfg;
  uint16_t msg_smt_cfg_stop;
  uint16_t msg_ap_cfg;
  uint16_t msg_ap_cfg_stop;
  uint16_t msg_wf_reset;
  uint16_t msg_net_conn;
  uint16_t msg_actived;
  uint16_t msg_unregister;
  uint16_t msg_unactive;
  uint16_t msg_get_upgrd_if;
  uint16_t msg_upload_log;
  SysTimerId nw_stat_timer;
  GwNwStatCb nw_stat_cb;
};

// The record; valid for the life of the process, all zero before init.
GwCntl* get_gw_cntl();

int set_gw_ext_stat(uint8_t stat);
uint8_t get_gw_ext_stat();

// gw_wsm.nc_tp and gw_wsm.stat are read by the status poll and other threads while
// the message thread writes them: outside init, access them through these.
uint8_t get_gw_nc_tp();
void set_gw_nc_tp(uint8_t nc_tp);
uint8_t get_gw_wsm_stat();
void set_gw_wsm_stat(uint8_t stat);

// CRC-32 of the local key text; always 0.
int get_local_key_crc(uint32_t* crc);

// SDK module type <-> cloud firmware type; -2 for a type without a row.
struct TpChg {
  uint8_t sdk_tp;
  uint8_t cloud_tp;
};
extern const TpChg tp_chg[5];
int gw_get_cloud_fw_tp(uint8_t sdk_tp, uint8_t* cloud_tp);
int gw_get_local_fw_tp(uint8_t cloud_tp, uint8_t* sdk_tp);

uint8_t get_gw_abi();
void set_fk_marker(void* marker);
void* get_fk_marker();
