// WiFi interface facade over the application's hooks.
#include "zubo_adapter/wifi_intf.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"

namespace {

constexpr size_t kPassphraseMin = 8;
constexpr size_t kPassphraseMax = 63;
constexpr size_t kPskHexLen = 64;

// Shared state of the facade: the registered table, the lazily created facade mutex and the
// sniffer callback last accepted by wf_sniffer_set, which assign scans reinstall.
struct Facade {
  std::atomic<const WfHooks*> hooks{nullptr};
  std::mutex create_mutex;
  MutexHandle mutex = nullptr;  // serialises scans and work-mode changes
  std::atomic<SnifferCallback> sniffer_cb{nullptr};
};

Facade g_wf;

// The facade mutex, created on first use.
int facade_mutex(MutexHandle* out) {
  // create_mutex makes the null check and the creation one step, so two first callers cannot both
  // create a mutex; once created, the handle is reused and never released here.
  std::lock_guard lock(g_wf.create_mutex);
  if (g_wf.mutex == nullptr) {
    const int rc = CreateMutexAndInit(&g_wf.mutex);
    if (rc != UNI_OK) {
      PR_ERR("create mutex fail");
      return rc;
    }
  }
  *out = g_wf.mutex;
  return UNI_OK;
}

// Calls the hook in slot with args, or UNI_COM_ERROR without hooks.
template <auto WfHooks::*slot, typename... Args>
int forward(Args... args) {
  // The table is loaded once, so a concurrent wf_register_hooks cannot switch tables between the
  // check and the call; slots are not checked for null, which relies on every slot being filled.
  const WfHooks* hooks = g_wf.hooks.load();
  if (hooks == nullptr) return UNI_COM_ERROR;
  return (hooks->*slot)(args...);
}

// Calls the hook under the facade mutex.
template <auto WfHooks::*slot, typename... Args>
int forward_locked(Args... args) {
  MutexHandle mutex = nullptr;
  const int rc = facade_mutex(&mutex);
  if (rc != UNI_OK) return rc;
  // Held for the whole hook call, so scans and mode changes from different threads never
  // interleave with a scan that temporarily leaves sniffer or low-power mode.
  MutexGuard lock(mutex);
  return forward<slot>(args...);
}

bool valid_ssid(const uint8_t* ssid, size_t len) {
  // Length must be 1..WF_SSID_MAX, and any NUL byte inside the given length rejects the SSID.
  return ssid != nullptr && len >= 1 && len <= WF_SSID_MAX && memchr(ssid, '\0', len) == nullptr;
}

// 8..63 printable characters, or 64 hexadecimal digits.
bool valid_passphrase(const uint8_t* p, size_t len) {
  auto all = [&](int (*pred)(int)) {
    for (size_t i = 0; i < len; ++i) {
      if (pred(p[i]) == 0) return false;
    }
    return true;
  };
  // Example: 63 printable characters pass; 64 characters pass only if every one is a hexadecimal
  // digit; 7 or 65 characters fail.
  if (len >= kPassphraseMin && len <= kPassphraseMax) return all(isprint);
  return len == kPskHexLen && all(isxdigit);
}

const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Scan for one SSID, leaving sniffer or low-power mode for it; the facade mutex is held.
int assign_scan_locked(const WfHooks* hooks, const char* ssid, ApInfo** ap) {
  WfWorkMode before = WWM_STATION;
  int rc = hooks->wk_mode_get(&before);
  if (rc != UNI_OK) return rc;
  // The callback is read before the mode changes so the same one is reinstalled afterwards; the
  // results of the leaving and restoring calls are ignored, and only the scan's result is
  // returned.
  const SnifferCallback cb = g_wf.sniffer_cb.load();
  // Example from sniffer mode: sniffer off, station mode, scan, sniffer mode, then sniffer on with
  // cb; from low-power: station, scan, low-power; any other mode scans as it is.
  if (before == WWM_SNIFFER) hooks->sniffer_set(false, cb);
  if (before == WWM_SNIFFER || before == WWM_LOWPOWER) hooks->wk_mode_set(WWM_STATION);
  rc = hooks->assign_ap_scan(ssid, ap);
  if (before == WWM_LOWPOWER) hooks->wk_mode_set(WWM_LOWPOWER);
  if (before == WWM_SNIFFER) {
    hooks->wk_mode_set(WWM_SNIFFER);
    hooks->sniffer_set(true, cb);
  }
  return rc;
}

}  // namespace

void wf_register_hooks(const WfHooks* hooks) { g_wf.hooks.store(hooks); }

int wf_all_ap_scan(ApInfo** aps, uint32_t* num) {
  if (aps == nullptr || num == nullptr) return UNI_INVALID_PARM;
  return forward_locked<&WfHooks::all_ap_scan>(aps, num);
}

int wf_assign_ap_scan(const char* ssid, ApInfo** ap) {
  if (ssid == nullptr || ap == nullptr) return UNI_INVALID_PARM;
  // The table is loaded before the mutex is taken and passed down, so the whole mode change and
  // scan use one table.
  const WfHooks* hooks = g_wf.hooks.load();
  if (hooks == nullptr) return UNI_COM_ERROR;
  MutexHandle mutex = nullptr;
  const int rc = facade_mutex(&mutex);
  if (rc != UNI_OK) return rc;
  MutexGuard lock(mutex);
  return assign_scan_locked(hooks, ssid, ap);
}

int wf_release_ap(ApInfo* ap) {
  if (ap == nullptr) return UNI_INVALID_PARM;
  return forward<&WfHooks::release_ap>(ap);
}

int wf_set_cur_channel(uint8_t chan) { return forward<&WfHooks::set_cur_channel>(chan); }

int wf_get_cur_channel(uint8_t* chan) {
  if (chan == nullptr) return UNI_INVALID_PARM;
  return forward<&WfHooks::get_cur_channel>(chan);
}

int wf_sniffer_set(bool en, SnifferCallback cb) {
  const int rc = forward<&WfHooks::sniffer_set>(en, cb);
  // Stored only on success, so a later assign scan reinstalls the callback the radio actually
  // accepted.
  if (rc == UNI_OK) g_wf.sniffer_cb.store(cb);
  return rc;
}

int wf_get_ip(int wf, NwIp* ip) {
  if (ip == nullptr) return UNI_INVALID_PARM;
  return forward<&WfHooks::get_ip>(wf, ip);
}

int wf_get_mac(int wf, NwMac* mac) {
  if (mac == nullptr) return UNI_INVALID_PARM;
  return forward<&WfHooks::get_mac>(wf, mac);
}

int wf_set_mac(int wf, const NwMac* mac) {
  if (mac == nullptr) return UNI_INVALID_PARM;
  return forward<&WfHooks::set_mac>(wf, mac);
}

int wf_wk_mode_set(WfWorkMode mode) { return forward_locked<&WfHooks::wk_mode_set>(mode); }

int wf_wk_mode_get(WfWorkMode* mode) {
  if (mode == nullptr) return UNI_INVALID_PARM;
  return forward<&WfHooks::wk_mode_get>(mode);
}

int wf_station_connect(const char* ssid, const char* passwd) {
  // A null password counts as empty, that is, an open network.
  const size_t plen = passwd == nullptr ? 0 : strlen(passwd);
  // An empty SSID without a password: no network to join (a wired unit bound
  // over the LAN); the hook only takes the binding.
  const bool bind_only = ssid != nullptr && ssid[0] == '\0' && plen == 0;
  // Example: ("", "") binds only; ("", "12345678") fails because an empty SSID is invalid once a
  // password is given; a null SSID always fails.
  if (ssid == nullptr || (!bind_only && !valid_ssid(bytes(ssid), strlen(ssid)))) return UNI_INVALID_PARM;
  if (plen != 0 && !valid_passphrase(bytes(passwd), plen)) return UNI_INVALID_PARM;
  return forward<&WfHooks::station_connect>(ssid, passwd);
}

int wf_station_disconnect() { return forward<&WfHooks::station_disconnect>(); }

int wf_station_get_conn_ap_rssi(int8_t* rssi) {
  if (rssi == nullptr) return UNI_INVALID_PARM;
  return forward<&WfHooks::station_get_conn_ap_rssi>(rssi);
}

int wf_station_stat_get(int* stat) {
  if (stat == nullptr) return UNI_INVALID_PARM;
  return forward<&WfHooks::station_get_status>(stat);
}

int wf_ap_start(const WfApCfg* cfg) {
  if (cfg == nullptr || !valid_ssid(cfg->ssid, cfg->s_len)) return UNI_INVALID_PARM;
  // Open mode skips the password; otherwise p_len must fit the passwd buffer and pass the same
  // passphrase rule as station connect.
  if (cfg->md != WF_AP_OPEN &&
      (cfg->p_len > WF_PASSWD_MAX || !valid_passphrase(cfg->passwd, cfg->p_len))) {
    return UNI_INVALID_PARM;
  }
  return forward<&WfHooks::ap_start>(cfg);
}

int wf_ap_stop() { return forward<&WfHooks::ap_stop>(); }

int wf_set_country_code(const char* code) {
  // Exactly two letters of either case; each byte is cast to unsigned char because isalpha is
  // undefined for negative values.
  if (code == nullptr || strlen(code) != 2 || isalpha(static_cast<unsigned char>(code[0])) == 0 ||
      isalpha(static_cast<unsigned char>(code[1])) == 0) {
    return UNI_INVALID_PARM;
  }
  return forward<&WfHooks::set_country_code>(code);
}
