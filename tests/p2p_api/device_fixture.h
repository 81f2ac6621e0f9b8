/*
 * Sets up the library as device "dev1" for the signalling tests. Its signalling and log callbacks
 * write into one shared record, and the tests read that record back by message type and session
 * id. Offers are built here, and their TCP relay token points at a loopback listener that accepts
 * connections and never replies, so a session stays connecting until the test acts. SetUp clears
 * the shared record, sends the log to a temporary file, opens the listener and only then
 * initialises the library. TearDown deinitialises the library before closing the socket and the
 * file.
 */
#pragma once
// The library initialised as a device with recording callbacks; offers come from
// the test, their TCP relay token names a server that takes connections and never
// answers, so a session stays connecting until the test acts.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "p2p/src/relay/zubo_relay_machine.h"
#include "p2p/src/sdp/zubo_sdp.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_rtc.h"
#include "tests/support/text_io.h"
#include "tests/support/wait.h"

namespace p2p_api_test {

// One outgoing signalling text, tagged with the callback that carried it.
struct Out {
  std::string callback;  // "mqtt", "moto", "lan"
  std::string to;
  std::string text;
};

// Filled from library threads and read by the test thread, so every access takes the mutex.
struct Recorded {
  std::mutex mutex;
  std::vector<Out> out;
  std::vector<std::string> logs;
};

// Static storage because the callbacks are captureless lambdas, and they cannot reach the fixture
// instance.
inline Recorded& recorded() {
  static Recorded r;
  return r;
}

// Returns the string or integer value at text.member.name, with numbers as decimal text
// (close_reason 5 gives "5"), and "" when the value is absent or of another type.
inline std::string json_path(const std::string& text, const char* member, const char* name) {
  cJSON* root = cJSON_Parse(text.c_str());
  const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(root, member), name);
  std::string out = cJSON_IsString(v) ? v->valuestring : cJSON_IsNumber(v) ? std::to_string(v->valueint) : "";
  cJSON_Delete(root);
  return out;
}

// An SDP offer of a KCP caller with the given key text ("" for none).
inline std::string kcp_offer_sdp(const std::string& key_hex) {
  // The key text is copied into the fixed aes_key field by snprintf, so text longer than that
  // field is cut off.
  zubo_p2p_sdp_t d;
  zubo_p2p_sdp_init(&d, "stream0", "phone", "", "PhUf", "phonePassword0123456789x", ZUBO_P2P_SDP_SETUP_ACTPASS);
  zubo_p2p_sdp_add_media(&d, "zubo0", "zubo");
  zubo_p2p_sdp_add_application(&d, "AES/KCP", 6001, 4);
  snprintf(d.aes_key, sizeof(d.aes_key), "%s", key_hex.c_str());
  char buf[4096];
  const int n = zubo_p2p_sdp_build(&d, "offer", buf, sizeof(buf));
  zubo_p2p_sdp_free(&d);
  // Returns "" when the build reports no bytes.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class Device : public ::testing::Test {
 protected:
  // The record is static and outlives each test, so it is cleared before the library can call back
  // again.
  void SetUp() override {
    {
      std::lock_guard lock(recorded().mutex);
      recorded().out.clear();
      recorded().logs.clear();
    }
    log_ = tmpfile();
    zubo_p2p_log_set_quiet(1);
    zubo_p2p_log_set_file(log_);
    // Relay steps wait long enough for every case.
    relay_timing_t t = *relay_timing();
    t.step_limit = 60000;
    relay_set_timing(&t);
    // The address is zeroed, so the bind asks for port 0 and the kernel picks a free loopback
    // port; getsockname then reads which one.
    silent_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(silent_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(silent_, reinterpret_cast<sockaddr*>(&sa), &len);
    silent_port_ = ntohs(sa.sin_port);
    // Nothing ever accepts, so a relay client's connection completes from the backlog but gets no
    // answer.
    listen(silent_, 64);
    // Init comes last, once the callbacks, the log file and the listener exist.
    ASSERT_EQ(zubo_p2p_rtc_init(&options()), 0);
  }
  void TearDown() override {
    // Deinit comes first, so the library's last log lines still go to an open file.
    EXPECT_EQ(zubo_p2p_rtc_deinit(), 0);
    close(silent_);
    zubo_p2p_log_set_file(nullptr);
    fclose(log_);
  }

  // Virtual so a subclass can add callbacks; it returns the member, which stays alive while the
  // library is initialised.
  virtual rtc_options_t& options() {
    opt_ = rtc_options_t{};
    snprintf(opt_.local_id, sizeof(opt_.local_id), "dev1");
    opt_.signaling = [](const char* to, const char* text, int length) { return add("mqtt", to, text, length); };
    opt_.moto_signaling = [](const char* to, const char* text, int length) { return add("moto", to, text, length); };
    opt_.lan_signaling = [](const char* to, const char* text, int length) { return add("lan", to, text, length); };
    opt_.log = [](const char* text, int length) {
      std::lock_guard lock(recorded().mutex);
      recorded().logs.emplace_back(text, static_cast<size_t>(length));
      return 0;
    };
    opt_.max_channel_number = 4;
    // Six sessions is the limit that the limit test fills.
    opt_.max_session_number = 6;
    return opt_;
  }
  static int add(const char* kind, const char* to, const char* text, int length) {
    std::lock_guard lock(recorded().mutex);
    recorded().out.push_back({kind, to, std::string(text, static_cast<size_t>(length))});
    return 0;
  }

  // The credential text lets the log tests check that it is masked.
  std::string tcp_token() const {
    return R"({"urls":["tcp4:127.0.0.1:)" + std::to_string(silent_port_) +
           R"("],"domain":"d","sessionId":"relay-1","username":"u","credential":"relay-secret-cred"})";
  }
  // One offer from "phone" to "dev1".
  std::string offer(const std::string& sid, const std::string& header_extra = "", const std::string& key =
                                                                                     "00112233445566778899aabbccddeeff",
                    const std::string& msg_extra = "") const {
    // Printing a cJSON string gives the SDP escaped and in quotes, ready to embed.
    cJSON* sdp = cJSON_CreateString(kcp_offer_sdp(key).c_str());
    char* sdp_text = cJSON_PrintUnformatted(sdp);
    // header_extra goes inside the header after the type and msg_extra goes inside msg after
    // tcp_token; each must begin with a comma, e.g. ,"path":"lan".
    const std::string out = R"({"header":{"from":"phone","to":"dev1","sessionid":")" + sid +
                            R"(","type":"offer")" + header_extra + R"(},"msg":{"sdp":)" + sdp_text +
                            R"(,"tcp_token":)" + tcp_token() + msg_extra + "}}";
    cJSON_free(sdp_text);
    cJSON_Delete(sdp);
    return out;
  }
  static std::string message(const std::string& sid, const std::string& type, const std::string& msg,
                             const std::string& from = "phone", const std::string& to = "dev1") {
    // msg is inserted raw, so callers pass JSON such as "{}".
    return R"({"header":{"from":")" + from + R"(","to":")" + to + R"(","sessionid":")" + sid + R"(","type":")" +
           type + R"("},"msg":)" + msg + "}";
  }
  static void inject(const std::string& text) {
    // set_signaling returns 0 even for messages it later refuses; refusals show up only in the
    // log.
    ASSERT_EQ(zubo_p2p_rtc_set_signaling(nullptr, text.data(), static_cast<int>(text.size())), 0);
  }

  // Outgoing texts of that type (and session id when given).
  static std::vector<Out> out_of(const std::string& type, const std::string& sid = "") {
    // Copies matches under the lock, so callers get a snapshot that later callbacks do not change.
    std::lock_guard lock(recorded().mutex);
    std::vector<Out> r;
    for (const Out& o : recorded().out) {
      if (json_path(o.text, "header", "type") == type && (sid.empty() || json_path(o.text, "header", "sessionid") == sid)) {
        r.push_back(o);
      }
    }
    return r;
  }
  static std::string connection_log(const std::string& sid) {
    std::lock_guard lock(recorded().mutex);
    for (const auto& l : recorded().logs) {
      // Returns the first log record of type connection for this session id, or "" when there is
      // none.
      if (l.find(R"("type":"connection")") != std::string::npos && l.find("\"session_id\":\"" + sid + "\"") != std::string::npos) {
        return l;
      }
    }
    return "";
  }
  std::string log_text() { return zubo_test::file_text(log_); }
  size_t count_in_log(const std::string& what) {
    const std::string text = log_text();
    size_t n = 0;
    // The search resumes one character past each hit, so overlapping hits count too: "aa" in "aaa"
    // counts 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Offers sid and waits for its answer.
  void open_session(const std::string& sid) {
    inject(offer(sid));
    ASSERT_TRUE(zubo_test::wait_for([&] { return !out_of("answer", sid).empty(); }, 10000)) << sid;
  }

  FILE* log_ = nullptr;
  rtc_options_t opt_{};
  int silent_ = -1;
  int silent_port_ = 0;
};

}  // namespace p2p_api_test
