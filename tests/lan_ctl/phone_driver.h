#pragma once
// tools/phone driven from C++: its command line in the phone's network namespace
// and a session process that takes one JSON request a line and answers each.
#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/testcloud.h"
#include "tests/support/tree_paths.h"

namespace lan_test {

inline constexpr char kDevIp[] = "192.0.2.10";
inline constexpr char kPhoneIp[] = "192.0.2.20";
inline constexpr char kDevId[] = "6c1234567890abcdefgh";
inline constexpr char kLocalKey[] = "fedcba9876543210";
inline constexpr char kProductKey[] = "keyabcdefgh12345";

inline zubo_test::Json parse(const std::string& text) { return zubo_test::Json(cJSON_Parse(text.c_str())); }

inline std::string str(const cJSON* j, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(j, name);
  return cJSON_IsString(m) ? m->valuestring : "<none>";
}

inline double num(const cJSON* j, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(j, name);
  return cJSON_IsNumber(m) ? m->valuedouble : -1;
}

inline bool flag(const cJSON* j, const char* name) { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j, name)); }

// tools/phone in the phone's namespace (empty: the caller's): "phone.py [consts] ARGS...".
inline std::vector<std::string> phone_argv(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   ZUBO_SOURCE_DIR + "/tools/phone/phone.py",
                                   "--disc-const",
                                   ZUBO_LAN_DISCOVERY_CONST,
                                   "--preact-const",
                                   ZUBO_LAN_PREACT_CONST,
                                   "--ap-const",
                                   ZUBO_LAN_AP_CONST};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return argv;
}

// One phone session process: a JSON request a line, a JSON answer a line.
class Phone {
 public:
  Phone(const std::string& ns, const std::string& local_key, const std::string& host = kDevIp)
      : proc_(phone_argv(ns, {"session", "--host", host, "--local-key", local_key}), "", true) {}
  zubo_test::Json req(const std::string& json, int ms = 15000) {
    if (!proc_.write_line(json)) return nullptr;
    return parse(proc_.read_line(ms));
  }
  // A request whose answer is read later with reply().
  bool post(const std::string& json) { return proc_.write_line(json); }
  zubo_test::Json reply(int ms = 15000) { return parse(proc_.read_line(ms)); }
  bool ok(const std::string& json) {
    const zubo_test::Json r = req(json);
    return r && flag(r.get(), "ok");
  }

 private:
  zubo_test::ChildProcess proc_;
};

// Reports and signalling reach a client once it sent a frame under the local
// key, as the app does with its first query of all DPs; the answer is read.
inline bool keyed(Phone& p, const std::string& conn = "a") {
  if (!p.ok(R"({"op":"send","conn":")" + conn + R"(","type":10,"seq":1,"json":{}})")) return false;
  const zubo_test::Json r = p.req(R"({"op":"recv","conn":")" + conn + R"(","timeout":5})");
  return r && flag(r.get(), "ok") && num(r.get(), "type") == 10;
}

}  // namespace lan_test
