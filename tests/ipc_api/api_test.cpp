// The camera SDK API's own checks, without a cloud: the banner, refused init
// records, log level, the sniffer period, the heartbeat packet, refused
// direct-connect texts, null arguments of the time calls, free memory and the
// outside resolver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/log_seq.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

TEST(IpcApi, BannerHasFourLines) {
  const std::string banner = zubo_ipc_get_sdk_info();
  const std::string head =
      "<ZUBO IPC SDK V:4.8.10 >\r\n"
      "< ZUBO IOT SDK V:4.1.1 BS:30.01_PT:2.2_LAN:3.3_CAD:1.0.1_CD:1.0.0 >\r\n"
      "IPC DEFS < ENABLE_ECHO_SHOW:0 ENABLE_CHROMECAST:0 ENABLE_CLOUD_STORAGE:1 >'\r\n"
      "< BUILD AT:2021_10_28_20_27_45 BY ";
  const std::string tail = " FOR linux_wifi_wired AT arm-buildroot-linux-uclibcgnueabihf-ssc325 >\r\n";
  ASSERT_GT(banner.size(), head.size() + tail.size());
  EXPECT_EQ(banner.substr(0, head.size()), head);
  EXPECT_EQ(banner.substr(banner.size() - tail.size()), tail);
  const std::string builder = banner.substr(head.size(), banner.size() - head.size() - tail.size());
  EXPECT_FALSE(builder.empty());
  EXPECT_EQ(builder.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(zubo_ipc_get_sdk_info(), zubo_ipc_get_sdk_info());  // one constant text
}

TEST(IpcApi, RefusedInitRecords) {
  EXPECT_EQ(zubo_ipc_init_sdk(nullptr), -2);
  IpcSdkInitParam p{};
  memset(p.storage_path, 'a', 64);  // a 64-character path: more than the SDK base holds
  EXPECT_EQ(zubo_ipc_init_sdk(&p), -2);
  memset(p.storage_path, 'a', sizeof p.storage_path);  // not terminated
  EXPECT_EQ(zubo_ipc_init_sdk(&p), -2);
}

TEST(IpcApi, LogLevels) {
  ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_INFO, 1024, [](const char*) {}), 0);
  // The manager that drops every line goes with the case: a device the process
  // starts later makes its own.
  struct Release {
    ~Release() { uni_log_release(); }
  } release;
  struct LevelCase {
    uint32_t level;
    int result;
    uint32_t after;
  };
  const LevelCase cases[] = {{0, 0, 0}, {5, 0, 5}, {6, -2, 5}, {3, 0, 3}, {0xFFFFFFFF, -2, 3}, {4, 0, 4}};
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(zubo_ipc_set_log_level(c.level, "/not/used"), c.result);
    uint32_t level = 99;
    ASSERT_EQ(uni_log_get_level(&level), 0);
    EXPECT_EQ(level, c.after);
  }
  EXPECT_EQ(zubo_ipc_log_setting(2, stderr, 1), 0);
  uint32_t level = 99;
  ASSERT_EQ(uni_log_get_level(&level), 0);
  EXPECT_EQ(level, 2u);
  EXPECT_NE(zubo_ipc_log_setting(9, stderr, 1), 0);
  ASSERT_EQ(uni_log_get_level(&level), 0);
  EXPECT_EQ(level, 2u);
}

TEST(IpcApi, SnifferPeriodRange) {
  const std::pair<uint32_t, int> cases[] = {{0, -4}, {99, -4}, {100, 0}, {400, 0}, {2000, 0}, {2001, -4}};
  for (const auto& [period, result] : cases) EXPECT_EQ(zubo_ipc_set_sniffer_channel_time(period), result) << period;
}

TEST(IpcApi, HeartbeatPacket) {
  struct HbCase {
    bool buf;
    bool len;
    uint32_t size;
    int result;
    uint32_t len_after;
    const char* bytes;  // the buffer's first two bytes after the call
  };
  const HbCase cases[] = {
      {true, true, 2, 0, 2, "\xF0\x00"}, {true, true, 16, 0, 2, "\xF0\x00"}, {true, true, 1, -2, 1, "##"},
      {true, true, 0, -2, 0, "##"},      {false, true, 2, -2, 2, "##"},      {true, false, 2, -2, 0, "##"},
  };
  for (const HbCase& c : cases) {
    SCOPED_TRACE(c.size);
    uint8_t buf[16];
    memset(buf, '#', sizeof buf);
    uint32_t len = c.size;
    EXPECT_EQ(zubo_ipc_get_heartbeat_data(c.buf ? buf : nullptr, c.len ? &len : nullptr), c.result);
    if (c.len) {
      EXPECT_EQ(len, c.len_after);
    }
    EXPECT_EQ(memcmp(buf, c.bytes, 2), 0);
    EXPECT_EQ(buf[2], '#');
  }
}

TEST(IpcApi, RefusedDirectConnectTexts) {
  struct DcCase {
    const char* text;
    int source;
    int result;
  };
  const DcCase cases[] = {
      {R"({"s":"ap","t":"AYtok"})", 1, -2},
      {R"({"s":"ap","t":"AYtok"})", -1, -2},
      {nullptr, 0, -802},
      {"", 0, -802},
      {"not json", 0, -802},
      {R"({"s":"ap","t":)", 0, -802},
      {"{}", 0, -803},
      {R"({"s":"ap"})", 0, -803},
      {R"({"t":"AYtok"})", 0, -803},
      {R"({"s":1,"t":"AYtok"})", 0, -803},
      {R"({"s":"ap","t":7})", 0, -803},
      {R"({"s":null,"t":"AYtok"})", 0, -803},
      {R"({"s":"ap","t":["AYtok"]})", 0, -803},
      {R"(["ap","AYtok"])", 0, -803},
      {R"("ap")", 0, -803},
  };
  for (const DcCase& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(zubo_ipc_direct_connect(c.text, c.source), c.result);
  }
}

TEST(IpcApi, TimeCallsRefuseNullArguments) {
  uni_time_init();
  uint32_t t = 0;
  int32_t z = 0;
  EXPECT_EQ(zubo_ipc_get_service_time(nullptr, &z), -2);
  EXPECT_EQ(zubo_ipc_get_service_time(&t, nullptr), -2);
  EXPECT_EQ(zubo_ipc_get_service_time_force(nullptr, &z), -2);
  EXPECT_EQ(zubo_ipc_get_utc_time(nullptr), -2);
  EXPECT_EQ(zubo_ipc_get_local_time(0, nullptr), -2);
  EXPECT_EQ(zubo_ipc_get_local_time_now(nullptr), -2);
  EXPECT_EQ(zubo_ipc_check_in_dls(0, nullptr), -2);
}

}  // namespace

namespace {

// MemFree plus Cached of /proc/meminfo, read here line by line.
long free_and_cached_kb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long value = 0;
  std::string unit;
  long sum = 0;
  while (in >> key >> value) {
    if (key == "MemFree:" || key == "Cached:") sum += value;
    std::getline(in, unit);
  }
  return sum;
}

TEST(IpcApi, FreeMemoryIsFreePlusCached) {
  uint32_t got = 0;
  const long before = free_and_cached_kb();
  ASSERT_EQ(zubo_ipc_read_meminfo(&got), 0);
  const long after = free_and_cached_kb();
  ASSERT_GT(before, 0);
  // Other processes move the figures a little between the reads.
  constexpr long kSlackKb = 64 * 1024;
  EXPECT_GE(static_cast<long>(got), std::min(before, after) - kSlackKb);
  EXPECT_LE(static_cast<long>(got), std::max(before, after) + kSlackKb);
  EXPECT_EQ(zubo_ipc_read_meminfo(nullptr), -2);
}

TEST(IpcApi, RegisteredResolverAnswersNames) {
  ASSERT_EQ(zubo_ipc_register_gethostbyname([](const char* name, uint32_t* addr, void*) {
              if (strcmp(name, "camera.test") != 0) return -1;
              *addr = 0x0A000009;
              return 0;
            }),
            0);
  uint32_t addr = 0;
  const int rc = unw_gethostbyname("camera.test", &addr, nullptr);
  unw_register_gethostbyname(nullptr);  // the process's later cases resolve through the system
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(addr, 0x0A000009u);
}

}  // namespace

namespace {

// The notifications share one "notify" sequence, made on the first call.
TEST(IpcApi, OneNotifySequence) {
  LogSeq* first = nullptr;
  LogSeq* again = nullptr;
  ASSERT_EQ(notify_log_seq_init(&first), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(notify_log_seq_init(nullptr), 0);
  ASSERT_EQ(notify_log_seq_init(&again), 0);
  EXPECT_EQ(again, first);
  EXPECT_STREQ(first->name, "notify");
  EXPECT_EQ(first->end_cb, &log_notify_err_log_seq_cb);
  // An ending entry ends it; without the log service the rendered line is dropped.
  LogSeqEntry entry{};
  entry.id = 1;
  entry.type = LOG_SEQ_INT;
  entry.value.int_value = -2;
  EXPECT_EQ(insert_err_log_seq(first, &entry), 0);
  EXPECT_EQ(first->state, LOG_SEQ_ENDED);
}

}  // namespace
