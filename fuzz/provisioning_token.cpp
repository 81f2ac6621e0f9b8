// Provisioning results as they reach the device core: the binding token text the
// app hands over, or a decoder's result record whose bytes and lengths come off
// the air. A token of at most 16 letters and digits is split into region, token
// and registration key; anything else leaves the work state as it was.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_cfg.h"

namespace {

void start_once() {
  static const bool done = [] {
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, [](const char*) {});
    fuzz::check(system_timer_init() == 0 && cmmod_init() == 0, "runtime services do not start");
    GwCntl* gw = get_gw_cntl();
    fuzz::check(cmmod_get_free_msgid(&gw->msg_net_conn) == 0 &&
                    cmmod_reg_msgcb(gw->msg_net_conn, [](MsgData*) {}) == 0,
                "network-connect message not registered");
    return true;
  }();
  (void)done;
}

bool token_ok(const std::string& t) {
  if (t.size() > GW_TOKEN_TEXT_MAX) return false;
  for (const char c : t) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

std::string part(const std::string& t, size_t from, size_t len) { return from < t.size() ? t.substr(from, len) : ""; }

// A text of at most max bytes up to its first NUL.
std::string bounded(const char* p, size_t max) { return std::string(p, strnlen(p, max)); }

void check_split(const std::string& token, int ret) {
  const GwWsm& wsm = get_gw_cntl()->gw_wsm;
  if (!token_ok(token)) {
    fuzz::check(ret != 0, "a bad token was taken");
    fuzz::check(std::strcmp(wsm.region, "QQ") == 0 && std::strcmp(wsm.token, "old") == 0 &&
                    std::strcmp(wsm.reg_key, "old") == 0,
                "a refused token changed the work state");
    return;
  }
  // The post of the network-connect message may be refused by a full queue,
  // so only the split is checked here.
  fuzz::check(part(token, 0, GW_REGION_LEN) == wsm.region, "region differs from the token's first two characters");
  fuzz::check(part(token, 2, GW_TOKEN_LEN) == wsm.token, "token differs from characters 3 to 10");
  fuzz::check(part(token, 10, GW_REG_KEY_LEN) == wsm.reg_key, "registration key differs from characters 11 to 14");
}

}  // namespace

// First byte: even hands the rest over as the app's token text, odd as the
// bytes of a sniffer (bit 1 clear) or soft-AP (bit 1 set) result record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  start_once();
  GwWsm& wsm = get_gw_cntl()->gw_wsm;
  wsm = GwWsm{};
  std::strcpy(wsm.region, "QQ");
  std::strcpy(wsm.token, "old");
  std::strcpy(wsm.reg_key, "old");
  if ((data[0] & 1) == 0) {
    set_gw_nc_tp(6);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    check_split(std::string(text.c_str()), gw_user_token_bind(text.c_str()));
    return 0;
  }
  WfNwCfgResult rec{};
  std::memcpy(&rec, data + 1, std::min(size - 1, sizeof rec));
  const uint8_t nc_tp = (data[0] & 2) != 0 ? 4 : 3;
  const int ret = __gw_nw_cfg_fin_proc(nc_tp, &rec);
  fuzz::check(get_gw_nc_tp() == nc_tp, "network-config type not taken");
  fuzz::check(bounded(rec.ssid, std::min<size_t>(rec.s_len, 32)) == wsm.ssid, "SSID differs from the record");
  const std::string passwd = rec.p_len != 0 ? bounded(rec.passwd, std::min<size_t>(rec.p_len, 64)) : "";
  fuzz::check(passwd == wsm.passwd, "password differs from the record");
  check_split(bounded(rec.token, std::min<size_t>(rec.t_len, GW_TOKEN_TEXT_MAX)), ret);
  return 0;
}
