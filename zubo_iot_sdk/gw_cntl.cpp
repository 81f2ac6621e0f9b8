// The device control record and its accessors.
#include "zubo_iot_sdk/gw_cntl.h"

#include <atomic>
#include <cstring>

#include "zubo_adapter/uni_log.h"
#include "zubo_base/crc32.h"

namespace {

GwCntl g_gw_cntl{};

// std::atomic_ref gives atomic loads and stores on plain uint8_t fields of the record, so GwCntl
// keeps its layout and the wsm accessors below need no mutex.
uint8_t load(uint8_t& field) { return std::atomic_ref<uint8_t>(field).load(); }
void store(uint8_t& field, uint8_t v) { std::atomic_ref<uint8_t>(field).store(v); }

}  // namespace

// Both lookups scan these rows in order and take the first match; for example SDK type 1 gives
// cloud type 9, and cloud type 1 gives SDK type 4 from the last row.
const TpChg tp_chg[5] = {{0, 0}, {1, 9}, {2, 3}, {3, 4}, {4, 1}};

GwCntl* get_gw_cntl() { return &g_gw_cntl; }

int set_gw_ext_stat(uint8_t stat) {
  MutexLock(g_gw_cntl.mutex);
  g_gw_cntl.ext_stat = stat;
  PR_DEBUG("set gw ext_stat:%d", stat);
  return MutexUnLock(g_gw_cntl.mutex);
}

// The value is copied under the same mutex set_gw_ext_stat holds, and it is logged only after the
// unlock.
uint8_t get_gw_ext_stat() {
  MutexLock(g_gw_cntl.mutex);
  const uint8_t stat = g_gw_cntl.ext_stat;
  MutexUnLock(g_gw_cntl.mutex);
  PR_TRACE("get gw ext_stat:%d", stat);
  return stat;
}

uint8_t get_gw_nc_tp() { return load(g_gw_cntl.gw_wsm.nc_tp); }
void set_gw_nc_tp(uint8_t nc_tp) { store(g_gw_cntl.gw_wsm.nc_tp, nc_tp); }
uint8_t get_gw_wsm_stat() { return load(g_gw_cntl.gw_wsm.stat); }
void set_gw_wsm_stat(uint8_t stat) { store(g_gw_cntl.gw_wsm.stat, stat); }

int get_local_key_crc(uint32_t* crc) {
  if (crc == nullptr) return UNI_INVALID_PARM;
  // The length stops at the first NUL or at the array size if there is none, so an unterminated
  // key is never read past its field; a null crc returns UNI_INVALID_PARM before anything is read.
  const char* key = g_gw_cntl.gw_ai.lckey;
  *crc = crc32_checksum(reinterpret_cast<const uint8_t*>(key),
                        static_cast<uint16_t>(strnlen(key, sizeof g_gw_cntl.gw_ai.lckey)));
  return UNI_OK;
}

int gw_get_cloud_fw_tp(uint8_t sdk_tp, uint8_t* cloud_tp) {
  if (cloud_tp == nullptr) return UNI_INVALID_PARM;
  for (const TpChg& row : tp_chg) {
    if (row.sdk_tp == sdk_tp) {
      *cloud_tp = row.cloud_tp;
      return UNI_OK;
    }
  }
  // A type with no row leaves *cloud_tp unchanged.
  return UNI_INVALID_PARM;
}

int gw_get_local_fw_tp(uint8_t cloud_tp, uint8_t* sdk_tp) {
  if (sdk_tp == nullptr) return UNI_INVALID_PARM;
  for (const TpChg& row : tp_chg) {
    if (row.cloud_tp == cloud_tp) {
      *sdk_tp = row.sdk_tp;
      return UNI_OK;
    }
  }
  return UNI_INVALID_PARM;
}

uint8_t get_gw_abi() { return g_gw_cntl.gw_if.abi; }
void set_fk_marker(void* marker) { g_gw_cntl.fk_marker = marker; }
void* get_fk_marker() { return g_gw_cntl.fk_marker; }
