// ipcsdk: runs the camera SDK alone through its API on the store of an activated
// device: init, start (mode 1), then, once online, the DP reports, cloud API
// calls and module messages asked for. Prints each network status change, the
// results, and every camera MQTT message the SDK hands to its targets.
#include <cjson/cJSON.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/kv_format.h"
#include "zubo_base/simplekv.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/moto_mqtt/moto_mqtt.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"
#include "zubo_ipc_sdk/zubo_ipc_mqtt.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace {

// Printed on stderr whenever parse fails. Each TYPE number is cast straight to DpPropType in
// run_actions, so the list must follow that enum's values.
constexpr char kUsage[] =
    "usage: ipcsdk --cloud URL --ca F --storage DIR [--dp ID:TYPE:VALUE]... [--api NAME VER BODY]...\n"
    "              [--moto ID PROTO MSG]... [--wait S]\n"
    "  DIR: the store of an activated device; URL: the cloud API, whose host's CA must be F.\n"
    "  TYPE: 0 bool, 1 value, 2 string, 3 enum (index), 4 bitmap.\n";
// read_identity opens the store at this path, and main hands the same path to the SDK as
// storage_path, so both read the same records.
constexpr char kStorePath[] = "/";  // the store's files lie directly in DIR

// One --dp argument. parse_dp keeps id within 1..255 so the uint8_t cast in run_actions keeps it
// whole; type is not range-checked.
struct DpArg {
  int id;
  int type;
  std::string value;
};
// One --api triple, kept exactly as typed; the body is posted as text.
struct ApiArg {
  std::string name, version, body;
};
// One --moto triple; only protocol is parsed, into an int.
struct MotoArg {
  std::string id;
  int protocol;
  std::string msg;
};
// wait_s bounds both the wait for going online and the whole run, because main sleeps until the
// same deadline after the actions.
struct Options {
  std::string cloud, ca, storage;
  std::vector<DpArg> dps;
  std::vector<ApiArg> apis;
  std::vector<MotoArg> motos;
  int wait_s = 10;
};

// Accepts only a whole base-10 number that fits in 32 bits: strtol must stop at the terminating
// NUL, so "12x" fails at end and "" fails the empty check.
bool to_int(const std::string& s, int* out) {
  char* end = nullptr;
  const long v = strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Splits at the first two colons, so "3:2:a:b" gives id 3, type 2 and value "a:b". The comma
// expression sets value and yields true, so value is written only after id and type have passed.
bool parse_dp(const std::string& s, DpArg* dp) {
  const size_t a = s.find(':');
  const size_t b = a == std::string::npos ? a : s.find(':', a + 1);
  return b != std::string::npos && to_int(s.substr(0, a), &dp->id) && dp->id >= 1 && dp->id <= 255 &&
         to_int(s.substr(a + 1, b - a - 1), &dp->type) && (dp->value = s.substr(b + 1), true);
}

// Before taking values, each flag checks left, the count of arguments after it, so "--api a b" at
// the end falls to the else branch and fails. --dp, --api and --moto may repeat and append; other
// flags keep their last value.
bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const int left = argc - i - 1;
    if (a == "--cloud" && left >= 1) {
      o->cloud = argv[++i];
    } else if (a == "--ca" && left >= 1) {
      o->ca = argv[++i];
    } else if (a == "--storage" && left >= 1) {
      o->storage = argv[++i];
    } else if (a == "--wait" && left >= 1) {
      if (!to_int(argv[++i], &o->wait_s) || o->wait_s < 0) return false;
    } else if (a == "--dp" && left >= 1) {
      DpArg dp;
      if (!parse_dp(argv[++i], &dp)) return false;
      o->dps.push_back(dp);
    } else if (a == "--api" && left >= 3) {
      // The three values are argv[i+1..i+3]; the += 3 below plus the loop's ++i moves on to the
      // next flag.
      o->apis.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else if (a == "--moto" && left >= 3) {
      // Only protocol must be numeric; a non-number rejects the whole command line.
      MotoArg m{argv[i + 1], 0, argv[i + 3]};
      if (!to_int(argv[i + 2], &m.protocol)) return false;
      o->motos.push_back(m);
      i += 3;
    } else {
      return false;
    }
  }
  // --cloud, --ca and --storage are required; every other flag is optional.
  return !o->cloud.empty() && !o->ca.empty() && !o->storage.empty();
}

// The host of an URL ("https://HOST:PORT/path").
std::string host_of(const std::string& url) {
  const size_t start = url.find("//") == std::string::npos ? 0 : url.find("//") + 2;
  const size_t end = url.find_first_of(":/", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// One line at a time: targets run on the SDK's threads.
std::mutex g_out_lock;
// Appending the newline before one fputs and then flushing under the lock keeps lines from the SDK
// threads whole and visible at once, even through a pipe.
void out(const std::string& line) {
  std::lock_guard lock(g_out_lock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Lets the targets join SDK strings that may be null.
std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

// A null document prints "(null)" and a print failure prints an empty string. The printed buffer
// is copied, then released with cJSON_free.
std::string json_text(const cJSON* j) {
  if (j == nullptr) return "(null)";
  char* t = cJSON_PrintUnformatted(j);
  std::string s = t != nullptr ? t : "";
  cJSON_free(t);
  return s;
}

// Starts at -1, a value no uint8_t status can have, so the first status always differs and is
// printed.
std::atomic<int> g_status{-1};

// The host's own network stands in for the radio: a station that is connected.
const WfHooks kHostNetwork = {
    [](ApInfo**, uint32_t* num) {
      *num = 0;
      // Scanning reports an empty list: the count is set to zero.
      return 0;
    },
    [](const char*, ApInfo**) { return -1; }, [](ApInfo*) { return 0; }, [](uint8_t) { return 0; },
    [](uint8_t* chan) {
      *chan = 1;
      return 0;
    },
    [](bool, SnifferCallback) { return -1; },
    [](int, NwIp* ip) {
      // Every interface is given loopback addresses.
      snprintf(ip->ip, sizeof ip->ip, "127.0.0.1");
      snprintf(ip->mask, sizeof ip->mask, "255.0.0.0");
      snprintf(ip->gw, sizeof ip->gw, "127.0.0.1");
      return 0;
    },
    [](int, NwMac* mac) {
      const uint8_t m[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
      memcpy(mac->mac, m, sizeof m);
      return 0;
    },
    [](int, const NwMac*) { return 0; }, [](WfWorkMode) { return 0; },
    [](WfWorkMode* m) {
      *m = WWM_STATION;
      // The mode is always station, matching the connected state reported below.
      return 0;
    },
    [](const char*, const char*) { return 0; }, [] { return 0; },
    [](int8_t* rssi) {
      *rssi = -40;
      return 0;
    },
    [](int* stat) {
      *stat = WF_STATION_GOT_IP;
      // The state is always WF_STATION_GOT_IP, so the SDK always sees a station that holds an
      // address.
      return 0;
    },
    [](const WfApCfg*) { return -1; }, [] { return 0; }, [](const char*) { return 0; },
};

// Each target prints what it is handed as one line through out(), tagged "mqtt" and a fixed
// number; targets that share a number add a word (echo/chromecast, ai/face). main calls this
// before zubo_ipc_start_sdk.
void install_targets() {
  zubo_ipc_set_echo_show_cb([](const char* url) { out("mqtt 301 echo " + text(url)); });
  zubo_ipc_set_chromecast_cb([](const char* url) { out("mqtt 301 chromecast " + text(url)); });
  zubo_ipc_set_cloud_storage_order_cb(
      [](const char* action, const char* mode) { out("mqtt 300 " + text(action) + " " + text(mode)); });
  zubo_ipc_set_cloud_storage_event_cb([](const char* action, int duration, const char* ext) {
    out("mqtt 307 " + text(action) + " " + std::to_string(duration) + " " + text(ext));
  });
  zubo_ipc_set_doorbell_status_cb(
      [](const char* event, const char* data) { out("mqtt 308 " + text(event) + " " + text(data)); });
  zubo_ipc_set_rtc_signaling_cb([](const char* dev_id, const char* msg, int) {
    // The third argument is ignored, and 0 is always returned to the SDK.
    out("mqtt 302 " + text(dev_id) + " " + text(msg));
    return 0;
  });
  zubo_ipc_set_ai_detect_storage_cb(
      [](const char* action, const char* mode) { out("mqtt 304 ai " + text(action) + " " + text(mode)); });
  zubo_ipc_set_local_ai_data_sync_cb([](const char* action, char* ids) {
    out("mqtt 304 face " + text(action) + " " + text(ids));
    // This target releases ids with cJSON_free once it has printed it.
    cJSON_free(ids);
  });
  // Module messages of the two module names the channel serves here.
  for (const char* name : {"webrtc", "wg"}) {
    // Both names get the same handler, which prints the whole message and returns 0.
    GetMotoMqttInstance()->ops.MotoModuleRegist(name, [](cJSON* msg) {
      out("mqtt 312 " + json_text(msg));
      return 0;
    });
  }
}

// The device's identity as stored, read before the SDK opens the store.
bool read_identity(IpcSdkInitParam* p) {
  // A new random key is made on every call and handed to simplekv_init.
  uint8_t unused_key[KV_KEY_LEN];
  uni_system_get_random_bytes(unused_key, KV_KEY_LEN, 0);
  // If the store does not open, nothing is copied into p.
  if (simplekv_init(kStorePath, unused_key, KV_KEY_LEN) != 0) return false;
  // The braces zero the records, so any record that was not read copies in as empty strings.
  GwBi bi{};
  GwIf di{};
  GwWsm wsm{};
  const bool ok = wd_gw_base_if_read(&bi) == 0 && wd_gw_desc_if_read(&di) == 0 && wd_gw_wsm_read(&wsm) == 0 &&
                  wsm.stat == GW_ACTIVATED;
  // Closed before the copies, which come from the local records, so the SDK can open the store
  // afterwards.
  simplekv_deinit();
  // "%s" with the destination size bounds each copy and truncates longer values.
  snprintf(p->uuid, sizeof p->uuid, "%s", bi.uuid);
  snprintf(p->auth_key, sizeof p->auth_key, "%s", bi.auth_key);
  snprintf(p->product_key, sizeof p->product_key, "%s", di.pk);
  snprintf(p->dev_sw_version, sizeof p->dev_sw_version, "%s", di.swv);
  return ok;
}

// The CA the cloud hands out for host must be the given one: fetched once over
// an unverified connection (the built-in root does not cover a private cloud)
// and then compared with it, before anything else talks to the cloud.
bool pin_ca(const std::string& host, const std::string& ca_file) {
  mbedtls_x509_crt want;
  mbedtls_x509_crt got;
  mbedtls_x509_crt_init(&want);
  mbedtls_x509_crt_init(&got);
  // want holds the expected certificate from ca_file; a file that does not parse fails the check
  // before any network use.
  bool ok = mbedtls_x509_crt_parse_file(&want, ca_file.c_str()) == 0;
  if (ok) {
    // Verification is optional only around the fetch and required again straight after, so every
    // later connection verifies.
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_OPTIONAL);
    ok = cloud_require_new_ca(host.c_str(), 1) == 0;
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_REQUIRED);
  }
  // The fields are compared in order: lengths first, so memcmp reads no more than both DER buffers
  // hold, then the raw bytes exactly. A failed parse or fetch skips both.
  ok = ok && cloud_add_ca_to_tls(&got, host.c_str()) == 0 && got.raw.len == want.raw.len &&
       memcmp(got.raw.p, want.raw.p, want.raw.len) == 0;
  // Both certificates were initialised at the start, so freeing them is done on every path.
  mbedtls_x509_crt_free(&want);
  mbedtls_x509_crt_free(&got);
  return ok;
}

// Runs every DP report first, then every API call, then every module message, each in command-line
// order, and prints each return code.
void run_actions(const Options& o) {
  for (const DpArg& dp : o.dps) {
    // atoi gives 0 for non-numeric text. When the type equals PROP_STR or PROP_ENUM the text
    // itself is passed; otherwise the address of number is. For example, "--dp 5:1:42" passes
    // &number holding 42.
    int32_t number = atoi(dp.value.c_str());
    void* value = dp.type == PROP_STR || dp.type == PROP_ENUM ? const_cast<char*>(dp.value.c_str())
                                                              : static_cast<void*>(&number);
    const int rc = zubo_ipc_dp_report(nullptr, static_cast<uint8_t>(dp.id), static_cast<DpPropType>(dp.type), value, 1);
    out("dp " + std::to_string(dp.id) + " " + std::to_string(rc));
  }
  for (const ApiArg& a : o.apis) {
    cJSON* result = nullptr;
    // result may stay null. json_text then prints "(null)", and cJSON_Delete does nothing with
    // null.
    const int rc = zubo_iot_httpc_common_post(a.name.c_str(), a.version.c_str(), nullptr, zubo_iot_get_gw_id(),
                                              a.body.c_str(), nullptr, &result);
    out("api " + a.name + " " + std::to_string(rc) + " " + json_text(result));
    cJSON_Delete(result);
  }
  for (const MotoArg& m : o.motos) {
    // Published through the channel's module operations; only the return code is printed.
    const int rc = GetMotoMqttInstance()->ops.MotoPublishMqttMsg(m.id.c_str(), m.protocol, m.msg.c_str());
    out("moto " + m.id + " " + std::to_string(rc));
  }
}

}  // namespace

// The order matters: options, board root and network hooks, the stored identity, SDK init, CA
// check, targets, start, online wait, actions.
int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    // Exit code 2 is for usage errors and 1 for failures at run time.
    return 2;
  }
  if (!std::filesystem::is_directory(o.storage)) {
    std::fprintf(stderr, "ipcsdk: %s is not a directory\n", o.storage.c_str());
    return 2;
  }
  // Ignoring SIGPIPE makes a write to a closed socket return an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Only error-level SDK logging, sent to stderr, so stdout carries only this tool's lines.
  uni_log_create_manage(LOG_LEVEL_ERR, 1024, [](const char* line) { std::fputs(line, stderr); });
  plat_set_board_root(o.storage);
  wf_register_hooks(&kHostNetwork);
  // Static storage keeps param for the life of the process.
  static IpcSdkInitParam param{};
  if (!read_identity(&param)) {
    std::fprintf(stderr, "ipcsdk: %s holds no activated device\n", o.storage.c_str());
    return 1;
  }
  snprintf(param.storage_path, sizeof param.storage_path, "%s", kStorePath);
  param.net_status_cb = [](uint8_t s) {
    // exchange stores the new status and returns the old one, so repeats print nothing: statuses
    // 0, 0, 1 print "status 0" and then "status 1".
    if (g_status.exchange(s) != s) out("status " + std::to_string(s));
  };
  param.reset_cb = [](int reason) { out("reset " + std::to_string(reason)); };
  out(zubo_ipc_get_sdk_info());
  if (const int rc = zubo_ipc_init_sdk(&param); rc != 0) {
    std::fprintf(stderr, "ipcsdk: init %d\n", rc);
    return 1;
  }
  // The records as the device core reads them, for the CA fetch; the start reads them again.
  GwCntl* gw = get_gw_cntl();
  wd_gw_base_if_read(&gw->gw_bi);
  wd_gw_desc_if_read(&gw->gw_if);
  wd_gw_wsm_read(&gw->gw_wsm);
  wd_gw_actv_if_read(&gw->gw_ai);
  // The cloud's host is checked first, then the MQTT host from the activation record, but only if
  // it is set and differs.
  std::vector<std::string> hosts = {host_of(o.cloud)};
  if (const std::string mq = host_of(gw->gw_ai.mqs_url); !mq.empty() && mq != hosts[0]) hosts.push_back(mq);
  for (const std::string& h : hosts) {
    // Any mismatch stops the tool before the SDK is started.
    if (!pin_ca(h, o.ca)) {
      std::fprintf(stderr, "ipcsdk: the cloud's CA for %s is not the one in %s\n", h.c_str(), o.ca.c_str());
      return 1;
    }
  }
  *gw = GwCntl{};
  install_targets();
  if (const int rc = zubo_ipc_start_sdk(1, ""); rc != 0) {
    std::fprintf(stderr, "ipcsdk: start %d\n", rc);
    return 1;
  }
  // The deadline is computed once. With --wait 10 and online after 3 s, the actions and incoming
  // messages get the remaining 7 s or so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.wait_s);
  while (zubo_ipc_check_online() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Checked again because the loop also ends when the deadline passes.
  if (zubo_ipc_check_online() != 1) {
    std::fprintf(stderr, "ipcsdk: not online within %d s\n", o.wait_s);
    return 1;
  }
  out("online");
  run_actions(o);
  // Keeps printing incoming messages until the deadline; if the deadline has already passed, this
  // returns at once.
  std::this_thread::sleep_until(deadline);
  // The SDK's threads run on: leave without tearing them down.
  std::fflush(stdout);
  // _exit skips stdio's own flushing, hence the explicit fflush just above.
  _exit(0);
}
