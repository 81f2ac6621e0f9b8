// The online log service through a real broker: protocol 55 requests with their
// answers and end timers, the remote log terminals, log-sequence uploads with the
// flash fallback, the hourly run status and the environment property.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/log_serv/log_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/text_io.h"
#include "tests/support/wait.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/ws_db_gw.h"

namespace log_test {
namespace {

using zubo_test::file_text;
using zubo_test::wait_for;

// The device's outgoing topic, where protocol 55 answers appear as encrypted frames.
const std::string kDevice = std::string("smart/device/out/") + kDevId;

uint32_t level() {
  // 99 stays in place if the getter writes nothing.
  uint32_t out = 99;
  uni_log_get_level(&out);
  return out;
}

int request(const std::string& data) {
  // Data is spliced in raw, so "data" may end up as a non-object such as a bare string; the
  // message goes straight to the handler, not through the broker.
  cJSON* root = cJSON_Parse(("{\"protocol\":55,\"t\":1,\"data\":" + data + "}").c_str());
  const int ret = log_serv_handle_mqtt_req(root);
  cJSON_Delete(root);
  return ret;
}

// Absolute epoch seconds relative to now, e.g. ts(60) at 1000 gives "1060".
std::string ts(long from_now) { return std::to_string(static_cast<long>(time(nullptr)) + from_now); }

// The "data" of the next protocol-55 answer on the device's topic.
std::string next_answer(Subscriber& sub) {
  std::string frame;
  // An empty string means no frame arrived within the default 15 s, or the frame was not a
  // protocol 55 message with "data".
  if (!sub.next(&frame)) return "";
  cJSON* plain = cJSON_Parse(frame_plain(frame).c_str());
  std::string out;
  const cJSON* protocol = cJSON_GetObjectItemCaseSensitive(plain, "protocol");
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(plain, "data");
  if (cJSON_IsNumber(protocol) && protocol->valueint == 55 && data != nullptr) {
    char* text = cJSON_PrintUnformatted(data);
    out = text;
    cJSON_free(text);
  }
  cJSON_Delete(plain);
  return out;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST_F(LogServTest, LocalLogRaisesTheLevelAndRestoresTheFirstOne) {
  start();
  Subscriber sub(plain_port(), kDevice);
  ASSERT_TRUE(sub.ready());
  // The baseline that must come back once the last window ends.
  uni_log_set_level(1);
  struct Step {
    int level;
    long ends_in;  // seconds from the request
    int result;
    uint32_t level_after;
    const char* answer;
  } steps[] = {
      {5, -10, -1, 1, R"({"reqType":"localLog","data":{"ret":false}})"},
      {9, 60, -1, 1, R"({"reqType":"localLog","data":{"ret":false}})"},
      {5, 60, 0, 5, R"({"reqType":"localLog","data":{"ret":true}})"},
      {3, 2, 0, 3, R"({"reqType":"localLog","data":{"ret":true}})"},
  };
  // Rows in order: an end in the past and level 9 are both refused with the level unchanged; level
  // 5 for 60 s raises it and saves 1; level 3 ending in 2 s replaces both level and end.
  for (const Step& s : steps) {
    const std::string data =
        R"({"reqType":"localLog","level":)" + std::to_string(s.level) + R"(,"ts":)" + ts(s.ends_in) + "}";
    SCOPED_TRACE(data);
    EXPECT_EQ(s.result, request(data));
    EXPECT_EQ(s.level_after, level());
    EXPECT_EQ(next_answer(sub), s.answer);
  }
  // The second request moved the end forward; the level before the first comes back.
  EXPECT_TRUE(wait_for([] { return level() == 1; }, 10000));
  // Restored once: a later request saves the level anew.
  uni_log_set_level(2);
  EXPECT_EQ(0, request(R"({"reqType":"localLog","level":4,"ts":)" + ts(2) + "}"));
  EXPECT_EQ(4u, level());
  EXPECT_TRUE(wait_for([] { return level() == 2; }, 10000));
}

TEST_F(LogServTest, MalformedAndUnknownRequests) {
  start();
  Subscriber sub(plain_port(), kDevice);
  ASSERT_TRUE(sub.ready());
  // A null root is refused with -2 before any field is read.
  EXPECT_EQ(-2, log_serv_handle_mqtt_req(nullptr));
  struct Case {
    const char* data;
    int result;
  } cases[] = {
      {R"({"level":1})", -803},
      {R"({"reqType":7})", -803},
      {R"({"reqType":"localLog","level":1})", -803},
      {R"({"reqType":"localLog","ts":99999999999})", -803},
      {R"({"reqType":"lanLog","ts":99999999999})", -803},
      {R"({"reqType":"lanLog","port":6666})", -803},
      {R"({"reqType":"mqttRLog"})", -803},
      {R"("text")", -803},
  };
  // A missing or non-string reqType, a missing level, ts or port, and non-object data all give
  // -803; compare the first test, where a present but past ts gives -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(c.result, request(c.data));
  }
  // An unknown but well-formed reqType returns 0 and is answered with "not support".
  EXPECT_EQ(0, request(R"({"reqType":"fileLog","ts":1})"));
  EXPECT_EQ(next_answer(sub), R"({"reqType":"fileLog","data":"not support"})");
}

TEST_F(LogServTest, MqttRLogCopiesRawLinesUntilItsEnd) {
  start();
  Subscriber sub(plain_port(), std::string("log/realtime/") + kDevId);
  ASSERT_TRUE(sub.ready());
  uni_log_print_raw("before the request\n");
  ASSERT_EQ(0, request(R"({"reqType":"mqttRLog","ts":)" + ts(2) + "}"));
  for (int i = 0; i < 3; ++i) uni_log_print_raw("raw line %d\n", i);
  // Neither this line nor "after the end" may be copied; the check at the second window's first
  // message shows that both were skipped.
  PR_ERR("a prefixed line goes to the standard terminals only");
  std::string got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sub.next(&got));
    EXPECT_EQ(got, "raw line " + std::to_string(i) + "\n");
  }
  // After the end a line is not copied: a new window's first line comes next.
  const time_t end = time(nullptr) + 4;
  ASSERT_TRUE(wait_for([&] { return time(nullptr) >= end; }, 10000));
  uni_log_print_raw("after the end\n");
  ASSERT_EQ(0, request(R"({"reqType":"mqttRLog","ts":)" + ts(60) + "}"));
  uni_log_print_raw("second window\n");
  ASSERT_TRUE(sub.next(&got));
  EXPECT_EQ(got, "second window\n");
  // An end already past is refused with -1.
  EXPECT_EQ(-1, request(R"({"reqType":"mqttRLog","ts":)" + ts(-1) + "}"));
}

TEST_F(LogServTest, LanLogBroadcastsRawLinesUntilItsEnd) {
  start();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // A free port: another run of this case may be listening beside it.
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
  const std::string port = std::to_string(ntohs(a.sin_port));
  // A 5 s receive timeout keeps recv from blocking the test forever.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Port 0, port 70000 (above 65535) and an end 5 s ago are each refused with -1.
  EXPECT_EQ(-1, request(R"({"reqType":"lanLog","port":0,"ts":)" + ts(60) + "}"));
  EXPECT_EQ(-1, request(R"({"reqType":"lanLog","port":70000,"ts":)" + ts(60) + "}"));
  EXPECT_EQ(-1, request(R"({"reqType":"lanLog","port":)" + port + R"(,"ts":)" + ts(-5) + "}"));
  ASSERT_EQ(0, request(R"({"reqType":"lanLog","port":)" + port + R"(,"ts":)" + ts(2) + "}"));
  uni_log_print_raw("lan line %d", 1);
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  // The datagram carries the terminating NUL: 11 bytes for the 10-character text.
  ASSERT_EQ(n, static_cast<ssize_t>(strlen("lan line 1") + 1));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string("lan line 1", 11));
  const time_t end = time(nullptr) + 4;
  ASSERT_TRUE(wait_for([&] { return time(nullptr) >= end; }, 10000));
  uni_log_print_raw("after the end");
  tv = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // With a 1 s timeout a negative recv means no datagram came after the end.
  EXPECT_LT(recv(fd, buf, sizeof buf, 0), 0);
  close(fd);
}

TEST_F(LogServTest, LoggingThreadsNeverWaitForAStalledBroker) {
  start();
  ASSERT_EQ(0, request(R"({"reqType":"mqttRLog","ts":)" + ts(120) + "}"));
  // Freezes the broker while a real-time window is open, so publishes cannot complete.
  ASSERT_EQ(0, kill(broker_->pid(), SIGSTOP));
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string filler(200, 'x');
      for (int i = 0; i < 2000; ++i) uni_log_print_raw("thread %d line %d %s\n", t, i, filler.c_str());
      ++done;
    });
  }
  // Eight threads of 2000 lines of about 220 bytes each must all finish within 30 s while the
  // broker is frozen; SIGCONT follows so the session can recover before TearDown.
  EXPECT_TRUE(wait_for([&] { return done.load() == 8; }, 30000));
  kill(broker_->pid(), SIGCONT);
  for (auto& th : threads) th.join();
}

TEST_F(LogServTest, FirstAndEveryFifthRepeatedEndOfAnErrorSequenceIsUploaded) {
  start();
  Subscriber sub(plain_port(), std::string("log/log_seq/") + kDevId);
  ASSERT_TRUE(sub.ready());
  LogSeq* seq = nullptr;
  ASSERT_EQ(0, create_log_seq("http", log_serv_handle_err_log_seq_cb, &seq));
  LogSeqEntry step{};
  step.id = 1;
  step.type = LOG_SEQ_INT;
  step.value.int_value = 200;
  LogSeqEntry failure{};
  failure.id = 3;
  failure.type = LOG_SEQ_INT;
  failure.value.int_value = -7;
  // The same failure ends the sequence seven times in a row (repeat counts 0 to
  // 6): the first end and the fifth repeat post.
  for (int end = 0; end < 7; ++end) {
    ASSERT_EQ(0, reset_log_seq(seq));
    ASSERT_EQ(0, insert_log_seq(seq, &step));
    ASSERT_EQ(0, insert_err_log_seq(seq, &failure));
  }
  // Seven equal ends leave the repeat count of the last one.
  ASSERT_EQ(seq->erc, 6u);
  char* rendered = nullptr;
  // The rendered line holds "erc:6" and serves as a template; each expected upload differs only in
  // that count.
  ASSERT_EQ(0, make_log_seq_string(seq, &rendered));
  const std::string line = rendered;
  Free(rendered);
  // Direct ends with other counts post nothing.
  for (uint32_t count : {4u, 6u, 11u}) log_serv_handle_err_log_seq_cb(seq, 0, count);
  const char marker[] = "marker";
  char* copy = static_cast<char*>(Malloc(sizeof marker));
  memcpy(copy, marker, sizeof marker);
  // Goes through the same message id as a sequence upload; the test does not free copy after
  // posting.
  ASSERT_EQ(0, cmmod_post_msg(log_serv_get_log_seq_msgid(), copy, sizeof marker));
  std::string got;
  for (const char* erc : {"erc:0", "erc:5"}) {
    ASSERT_TRUE(sub.next(&got));
    std::string want = line;
    want.replace(want.find("erc:6"), 5, erc);
    EXPECT_EQ(got, want);
  }
  ASSERT_TRUE(sub.next(&got));
  EXPECT_EQ(got, "marker");
  release_log_seq(seq);
}

TEST_F(LogServTest, UploadsWaitInFilesWhileOfflineAndGoInOrderLater) {
  start();
  stop_broker();
  // 200-byte texts: five fill a file of 1024 bytes; the sixteenth file is the last.
  std::vector<std::string> texts;
  for (int i = 0; i < 90; ++i) {
    char head[16];
    snprintf(head, sizeof head, "seq%03d:", i);
    // Each text is 199 characters and is posted with its NUL as 200 bytes, e.g. "seq007:" followed
    // by 192 fill letters.
    texts.push_back(head + std::string(199 - strlen(head), 'a' + i % 26));
  }
  const uint16_t id = log_serv_get_log_seq_msgid();
  for (const auto& t : texts) {
    char* copy = static_cast<char*>(Malloc(static_cast<int>(t.size() + 1)));
    memcpy(copy, t.c_str(), t.size() + 1);
    ASSERT_EQ(0, cmmod_post_msg(id, copy, static_cast<uint32_t>(t.size() + 1)));
  }
  // 90 texts are posted, but only 16 files of five texts appear (80 texts) and no seventeenth
  // file.
  ASSERT_TRUE(wait_for([&] { return exists(file("logseq15")) && file_text(file("logseq15")).size() == 1000; }));
  EXPECT_FALSE(exists(file("logseq16")));
  for (int f = 0; f < 16; ++f) {
    const std::string content = file_text(file("logseq" + std::to_string(f)));
    EXPECT_EQ(content.size(), 1000u) << f;
    // File f starts with text f*5, e.g. logseq3 begins "seq015:".
    EXPECT_EQ(content.substr(0, 7), texts[static_cast<size_t>(f) * 5].substr(0, 7)) << f;
  }
  // Read through c_str so that NUL padding after the JSON, such as the 64-byte padded file of the
  // next test, is cut off.
  const auto stats = [this] { return std::string(file_text(file("log_seq_stat")).c_str()); };
  EXPECT_TRUE(wait_for([&] { return stats() == R"({"max":16,"last":15,"first":0})"; })) << stats();

  // The broker comes back first for the cloud's side only.
  ASSERT_EQ(0, system("nft add table inet hold && nft add chain inet hold out '{ type filter hook output priority 0; }' "
                      "&& nft add rule inet hold out tcp dport 8883 reject with tcp reset"));
  start_broker();
  Subscriber sub(plain_port(), std::string("log/log_seq/") + kDevId);
  ASSERT_TRUE(sub.ready());
  ASSERT_EQ(0, system("nft delete table inet hold"));
  ASSERT_TRUE(wait_for([] { return mqc_get_alive(); }, 20000));
  std::string got;
  for (int f = 0; f < 16; ++f) {
    ASSERT_TRUE(sub.next(&got, 30000)) << f;
    std::string want;
    // One upload per file: its five texts joined by "/" with no trailing separator.
    for (int i = 0; i < 5; ++i) want += texts[static_cast<size_t>(f) * 5 + i] + (i < 4 ? "/" : "");
    EXPECT_EQ(got, want) << f;
  }
  // After the last upload the counters drop to zero and the files are removed.
  ASSERT_TRUE(wait_for([&] { return stats() == R"({"max":0,"last":0,"first":0})"; }, 20000)) << stats();
  EXPECT_FALSE(exists(file("logseq0")));
  EXPECT_FALSE(exists(file("logseq15")));
}

// Stored files that cannot be read are logged and leave the list; the readable
// one after them is uploaded.
TEST_F(LogServTest, UnreadableStoredFilesAreLoggedAndSkipped) {
  const struct {
    const char* content;  // null: no file
    int code;             // in the log line, 0: read
  } kFiles[] = {{nullptr, -1001}, {"", -999}, {"no end", -1}, {"kept/", 0}};
  std::string stats = R"({"max":4,"last":3,"first":0})";
  // The stat file is padded to 64 bytes with NULs.
  stats.resize(64, '\0');
  std::ofstream(file("log_seq_stat")) << stats;
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    if (kFiles[i].content != nullptr) std::ofstream(file("logseq" + std::to_string(i))) << kFiles[i].content;
  }
  // The files exist before start(), so the service finds them when it starts.
  start();
  ASSERT_TRUE(wait_for([&] { return std::string(file_text(file("log_seq_stat")).c_str()) ==
                                    R"({"max":0,"last":0,"first":0})"; }, 20000));
  EXPECT_FALSE(exists(file("logseq3")));
  zubo_test::Lines& log = zubo_test::captured_log();
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    if (kFiles[i].code == 0) continue;
    // max in the log line counts the entries left, e.g. i = 1 gives "fir:1 max:3".
    const size_t max = std::size(kFiles) - i;
    EXPECT_EQ(log.count("read log file failed. " + file("logseq" + std::to_string(i)) + " " +
                        std::to_string(kFiles[i].code) + " fir:" + std::to_string(i) + " max:" + std::to_string(max)),
              1u)
        << i;
  }
  // Exactly three failures in total, so the readable file logs none.
  EXPECT_EQ(log.count("read log file failed."), 3u);
}

TEST_F(LogServTest, RunStatusIsPublishedEveryHour) {
  start();
  Subscriber sub(plain_port(), std::string("log/runstat/") + kDevId);
  ASSERT_TRUE(sub.ready());
  for (int hour = 1; hour <= 2; ++hour) {
    SCOPED_TRACE(hour);
    // Each offset moves the clock a further hour ahead, and one status message must follow within
    // 20 s.
    uni_system_set_clock_offset_ms(static_cast<uint64_t>(hour) * 3600 * 1000);
    std::string got;
    ASSERT_TRUE(sub.next(&got, 20000));
    cJSON* status = cJSON_Parse(got.c_str());
    ASSERT_NE(status, nullptr) << got;
    const double t = cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(status, "time"));
    EXPECT_NEAR(t, static_cast<double>(uni_time_get_posix()), 30.0);
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(status, "sum-t")));
    // The status carries -1 for "mem" in this host build.
    EXPECT_EQ(-1, cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(status, "mem")));
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(status, "rssi")));
    cJSON_Delete(status);
  }
}

TEST_F(LogServTest, EnvironmentIsSavedOnceOnlineAndRetriedAfterAFailure) {
  start("host_simulated_board");
  // The cloud fails the first property save once, forcing a retry.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.property.save","kind":"error","count":1})"));
  // The core counts as online once the device is bound.
  ASSERT_EQ(0, set_gw_ext_stat(EXT_STAT_BOUND));
  uint8_t* stored = nullptr;
  uint32_t len = 0;
  ASSERT_TRUE(wait_for([&] { return wd_common_read("em_sys_env", &stored, &len) == 0; }, 20000));
  // The record is 48 bytes, longer than the 20-character text, which is NUL-terminated inside it.
  EXPECT_EQ(len, 48u);
  EXPECT_STREQ(reinterpret_cast<char*>(stored), "host_simulated_board");
  wd_common_free(stored);
  zubo_test::Json log = cloud_->take_log();
  int saves = 0;
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, log.get()) {
    const cJSON* api = cJSON_GetObjectItemCaseSensitive(entry, "api");
    if (!cJSON_IsString(api) || strcmp(api->valuestring, "zubo.device.property.save") != 0) continue;
    ++saves;
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(entry, "body"), "value");
    ASSERT_TRUE(cJSON_IsString(value));
    EXPECT_STREQ(value->valuestring, R"({"embed_sys_env":"host_simulated_board"})");
  }
  // Two saves: the failed one and the retry with the same value.
  EXPECT_EQ(saves, 2);
}

}  // namespace
}  // namespace log_test
