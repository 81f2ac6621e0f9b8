// The upgrade info taken from a cloud reply, the device core's download percent,
// and the rate limit of the camera SDK's progress report.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/mono_clock.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_upgrade.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

// Exactly 64 upper-case hex characters, the only digest form the fill accepts.
constexpr char kHmac[] = "222D4F827941646A73AC412AFCA3F614F994C2F9E3637C1D3CBCB1A88DFC71ED";

// Builds a reply with a fixed url, a size of "1024" and a version, followed by the given members.
std::string with(const std::string& members) {
  return R"({"url":"https://fw.test/a.bin?sig=1","size":"1024","version":"1.2.12",)" + members + "}";
}

// The size text must fit in 32 bits: "4294967295" is taken and "4294967296" is refused. A JSON
// number instead of text, a 256-character url, or any missing member also refuses the whole reply.
TEST(UpgradeInfo, RepliesAreTakenOnlyWhenEveryMemberIsWellFormed) {
  const std::string good_hmac = std::string(R"("hmac":")") + kHmac + "\"";
  struct Case {
    std::string reply;
    bool taken;
    const char* url;
    uint32_t size;
  } cases[] = {
      {with(good_hmac), true, "https://fw.test/a.bin?sig=1", 1024},
      {with(good_hmac + R"(,"httpsUrl":"https://tls.test/b.bin")"), true, "https://tls.test/b.bin", 1024},
      {R"({"url":"u","size":"4294967295","version":"v",)" + good_hmac + "}", true, "u", 4294967295u},
      {R"({"url":"u","size":"0","version":"v",)" + good_hmac + "}", true, "u", 0},
      // The digest: exactly 64 upper-case hex characters.
      {with(R"("hmac":")" + std::string(kHmac).substr(0, 63) + "\""), false, "", 0},
      {with(R"("hmac":")" + std::string(kHmac) + "0\""), false, "", 0},
      {with(R"("hmac":"222d4f827941646a73ac412afca3f614f994c2f9e3637c1d3cbcb1a88dfc71ed")"), false, "", 0},
      {with(R"("hmac":")" + std::string(kHmac).substr(0, 63) + "G\""), false, "", 0},
      // The size: a bounded decimal text.
      {R"({"url":"u","size":"4294967296","version":"v",)" + good_hmac + "}", false, "", 0},
      {R"({"url":"u","size":"-1","version":"v",)" + good_hmac + "}", false, "", 0},
      {R"({"url":"u","size":"12a","version":"v",)" + good_hmac + "}", false, "", 0},
      {R"({"url":"u","size":"","version":"v",)" + good_hmac + "}", false, "", 0},
      {R"({"url":"u","size":1024,"version":"v",)" + good_hmac + "}", false, "", 0},
      // Members missing, or an address that does not fit.
      {R"({"size":"1","version":"v",)" + good_hmac + "}", false, "", 0},
      {R"({"url":"u","version":"v",)" + good_hmac + "}", false, "", 0},
      {R"({"url":"u","size":"1",)" + good_hmac + "}", false, "", 0},
      {R"({"url":"u","size":"1","version":"v"})", false, "", 0},
      {R"({"url":")" + std::string(256, 'x') + R"(","size":"1","version":"v",)" + good_hmac + "}", false, "", 0},
  };
  for (const Case& c : cases) {
    cJSON* reply = cJSON_Parse(c.reply.c_str());
    ASSERT_NE(reply, nullptr) << c.reply;
    FwUpgradeInfo ug{};
    const int rc = gw_upgrade_info_fill(reply, 3, &ug);
    cJSON_Delete(reply);
    EXPECT_EQ(rc == 0, c.taken) << c.reply;
    if (!c.taken || rc != 0) continue;
    EXPECT_STREQ(ug.fw_url, c.url) << c.reply;
    EXPECT_EQ(ug.file_size, c.size) << c.reply;
    EXPECT_STREQ(ug.fw_hmac, kHmac);
    EXPECT_EQ(ug.fw_md5[0], '\0') << "the cloud side gives no MD5";
    EXPECT_EQ(ug.tp, 2) << "cloud type 3 is module type 2";
  }
}

// Points the table pins: 500 of 1000 gives 49 and 999 of 1000 gives 98, so the value never reaches
// 99 here. A size of 0 gives 0 at offset 0 but 98 at offset 5. 4000000000 of 4294967295 gives 93
// with no 32-bit overflow.
TEST(UpgradeInfo, PercentOfTheDownload) {
  const struct {
    uint32_t offset, size, percent;
  } cases[] = {
      {500, 1000, 49},           {0, 1000, 0},          {999, 1000, 98},        {25000000, 50000000, 49},
      {0, 0, 0},                 {5, 0, 98},            {42949671, 42949671, 98}, {4000000000u, 4294967295u, 93},
      {21474835, 42949671, 49},  {1, 42949672, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gw_upgrade_percent(c.offset, c.size), c.percent) << c.offset << " of " << c.size;
  }
}

// Guards g_lines between the log output callback and sent_reports().
std::mutex g_lines_lock;
std::vector<std::string> g_lines;

// Reports sent (as the debug line each sent report logs).
std::vector<int> sent_reports() {
  std::lock_guard lock(g_lines_lock);
  std::vector<int> out;
  for (const auto& l : g_lines) {
    // The marker is 29 characters long, so the number starts at at + 29; stoi skips any leading
    // spaces.
    const size_t at = l.find("mqtt report download percent:");
    if (at != std::string::npos) out.push_back(std::stoi(l.substr(at + 29)));
  }
  return out;
}

TEST(ProgressReport, AReportWithinASecondNeedsARiseOfMoreThanSevenOrTheEnd) {
  uni_time_init();
  ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_DEBUG, 1024, [](const char*) {}), 0);
  uni_log_set_usr_output([](const char* line, FILE*) {
    std::lock_guard lock(g_lines_lock);
    g_lines.emplace_back(line);
  });
  zubo_test::MonoClock clock;
  // Step times are seconds after t0, set through the test clock.
  const uint64_t t0 = clock.now_s() + 2;
  const struct {
    uint32_t at;  // seconds after t0
    uint32_t percent;
    bool sent;
  } steps[] = {
      {0, 10, true},  {1, 15, false}, {1, 18, true},  {3, 19, true},  {3, 19, false}, {3, 26, false},
      {4, 95, true},  {5, 96, true},  {5, 96, false}, {5, 95, true},  {5, 90, true},  {5, 94, false},
      {7, 100, true}, {7, 100, false},
  };
  std::vector<int> expected;
  for (const auto& s : steps) {
    clock.set_second(t0 + s.at);
    EXPECT_EQ(zubo_ipc_upgrade_progress_report(s.percent), 0);
    if (s.sent) expected.push_back(int(s.percent));
    EXPECT_EQ(sent_reports(), expected) << "at +" << s.at << " percent " << s.percent;
  }
  // 101 is out of range: it returns -1 and logs no report.
  EXPECT_EQ(zubo_ipc_upgrade_progress_report(101), -1);
  EXPECT_EQ(sent_reports(), expected);
  // Detaches the output callback so later tests do not append to g_lines.
  uni_log_set_usr_output(nullptr);
}

}  // namespace
