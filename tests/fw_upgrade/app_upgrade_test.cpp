// Firmware upgrades end to end on the simulated board: the cloud's upgrade
// request over MQTT, the device core's fetch and download, the application's
// file and its upgrade script; and the silent check of a device online.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/sim.h"
#include "src/Control/SdkGlue.h"
#include "tests/fw_upgrade/upgrade_fixture.h"
#include "tests/sdk_glue/board_fixture.h"
#include "tests/support/md5_hex.h"
#include "tests/support/netns.h"
#include "tests/support/online_device.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_dev_map.h"
#include "zubo_iot_sdk/gw_upgrade.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_download.h"

namespace {

using zubo_test::md5_hex;
using zubo_test::wait_for;

constexpr char kFile[] = "fw.bin";
constexpr char kImagePath[] = "/dev/QX410KP_APP.bin";
constexpr char kScript[] = "/dev/upgrade.sh";
// kTeardown and kMediaStart are the board commands that mark the media system going down and
// coming back; outcome and the tests search the board's command log for them to check the order of
// the upgrade steps.
constexpr char kTeardown[] = "rmmod mi_ao";
constexpr char kMediaStart[] = "insmod /customer/ko/nvp6124b.ko";
constexpr char kSilentApi[] = "zubo.device.upgrade.silent.get";

// Counts the dp commands delivered to the test's dp_cmd_cb, so the tampered-image test can tell
// that the cloud's commands are handled again after a failed upgrade.
std::atomic<int> g_dp_cmds{0};
std::mutex g_informed_lock;
// Every FwUpgradeInfo passed to record_inform, copied under g_informed_lock because the
// timer-driven silent check may append while the test reads.
std::vector<FwUpgradeInfo> g_informed;

// Installed as upgrade_inform_cb only in SilentCheckPeriodsAndHook; it records the offer and
// returns 0.
int record_inform(const FwUpgradeInfo* fw) {
  std::lock_guard lock(g_informed_lock);
  g_informed.push_back(*fw);
  return 0;
}

size_t informed() {
  std::lock_guard lock(g_informed_lock);
  return g_informed.size();
}

class AppUpgrade : public MediaBoardTest {
 protected:
  // The order matters: the network namespace comes first, then the board, then the controller's
  // mutexes, device map and message module; only after that is the fetch message registered,
  // because __get_upgrd_if_cb is reached through that message id. The device goes online before
  // the upgrade callbacks are set, and each HasFatalFailure check ends SetUp once a helper has
  // failed.
  void SetUp() override {
    ASSERT_TRUE(zubo_test::enter_process_netns());
    MediaBoardTest::SetUp();
    write("/customer/upgrade.sh", "#!/bin/sh\n");
    sim_script_command(kScript, "", 0);
    GwCntl* gw = get_gw_cntl();
    ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
    ASSERT_EQ(CreateMutexAndInit(&gw->dev_mutex), 0);
    gw->dev_map = hashmap_create(GW_DEV_MAP_BUCKETS, nullptr, nullptr);
    ASSERT_EQ(cmmod_init(), 0);
    // The fetch message, registered as the device core's init does.
    ASSERT_EQ(cmmod_get_free_msgid(&gw->msg_get_upgrd_if), 0);
    ASSERT_EQ(cmmod_reg_msgcb(gw->msg_get_upgrd_if, __get_upgrd_if_cb), 0);
    dev_.bring_up(schema_of_one_bool());
    if (HasFatalFailure()) return;
    dev_.go_online();
    if (HasFatalFailure()) return;
    dev_.cloud_subscribe({zubo_test::kOut});
    if (HasFatalFailure()) return;
    gw->cbs.upgrade_inform_cb = IPC_APP_upgrade_inform_cb;
    gw->cbs.dp_cmd_cb = [](const DpCommand*) { g_dp_cmds.fetch_add(1); };
    // A short retry pause keeps the dropped-connection and cut-download cases within the tests'
    // waits.
    httpc_download_set_retry_pause_ms(10);
    files_ = fw_test::temp_dir();
  }
  void TearDown() override {
    // Waits for any upgrade job to end, so none is still running while the device and the board
    // are torn down.
    ASSERT_TRUE(wait_for([] { return gw_upgrade_running() == 0; }, 60000));
    dev_.shut_down();
    MediaBoardTest::TearDown();
    std::filesystem::remove_all(files_);
  }
  static std::string schema_of_one_bool() { return R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])"; }

  // Offers image as type-0 firmware (extra: members of the registry entry); its URL.
  std::string offer(const std::string& image, bool silent = false, const std::string& extra = "") {
    // The test cloud serves the image under kFile from files_, and the registry entry then names
    // that file.
    const std::string url = fw_test::serve(*dev_.cloud_, files_, kFile, image);
    register_firmware(silent, extra);
    return url;
  }
  // Offers image and reads the offer back from the cloud into *fw.
  void offered_info(const std::string& image, FwUpgradeInfo* fw) {
    offer(image);
    cJSON* result = nullptr;
    ASSERT_EQ(http_gw_check_upgrade_info(0, &result), 0);
    // The fill result is checked only after cJSON_Delete, so the tree is freed whether or not the
    // fill succeeded.
    const int filled = gw_upgrade_info_fill(result, 0, fw);
    cJSON_Delete(result);
    ASSERT_EQ(filled, 0);
  }
  void register_firmware(bool silent, const std::string& extra) {
    EXPECT_TRUE(dev_.cloud_->ok(R"({"cmd":"device","device":)" +
                                iot_test::device_json(fw_test::firmware_json(kFile, silent, extra)) + "}"));
  }

  // The cloud's upgrade request; the media system is taken down at once.
  void request_upgrade() {
    // from_ marks where this request's commands begin in the board log, so outcome and the checks
    // see only commands that came after it; protocol 15 with firmwareType 0 is the upgrade
    // request.
    from_ = int(commands().size());
    ASSERT_EQ(dev_.cloud_publish(zubo_test::kIn, 15, R"({"firmwareType":0})"), 0);
  }
  // True when the script ran, false when the media came back without it.
  bool outcome() {
    // First waits up to 60 s for either end: the script command after from_, or the media teardown
    // followed by a media start. Then it waits up to 10 s for the job to stop and the external
    // status to return to normal, so the next case starts idle.
    EXPECT_TRUE(wait_for(
        [&] {
          const int down = command_index(kTeardown, from_);
          return command_index(kScript, from_) >= 0 || (down >= 0 && command_index(kMediaStart, down) >= 0);
        },
        60000));
    EXPECT_TRUE(wait_for([] { return gw_upgrade_running() == 0 && get_gw_ext_stat() == EXT_STAT_NORMAL; }, 10000));
    return command_index(kScript, from_) >= 0;
  }
  // The percents of the protocol-16 messages up to the first 100 (or none for 10 s).
  std::vector<int> progress() {
    std::vector<int> out;
    // Stops at the first 100, or when no message arrives within 10 s. Messages of other protocols
    // are skipped, and the percent is read as text, so a progress value that is not a number makes
    // std::stoi throw.
    while (out.empty() || out.back() != 100) {
      const zubo_test::SeenMsg m = dev_.next_seen(10000);
      if (m.topic.empty()) break;
      zubo_test::Json msg(cJSON_Parse(m.payload.c_str()));
      const cJSON* proto = cJSON_GetObjectItemCaseSensitive(msg.get(), "protocol");
      if (!cJSON_IsNumber(proto) || proto->valueint != 16) continue;
      const std::string pct =
          iot_test::text_member(cJSON_GetObjectItemCaseSensitive(msg.get(), "data"), "progress");
      out.push_back(std::stoi(pct));
    }
    return out;
  }
  // Collects the cloud's log since the last take_log; the tests compare its statuses with the
  // GW_UG_STAT values the device reported.
  fw_test::CloudSeen seen() {
    fw_test::CloudSeen s;
    fw_test::add_log(*dev_.cloud_, &s);
    return s;
  }

  zubo_test::OnlineDevice dev_;
  std::string files_;
  // Index in the board's command log where the current case's commands begin; set by
  // request_upgrade, or directly before IPC_APP_upgrade_inform_cb is called.
  int from_ = 0;
};

TEST_F(AppUpgrade, CleanImageReachesTheScriptThroughTheRealPath) {
  // 300 * 1024 + 11 = 307211 bytes, a size that is not a round power-of-two multiple.
  const std::string image = fw_test::random_image(300 * 1024 + 11);
  const std::string url = offer(image);
  ASSERT_FALSE(url.empty());
  // The registry entry is replaced with one whose url carries a query string; each case then
  // checks that this query never appears on stdout.
  register_firmware(false, R"(,"url":")" + url + R"(?sign=SECRET0123")");
  const struct {
    const char* what;
    std::vector<std::string> faults;
  } cases[] = {
      {"clean", {}},
      {"dropped connections", {R"("kind":"drop","count":2)"}},
      {"cut, then the range ignored", {R"("kind":"cut","bytes":50000)", R"("kind":"range_200","after":1)"}},
      {"cut, then a wrong Content-Range start",
       {R"("kind":"cut","bytes":50000)", R"("kind":"range_shift","by":1,"after":1)"}},
  };
  // Each case removes the old image and drains the cloud log, installs its file faults plus a
  // pacing fault, and ends by clearing all faults so the next case sees a plain server.
  for (const auto& c : cases) {
    std::filesystem::remove(board(kImagePath));
    dev_.cloud_->take_log();
    for (const auto& f : c.faults) ASSERT_TRUE(fw_test::file_fault(*dev_.cloud_, kFile, f)) << f;
    // At a pace where the reports of one download never fill the MQTT client's
    // in-flight slots, as on the device's own link.
    ASSERT_TRUE(fw_test::file_fault(*dev_.cloud_, kFile, R"("kind":"pace","bytes_per_s":400000,"count":9)"));
    // stdout is captured only around the upgrade, so the logging checks see just this download.
    testing::internal::CaptureStdout();
    request_upgrade();
    const bool ran = outcome();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ran) << c.what;
    EXPECT_TRUE(read(kImagePath) == image) << c.what << ": byte-exact image";
    EXPECT_EQ(out.find("SECRET0123"), std::string::npos) << c.what << ": the URL's query is never logged";
    EXPECT_EQ(out.find(iot_test::kSecKey), std::string::npos) << c.what;
    // The required order is media teardown, then sync, then the copy of the upgrade script to
    // /dev/, with no media start after the teardown.
    const int down = command_index(kTeardown, from_);
    ASSERT_GE(down, 0) << c.what << ": the media system is taken down first";
    const int sync = command_index("sync", down);
    ASSERT_GT(sync, down) << c.what;
    EXPECT_GT(command_index("cp /customer/upgrade.sh /dev/", sync), sync) << c.what;
    EXPECT_EQ(command_index(kMediaStart, down), -1) << c.what << ": the media stays down for the new program";
    const auto pct = progress();
    ASSERT_GE(pct.size(), 2u) << c.what;
    // Only the clean case must report rising percents; the fault cases are held only to ending at
    // 100.
    if (c.faults.empty()) {
      EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end())) << c.what;
    }
    EXPECT_EQ(pct.back(), 100) << c.what;
    // A successful upgrade reports only the downloading status to the cloud.
    EXPECT_EQ(seen().statuses, std::vector<int>{GW_UG_STAT_DOWNLOADING}) << c.what;
    ASSERT_TRUE(dev_.cloud_->ok(R"({"cmd":"clear_faults"})"));
  }
}

TEST_F(AppUpgrade, TamperedOrShortImagesNeverRunTheScript) {
  const std::string image = fw_test::random_image(120 * 1024 + 3);
  const std::string url = offer(image);
  // The API fault answers with the right url and size but an hmac of 64 'C' characters, so only
  // the hmac disagrees with the served file.
  const std::string wrong_hmac = R"("kind":"result","count":1,"result":{"url":")" + url + R"(","size":")" +
                                 std::to_string(image.size()) + R"(","version":"1.2.12","hmac":")" +
                                 std::string(64, 'C') + "\"}";
  const struct {
    const char* what;
    std::string fault;
    bool on_api;
  } cases[] = {
      {"flipped byte", R"("kind":"flip","at":9000,"count":50)", false},
      {"extra bytes", R"("kind":"extra","bytes":7,"count":50)", false},
      {"file served short", R"("kind":"short","bytes":1000,"count":50)", false},
      {"wrong hmac", wrong_hmac, true},
  };
  // Running count of dp commands sent, so each case waits until exactly one more has reached
  // g_dp_cmds.
  int dp_cmds = 0;
  for (const auto& c : cases) {
    dev_.cloud_->take_log();
    // on_api chooses where the fault sits: on the upgrade-info API's reply, or on the file
    // download.
    ASSERT_TRUE(c.on_api ? dev_.cloud_->ok(R"({"cmd":"fault","api":"zubo.device.upgrade.get",)" + c.fault + "}")
                         : fw_test::file_fault(*dev_.cloud_, kFile, c.fault))
        << c.what;
    request_upgrade();
    EXPECT_FALSE(outcome()) << c.what;
    const int down = command_index(kTeardown, from_);
    ASSERT_GE(down, 0) << c.what;
    EXPECT_GT(command_index(kMediaStart, down), down) << c.what << ": media back";
    EXPECT_FALSE(std::filesystem::exists(board(kImagePath))) << c.what;
    // A refused image reports downloading and then failed, and the external status must be back to
    // normal.
    EXPECT_EQ(seen().statuses, (std::vector<int>{GW_UG_STAT_DOWNLOADING, GW_UG_STAT_FAILED})) << c.what;
    EXPECT_EQ(get_gw_ext_stat(), EXT_STAT_NORMAL) << c.what;
    // The cloud's next command is handled again.
    ASSERT_EQ(dev_.cloud_publish(zubo_test::kIn, 5, R"({"dps":{"1":true}})"), 0);
    ++dp_cmds;
    EXPECT_TRUE(wait_for([&] { return g_dp_cmds.load() == dp_cmds; }, 10000)) << c.what;
    ASSERT_TRUE(dev_.cloud_->ok(R"({"cmd":"clear_faults"})"));
  }
}

// The application's own checks behind the device core's: a given MD5 must
// match, and a second offer while it writes an image leaves that image alone.
TEST_F(AppUpgrade, ApplicationChecksTheMd5WhenGivenAndRefusesASecondOffer) {
  const std::string image = fw_test::random_image(64 * 1024);
  FwUpgradeInfo fw{};
  ASSERT_NO_FATAL_FAILURE(offered_info(image, &fw));
  const std::string md5 = md5_hex(image);
  const struct {
    const char* what;
    std::string md5;
    bool runs;
  } cases[] = {
      {"MD5 given, lower case", md5, true},
      {"MD5 wrong", std::string(32, '0'), false},
      {"no MD5", "", true},
  };
  for (const auto& c : cases) {
    // Each case starts from the offered info with only fw_md5 replaced; the empty case leaves that
    // field empty.
    FwUpgradeInfo given = fw;
    snprintf(given.fw_md5, sizeof given.fw_md5, "%s", c.md5.c_str());
    from_ = int(commands().size());
    set_gw_ext_stat(EXT_STAT_UPGRADING);
    ASSERT_EQ(IPC_APP_upgrade_inform_cb(&given), 0) << c.what;
    EXPECT_EQ(outcome(), c.runs) << c.what;
  }
  // A second offer while the first image is written is refused and changes nothing.
  ASSERT_TRUE(fw_test::file_fault(*dev_.cloud_, kFile, R"("kind":"delay","seconds":1.5)"));
  from_ = int(commands().size());
  ASSERT_EQ(IPC_APP_upgrade_inform_cb(&fw), 0);
  EXPECT_EQ(IPC_APP_upgrade_inform_cb(&fw), -1);
  EXPECT_TRUE(outcome());
  EXPECT_TRUE(read(kImagePath) == image);
  // A start the device core refuses brings the media back.
  ASSERT_TRUE(fw_test::file_fault(*dev_.cloud_, kFile, R"("kind":"delay","seconds":1.5)"));
  // The core's own job is started first, with a sink that consumes every block (remain 0) and a
  // finish callback that does nothing. The application's call, made while that job runs, returns
  // -1, and the media must be started again after its teardown.
  ASSERT_EQ(gw_upgrade_start(nullptr, &fw, [](const FwUpgradeInfo*, uint32_t, uint32_t, const uint8_t*, uint32_t,
                                              uint32_t* remain, void*) { *remain = 0; return 0; },
                             nullptr, [](const FwUpgradeInfo*, int, void*) {}, 0, 0),
            0);
  from_ = int(commands().size());
  EXPECT_EQ(IPC_APP_upgrade_inform_cb(&fw), -1);
  const int down = command_index(kTeardown, from_);
  ASSERT_GE(down, 0);
  EXPECT_GT(command_index(kMediaStart, down), down);
}

// With the progress-report flag the job publishes the percent itself: at its
// first block, then every 2 s; never 100, which is the application's to send.
TEST_F(AppUpgrade, JobReportsThePercentItselfWhenAsked) {
  const std::string image = fw_test::random_image(640 * 1024);
  FwUpgradeInfo fw{};
  ASSERT_NO_FATAL_FAILURE(offered_info(image, &fw));
  ASSERT_TRUE(fw_test::file_fault(*dev_.cloud_, kFile, R"("kind":"pace","bytes_per_s":150000)"));
  // Static so the capture-less lambda can store into it; -7 is only an initial value that a finish
  // with rc 0 must replace.
  static std::atomic<int> finish{-7};
  // The argument 1 before the final 0 asks the job to publish progress itself. At 150000 bytes/s,
  // 640 KiB (655360 bytes) takes about 4.4 s, which leaves room for the first-block report and at
  // least one 2 s timer report.
  ASSERT_EQ(gw_upgrade_start(nullptr, &fw,
                             [](const FwUpgradeInfo*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t* remain,
                                void*) {
                               *remain = 0;
                               return 0;
                             },
                             nullptr, [](const FwUpgradeInfo*, int rc, void*) { finish.store(rc); }, 1, 0),
            0);
  ASSERT_TRUE(wait_for([] { return gw_upgrade_running() == 0; }, 60000));
  EXPECT_EQ(finish.load(), 0);
  std::vector<int> pct;
  // Drains messages until 3 s pass with none; each protocol-16 message must carry firmware type 0.
  for (zubo_test::SeenMsg m = dev_.next_seen(3000); !m.topic.empty(); m = dev_.next_seen(3000)) {
    zubo_test::Json msg(cJSON_Parse(m.payload.c_str()));
    const cJSON* proto = cJSON_GetObjectItemCaseSensitive(msg.get(), "protocol");
    if (!cJSON_IsNumber(proto) || proto->valueint != 16) continue;
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(msg.get(), "data");
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(data, "firmwareType");
    EXPECT_TRUE(cJSON_IsNumber(type) && type->valueint == 0);
    pct.push_back(std::stoi(iot_test::text_member(data, "progress")));
  }
  const std::string shown = testing::PrintToString(pct);
  ASSERT_GE(pct.size(), 2u) << "the first block and the timer: " << shown;
  EXPECT_EQ(pct.front(), 0) << shown;
  EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end())) << shown;
  // The job never sends 100 itself, so the last percent must be at most 98, and above 0 once a
  // timer report has come.
  EXPECT_LE(pct.back(), 98) << shown;
  EXPECT_GT(pct.back(), 0) << shown;
}

TEST_F(AppUpgrade, SilentCheckPeriodsAndHook) {
  GwCntl* gw = get_gw_cntl();
  gw->cbs.upgrade_inform_cb = record_inform;
  ASSERT_EQ(cmmod_cr_tm_msg_hand(__gw_fw_ug__cb, nullptr, &gw->tm_fw_ug), 0);
  // kLong is 180000 times kShort, so in each phase only the period set to kShort can bring a
  // second check within the 20 s wait.
  constexpr uint32_t kShort = 20, kLong = 3600000;
  // No firmware: the next check after the "none" period.
  gw_upgrade_set_check_periods({kLong, kLong, kShort});
  dev_.cloud_->take_log();
  ASSERT_EQ(cmmod_start_tm_msg(gw->tm_fw_ug, kShort, TIMER_ONCE), 0);
  fw_test::CloudSeen s;
  // Two calls of the silent-check API show that the timer fired and then scheduled itself again
  // with the short period.
  EXPECT_TRUE(wait_for([&] { fw_test::add_log(*dev_.cloud_, &s); return s.calls(kSilentApi) >= 2; }, 20000));
  EXPECT_EQ(informed(), 0u);
  // Offered: the application hears of it with the https address; the next check
  // after the "offered" period.
  cmmod_stop_tm_msg(gw->tm_fw_ug);
  // A silent offer with an httpsUrl member: the application must receive that address and the
  // 1000-byte size, while nothing downloads.
  offer(fw_test::random_image(1000), true, R"(,"httpsUrl":"https://tls.test/fw.bin")");
  gw_upgrade_set_check_periods({kLong, kShort, kLong});
  s = {};
  dev_.cloud_->take_log();
  ASSERT_EQ(cmmod_start_tm_msg(gw->tm_fw_ug, kShort, TIMER_ONCE), 0);
  EXPECT_TRUE(wait_for([&] { fw_test::add_log(*dev_.cloud_, &s); return s.calls(kSilentApi) >= 2; }, 20000));
  ASSERT_GE(informed(), 1u);
  {
    std::lock_guard lock(g_informed_lock);
    EXPECT_STREQ(g_informed[0].fw_url, "https://tls.test/fw.bin");
    EXPECT_EQ(g_informed[0].file_size, 1000u);
  }
  EXPECT_EQ(get_gw_ext_stat(), EXT_STAT_NORMAL) << "nothing downloads";
  // A hook that handles it: the application is not told, the status is normal.
  cmmod_stop_tm_msg(gw->tm_fw_ug);
  static std::atomic<int> hooks{0};
  // A hook that sets *handled to 1 takes the offer itself; two hook calls with no new record show
  // that the application is skipped each time. The counter is static because the lambda captures
  // nothing.
  gw_set_pre_upgrade_cb([](int* handled, const FwUpgradeInfo*) {
    hooks.fetch_add(1);
    *handled = 1;
  });
  const size_t before = informed();
  s = {};
  dev_.cloud_->take_log();
  ASSERT_EQ(cmmod_start_tm_msg(gw->tm_fw_ug, kShort, TIMER_ONCE), 0);
  EXPECT_TRUE(wait_for([&] { fw_test::add_log(*dev_.cloud_, &s); return hooks.load() >= 2; }, 20000));
  cmmod_stop_tm_msg(gw->tm_fw_ug);
  EXPECT_EQ(informed(), before);
  EXPECT_EQ(get_gw_ext_stat(), EXT_STAT_NORMAL);
  // Clearing the hook keeps it from acting in later tests in the same process.
  gw_set_pre_upgrade_cb(nullptr);
}

}  // namespace
