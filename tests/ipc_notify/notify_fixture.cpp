/*
 * Implements the notify fixture. SetUp brings a device online with the cloud and storage stub,
 * starts the log service and subscribes to the output and log-sequence topics. The helpers
 * register a storage provider, move the clock, read DP reports and sequence lines, decrypt stored
 * blobs with an external script, and count stub calls. Both readers pull from one incoming stream
 * through next_on, which parks the other topic's messages in a backlog so neither reader loses
 * them. take_calls drains the cloud log, so each count covers only the time since the previous
 * take.
 */
#include "tests/ipc_notify/notify_fixture.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>

#include "tests/support/base64.h"
#include "tests/support/command.h"
#include "tests/support/json_path.h"
#include "tests/support/tree_paths.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_iot_sdk/mqc_app.h"

namespace notify_test {

namespace {

// The log callback is a capture-less lambda, so it reaches the running fixture only through this
// pointer. It is set after the base SetUp succeeds and cleared in TearDown.
NotifyTest* g_test = nullptr;

}  // namespace

void send_marker() { ASSERT_EQ(mqc_prot_data_rept_qos0(71, "{}"), 0); }

// The same seed always gives the same bytes, each the low eight bits of one mt19937 output. For 4
// bytes or more the ends are set to ff d8 and ff d9, so picture(4, s) is exactly ff d8 ff d9;
// shorter strings stay fully random.
std::string picture(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  if (size >= 4) {
    out[0] = '\xff';
    out[1] = '\xd8';
    out[size - 2] = '\xff';
    out[size - 1] = '\xd9';
  }
  return out;
}

void NotifyTest::SetUp() {
  // The cloud stub also listens for storage on port 443 and answers for the test storage domain.
  cloud_args = {"--listen", "storage=443", "--storage-domain", oss_test::kDomain};
  zubo_test::OnlineDeviceTest::SetUp();
  // After a fatal failure in the base setup, g_test stays null, so the log callback adds nothing.
  if (HasFatalFailure()) return;
  g_test = this;
  // The notification windows and the reused configuration are the process's: an
  // earlier case's have lapsed ten minutes on.
  advance_s(601);
  // Trace level sends every device log line into log_, which tests scan for leaked keys.
  uni_log_set_level(LOG_LEVEL_TRACE);
  uni_log_set_usr_output([](const char* line, FILE*) {
    if (g_test != nullptr) g_test->log_.add(line);
  });
  // Host names of the storage domain resolve through the stub's resolver.
  unw_register_gethostbyname(oss_test::resolve_storage);
  // (A folder left by an earlier process of the same pid may already stand.)
  ASSERT_TRUE(mkdir((root + "/logs").c_str(), 0755) == 0 || errno == EEXIST);
  // The log service is rooted at "/logs", the folder just made under root.
  ASSERT_EQ(log_serv_init(nullptr, "/logs"), 0);
  go_online();
  cloud_subscribe({zubo_test::kOut, kSeqTopic});
}

void NotifyTest::TearDown() {
  // The output is unhooked before g_test is cleared, so no late line is added to a fixture that is
  // being torn down.
  uni_log_set_usr_output(nullptr);
  g_test = nullptr;
  zubo_test::OnlineDeviceTest::TearDown();
}

oss_test::Provider NotifyTest::use(const std::string& name, const std::string& extra) {
  // azure gets its own shared-access token; every other provider gets kToken.
  const std::string token = name == "azure" ? kAzureToken : kToken;
  oss_test::Provider p = oss_test::provider(name, 443, ",\"token\":" + zubo_test::quoted(token) + extra);
  // Registers the device with an encryption key and the provider's settings as its Motion storage.
  // A refused registration fails the test but still returns the provider.
  EXPECT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" +
                         iot_test::device_json(",\"encrypt_key\":\"k3T3cC0qC9uD7yY3\",\"storage\":{\"Motion\":" +
                                               p.json + "}") +
                         "}"));
  return p;
}

void NotifyTest::advance_s(uint32_t seconds) {
  advance_secs(seconds);
  // The device's POSIX time runs on that clock: set it back to the host's, which
  // the storage stub checks request dates against.
  uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
}

zubo_test::SeenMsg NotifyTest::next_on(const std::string& topic, int ms) {
  // Any message whose topic is not the requested one goes to the other backlog. When reading the
  // output topic, anything that is not output lands in the sequence backlog.
  std::deque<zubo_test::SeenMsg>& mine = topic == kSeqTopic ? seq_backlog_ : out_backlog_;
  std::deque<zubo_test::SeenMsg>& other = topic == kSeqTopic ? out_backlog_ : seq_backlog_;
  // A message parked by an earlier read of the other topic is served before the stream is read.
  if (!mine.empty()) {
    zubo_test::SeenMsg seen = mine.front();
    mine.pop_front();
    return seen;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    // Each read waits for the time left, at least 1 ms, so the last read before the deadline still
    // polls.
    zubo_test::SeenMsg seen = next_seen(left > 0 ? left : 1);
    // An empty topic means the read timed out, so the loop ends and returns an empty message.
    if (seen.topic.empty()) break;
    if (seen.topic == topic) return seen;
    other.push_back(seen);
  }
  return {};
}

// Output messages of other protocols are dropped here, not parked. All reads share one deadline,
// and the loop ends when next_on returns an empty message.
zubo_test::SeenMsg NotifyTest::next_protocol(const std::string& protocol, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    zubo_test::SeenMsg seen = next_on(zubo_test::kOut, left > 0 ? left : 1);
    if (seen.topic.empty() || protocol.empty() || seen.protocol == protocol) return seen;
  }
}

Report NotifyTest::next_report(int ms) {
  Report r;
  // Protocol "4" messages carry the DP map. A report with other than exactly one DP, or with a
  // non-string value, leaves dp at -1.
  const zubo_test::SeenMsg seen = next_protocol("4", ms);
  const zubo_test::Json data(cJSON_Parse(seen.data.c_str()));
  const cJSON* dps = cJSON_GetObjectItemCaseSensitive(data.get(), "dps");
  if (cJSON_GetArraySize(dps) != 1) return r;
  const cJSON* item = dps->child;
  if (!cJSON_IsString(item)) return r;
  // The DP id is the member's name, and its value is base64 text decoded to raw bytes.
  r.dp = std::stoi(item->string);
  r.value = zubo_test::from_base64(item->valuestring);
  return r;
}

std::string NotifyTest::next_seq_line(int ms) { return next_on(kSeqTopic, ms).payload; }

// Returns the HTTP status the stub saw, or -1 when the answer has no numeric status.
int NotifyTest::fetch(const std::string& url, std::string* body, std::string* verdict) {
  zubo_test::Json answer = cloud_->command("{\"cmd\":\"fetch\",\"url\":" + zubo_test::quoted(url) + "}");
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(answer.get(), "status");
  *body = zubo_test::from_base64(oss_test::text_member(answer.get(), "data"));
  if (verdict != nullptr) *verdict = oss_test::text_member(answer.get(), "verdict");
  return cJSON_IsNumber(status) ? status->valueint : -1;
}

std::string NotifyTest::decrypt(const std::string& blob, const std::string& key) {
  // The blob is written to a fixed file in broker_dir, overwritten on each call, and fed to the
  // script on standard input.
  const std::string in = broker_dir + "/blob.bin";
  std::ofstream(in, std::ios::binary) << blob;
  int status = -1;
  const std::string out = zubo_test::command_output("/usr/bin/python3 " + std::string(ZUBO_SOURCE_DIR) +
                                                        "/tools/testcloud/picture.py decrypt --key " + key + " < " + in,
                                                    &status);
  // Only a zero exit status counts: any failure of the script yields "".
  return status == 0 ? out : "";
}

NotifyTest::Calls NotifyTest::take_calls(const std::string& api) {
  Calls c;
  zubo_test::Json log = cloud_->take_log();
  // Each storage entry in the drained log is one put; only those with the verdict "stored" count
  // as stored.
  for (const cJSON* e : oss_test::entries(log.get(), "storage")) {
    ++c.puts;
    c.stored += oss_test::text_member(e, "verdict") == "stored" ? 1 : 0;
  }
  c.api = oss_test::api_count(log.get(), api);
  return c;
}

bool NotifyTest::fault(const std::string& json) { return cloud_->ok(json); }

}  // namespace notify_test
