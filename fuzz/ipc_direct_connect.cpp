// The direct-connect text of the camera SDK API, arbitrary bytes as the JSON text:
// its result is one of the three, and an applied text leaves the SSID, password
// and token it named (each within its field) in the work state. The first byte
// says whether the one-shot flag is cleared before (bit 0) and the source (bit 1).
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

template <size_t N>
void check_field(const char (&f)[N], const char* what) {
  fuzz::check(memchr(f, '\0', N) != nullptr, what);
}

// A station that is never provisioning: the credentials go straight to the work state.
bool start() {
  static WfHooks hooks{};
  hooks.wk_mode_get = [](WfWorkMode* m) {
    *m = WWM_STATION;
    return 0;
  };
  wf_register_hooks(&hooks);
  GwCntl* gw = get_gw_cntl();
  if (CreateMutexAndInit(&gw->mutex) != 0) return false;
  gw->msg_net_conn = GW_MSG_UNREGISTERED;
  set_gw_nc_tp(6);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = start();
  fuzz::check(started, "start");
  if (size == 0) return 0;
  if ((data[0] & 1) != 0) fuzz::check(zubo_ipc_qrcode_recon_init() == 0, "reconnect init");
  const int source = (data[0] & 2) != 0 ? 1 : 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  GwWsm& wsm = get_gw_cntl()->gw_wsm;
  wsm = GwWsm{};
  const int rc = zubo_ipc_direct_connect(text.c_str(), source);
  fuzz::check(rc == 0 || rc == -2 || rc == -802 || rc == -803, "result");
  fuzz::check(source == 0 || rc == -2, "source other than 0 refused");
  // A cleared flag and source 0: the text decides the result.
  if ((data[0] & 1) != 0 && source == 0) {
    cJSON* root = cJSON_Parse(text.c_str());
    const cJSON* ssid = cJSON_GetObjectItemCaseSensitive(root, "s");
    const bool usable = cJSON_IsString(ssid) && cJSON_IsString(cJSON_GetObjectItemCaseSensitive(root, "t"));
    fuzz::check(rc == (root == nullptr ? -802 : usable ? 0 : -803), "result of the text");
    if (usable) {
      // Credentials over their fields are refused whole: nothing is stored.
      const cJSON* passwd = cJSON_GetObjectItemCaseSensitive(root, "p");
      const bool fit = strlen(ssid->valuestring) < sizeof wsm.ssid &&
                       !(cJSON_IsString(passwd) && strlen(passwd->valuestring) >= sizeof wsm.passwd);
      fuzz::check(fit ? strcmp(wsm.ssid, ssid->valuestring) == 0 : wsm.ssid[0] == '\0', "applied SSID");
    }
    cJSON_Delete(root);
  }
  check_field(wsm.ssid, "ssid field");
  check_field(wsm.passwd, "password field");
  check_field(wsm.token, "token field");
  check_field(wsm.region, "region field");
  return 0;
}
