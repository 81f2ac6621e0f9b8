// Decrypted cloud messages: the envelope check, the acknowledgement and the
// built-in protocol handlers of the MQTT application layer, fed the plaintext as
// a NUL-terminated text. The layer is started once with its connection refused
// (no network), so nothing is sent; the extended status is reset every run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_middleware/mqtt/mqtt_client.h"

namespace {

bool start() {
  GwCntl* gw = get_gw_cntl();
  if (CreateMutexAndInit(&gw->mutex) != 0 || system_timer_init() != 0 || cmmod_init() != 0) return false;
  // No network: the connect permission is refused (no password can be reported)
  // and asked again only after an hour, so its failure count never moves the
  // extended status.
  g_mqtt_timing.retry_pause_ms = 3600 * 1000;
  // The device core's messages have no handler here: what is posted is dropped.
  for (uint16_t GwCntl::*id : {&GwCntl::msg_unregister, &GwCntl::msg_unactive, &GwCntl::msg_get_upgrd_if,
                               &GwCntl::msg_upload_log}) {
    gw->*id = GW_MSG_UNREGISTERED;
  }
  snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", "6c0fuzz0000001");
  snprintf(gw->gw_if.pv, sizeof gw->gw_if.pv, "%s", "2.2");
  snprintf(gw->gw_ai.key, sizeof gw->gw_ai.key, "%s", "0123456789abcdef");
  snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", "a1b2c3d4e5f6g7h8");
  snprintf(gw->gw_ai.mqs_url, sizeof gw->gw_ai.mqs_url, "%s", "localhost");
  set_gw_wsm_stat(GW_ACTIVATED);
  return mqc_app_init(0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = start();
  fuzz::check(started, "the layer did not start");
  set_gw_ext_stat(EXT_STAT_NORMAL);
  const std::string plain(reinterpret_cast<const char*>(data), size);
  __mqc_app_dispatch(plain.c_str());
  const uint8_t ext = get_gw_ext_stat();
  fuzz::check(ext == EXT_STAT_NORMAL || ext == EXT_STAT_UPGRADING || ext == EXT_STAT_SUB_UPGRADING,
              "the extended status left the upgrade states");
  fuzz::check(strnlen(get_gw_cntl()->gw_ai.s_time_z, sizeof get_gw_cntl()->gw_ai.s_time_z) <= 256,
              "summer table longer than its field");
  fuzz::check(!mqc_get_alive(), "connected without network");
  return 0;
}
