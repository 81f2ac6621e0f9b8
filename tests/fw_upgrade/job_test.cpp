// The device core's side of an upgrade against the test cloud: the upgrade-info
// fetch and the application's callback, the download job with its status
// reports, its contiguity and size checks and its keyed digest.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/fw_upgrade/upgrade_fixture.h"
#include "tests/support/wait.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_upgrade.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_download.h"

namespace {

using zubo_test::wait_for;

// The file name under which each test serves its image and attaches faults, and which SetUp's
// registry offers as firmware type 0.
constexpr char kFile[] = "fw.bin";
// The digest the cloud must report for the 1024-byte vector image; the vector test compares it
// with the filled info before running any job.
constexpr char kVectorHmac[] = "222D4F827941646A73AC412AFCA3F614F994C2F9E3637C1D3CBCB1A88DFC71ED";
// The starting value of Sink::result, so a result still equal to it means sink_finish was never
// called; the failure cases check that the result is neither 0 nor this.
constexpr int kNone = 12345;

// What the application's callbacks received.
struct Sink {
  std::mutex lock;
  std::string bytes;
  bool contiguous = true;  // each block started where the last ended, or at 0
  // Offset just past the last block written, which the next block's offset is checked against.
  uint32_t next = 0;
  // Atomic because sink_finish stores it while the test thread polls finishes and then reads it.
  std::atomic<int> result{kNone};
  // run() waits until this reaches exactly 1, so a second finish for the same job would show up as
  // a count of 2.
  std::atomic<int> finishes{0};
};

int sink_data(const FwUpgradeInfo*, uint32_t, uint32_t offset, const uint8_t* data, uint32_t len, uint32_t* remain,
              void* priv) {
  auto* s = static_cast<Sink*>(priv);
  // Holds the lock so that bytes, contiguous and next change together for each block.
  std::lock_guard lock(s->lock);
  // A block at offset 0 never counts as a gap, so a job that starts over keeps contiguous true.
  // For example, blocks at 0 (4096 bytes) and then 4096 keep it true, but a block at 8192 after
  // those clears it.
  if (offset != 0 && offset != s->next) s->contiguous = false;
  // The string is grown first so that replace() can write at any offset, including past the
  // current end.
  if (s->bytes.size() < offset + len) s->bytes.resize(offset + len);
  s->bytes.replace(offset, len, reinterpret_cast<const char*>(data), len);
  // The string is cut to the end of this block, so bytes after it are dropped. For example, a
  // restart from 0 with 1024 bytes after 40000 had arrived leaves 1024 bytes.
  s->bytes.resize(offset + len);
  s->next = offset + len;
  *remain = 0;
  return 0;
}

void sink_finish(const FwUpgradeInfo*, int result, void* priv) {
  auto* s = static_cast<Sink*>(priv);
  // The result is stored before finishes is incremented, so a waiter that sees finishes == 1 also
  // sees this result.
  s->result.store(result);
  s->finishes.fetch_add(1);
}

// The application's upgrade callback and the pre-upgrade hook, recorded.
std::mutex g_seen_lock;
// Each FwUpgradeInfo is pushed as a copy, so the test can inspect it after the callback has
// returned.
std::vector<FwUpgradeInfo> g_informed;
std::atomic<int> g_hook_calls{0};
// The value the hook writes to *handled; each fetch case sets it to 0 or 1 before the fetch.
std::atomic<int> g_hook_handles{0};

// Records the information the application's upgrade callback is told, under g_seen_lock, and
// returns 0.
int record_inform(const FwUpgradeInfo* fw) {
  std::lock_guard lock(g_seen_lock);
  g_informed.push_back(*fw);
  return 0;
}

// Counts each call and answers with the handled value set for the current case.
void hook(int* handled, const FwUpgradeInfo*) {
  g_hook_calls.fetch_add(1);
  *handled = g_hook_handles.load();
}

class UpgradeJob : public iot_test::CloudTest {
 protected:
  // The mutex and the system timer are set up before start() registers the firmware member, and
  // the download retry pause is cut to 10 ms so that fault cases which retry finish quickly.
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
    ASSERT_EQ(system_timer_init(), 0);
    start({}, fw_test::firmware_json(kFile));
    // A failed ASSERT inside start() ends only start(), so this check is what stops the rest of
    // SetUp.
    if (HasFatalFailure()) return;
    dir_ = fw_test::temp_dir();
    httpc_download_set_retry_pause_ms(10);
    set_gw_ext_stat(EXT_STAT_NORMAL);
  }
  void TearDown() override {
    // Clears the pre-upgrade hook so a hook set by one test is not called in the next.
    gw_set_pre_upgrade_cb(nullptr);
    // Removes the temporary directory that holds the served image files.
    std::system(("rm -rf " + dir_).c_str());
  }

  // The cloud's offer of image as the fetch takes it.
  FwUpgradeInfo offer(const std::string& image) {
    // Writes image to a file in dir_ and registers it with the cloud; url_ keeps the served URL so
    // the fetch test can compare the URL the application is told.
    url_ = fw_test::serve(*cloud_, dir_, kFile, image);
    cJSON* result = nullptr;
    FwUpgradeInfo ug{};
    // Asks the cloud for upgrade information for type 0 and fills ug from the reply; the reply is
    // deleted right after, while ug is returned by value.
    EXPECT_EQ(http_gw_check_upgrade_info(0, &result), 0);
    EXPECT_EQ(gw_upgrade_info_fill(result, 0, &ug), 0);
    cJSON_Delete(result);
    return ug;
  }

  // Runs one job to its end; its finish result.
  int run(const FwUpgradeInfo& ug, Sink* sink) {
    // The data and finish callbacks both receive sink as their private pointer.
    EXPECT_EQ(gw_upgrade_start(nullptr, &ug, sink_data, sink, sink_finish, 0, 0), 0);
    // Waits both for the finish call and for the running flag to clear, because a start is refused
    // (-1) while a job still runs.
    EXPECT_TRUE(wait_for([&] { return sink->finishes.load() == 1 && gw_upgrade_running() == 0; }, 60000));
    return sink->result.load();
  }

  // The fetch as the MQTT upgrade request posts it.
  void fetch() {
    // Sets the upgrading status as the MQTT request does, so that each case can then check that
    // the fetch path returns it to normal.
    set_gw_ext_stat(EXT_STAT_UPGRADING);
    auto* ug = static_cast<UgMag*>(Malloc(sizeof(UgMag)));
    memset(ug, 0, sizeof *ug);
    // The message carries a zeroed UgMag from Malloc; the test never frees it and expects the
    // callback to leave msg.data null.
    MsgData msg{0, ug, sizeof *ug};
    __get_upgrd_if_cb(&msg);
    EXPECT_EQ(msg.data, nullptr);
  }

  // Drains the cloud's log, so each call sees only what happened since the previous drain or
  // take_log().
  fw_test::CloudSeen seen() {
    fw_test::CloudSeen s;
    fw_test::add_log(*cloud_, &s);
    return s;
  }

  GwCntl* gw = get_gw_cntl();
  std::string dir_;
  std::string url_;
};

TEST_F(UpgradeJob, CleanImageAndRecoverableFaultsFinishWithZero) {
  // 200 KiB plus 33 bytes, so the image size is not a multiple of 1024.
  const std::string image = fw_test::random_image(200 * 1024 + 33);
  const struct {
    const char* what;
    std::vector<std::string> faults;
  } cases[] = {
      {"clean", {}},
      {"dropped connection", {R"("kind":"drop","count":2)"}},
      {"cut, then resumed", {R"("kind":"cut","bytes":40000)"}},
      {"cut, then the range ignored", {R"("kind":"cut","bytes":40000)", R"("kind":"range_200","after":1)"}},
      {"cut, then a range from the wrong start",
       {R"("kind":"cut","bytes":40000)", R"("kind":"range_shift","by":1000,"after":1)"}},
  };
  for (const auto& c : cases) {
    const FwUpgradeInfo ug = offer(image);
    // Drops the log entries from offer() so that seen() holds only this job's status reports.
    cloud_->take_log();
    // Each fault applies to GETs of kFile; "drop" with count 2, for instance, drops two
    // connections before serving normally.
    for (const auto& f : c.faults) ASSERT_TRUE(fw_test::file_fault(*cloud_, kFile, f)) << f;
    Sink sink;
    EXPECT_EQ(run(ug, &sink), 0) << c.what;
    EXPECT_TRUE(sink.bytes == image) << c.what;
    const auto s = seen();
    // Recovered faults leave exactly one DOWNLOADING report and no FAILED report.
    EXPECT_EQ(s.statuses, std::vector<int>{GW_UG_STAT_DOWNLOADING}) << c.what;
    EXPECT_EQ(get_gw_ext_stat(), EXT_STAT_NORMAL) << c.what;
    // Clears the faults so the next case starts from a clean cloud.
    ASSERT_TRUE(cloud_->ok(R"({"cmd":"clear_faults"})"));
  }
}

TEST_F(UpgradeJob, TamperedOrIncompleteImagesFail) {
  const std::string image = fw_test::random_image(100 * 1024 + 5);
  const struct {
    const char* what;
    const char* fault;  // on every GET of the file
    bool wrong_hmac;
    bool digest_mismatch;  // else the download itself fails
  } cases[] = {
      {"flipped byte", R"("kind":"flip","at":70000,"count":50)", false, true},
      {"extra bytes", R"("kind":"extra","bytes":3,"count":50)", false, false},
      {"served short", R"("kind":"short","bytes":100,"count":50)", false, false},
      {"wrong hmac", nullptr, true, true},
  };
  for (const auto& c : cases) {
    FwUpgradeInfo ug = offer(image);
    // Swaps one character between 'A' and 'B', so the digest keeps the 64-upper-case-hex form the
    // fill requires but no longer matches the image.
    if (c.wrong_hmac) ug.fw_hmac[10] = ug.fw_hmac[10] == 'A' ? 'B' : 'A';
    cloud_->take_log();
    if (c.fault != nullptr) {
      ASSERT_TRUE(fw_test::file_fault(*cloud_, kFile, c.fault));
    }
    Sink sink;
    const int result = run(ug, &sink);
    // A digest mismatch finishes with exactly -1, while a failed download only has to finish with
    // something other than 0 and other than the kNone start value.
    if (c.digest_mismatch) {
      EXPECT_EQ(result, -1) << c.what;
    } else {
      EXPECT_NE(result, 0) << c.what;
      EXPECT_NE(result, kNone) << c.what;
    }
    // Even with extra bytes served past the announced size, the application never receives more
    // than file_size bytes.
    EXPECT_LE(sink.bytes.size(), image.size()) << c.what << ": nothing beyond the size reaches the application";
    // Each failure reports DOWNLOADING and then FAILED, in that order.
    EXPECT_EQ(seen().statuses, (std::vector<int>{GW_UG_STAT_DOWNLOADING, GW_UG_STAT_FAILED})) << c.what;
    EXPECT_EQ(get_gw_ext_stat(), EXT_STAT_NORMAL) << c.what;
    ASSERT_TRUE(cloud_->ok(R"({"cmd":"clear_faults"})"));
  }
}

// 1024 bytes (0..255 four times) under the secret key 0123456789abcdef.
TEST_F(UpgradeJob, DigestVectorAndItsLowerCaseForm) {
  std::string image;
  // Each byte is its index modulo 256.
  for (int i = 0; i < 1024; ++i) image += static_cast<char>(i & 0xFF);
  unsigned char sha[32];
  // Checks the SHA-256 of the built image against a fixed value before offer(), so that a mismatch
  // later points at the digest path rather than at the image.
  SHA256(reinterpret_cast<const unsigned char*>(image.data()), image.size(), sha);
  std::string sha_hex;
  for (unsigned char b : sha) {
    char two[3];
    snprintf(two, sizeof two, "%02X", b);
    sha_hex += two;
  }
  ASSERT_EQ(sha_hex, "785B0751FC2C53DC14A4CE3D800E69EF9CE1009EB327CCF458AFE09C242C26C9");
  FwUpgradeInfo ug = offer(image);
  ASSERT_STREQ(ug.fw_hmac, kVectorHmac) << "the cloud's digest";
  EXPECT_EQ(ug.file_size, 1024u);
  Sink good;
  EXPECT_EQ(run(ug, &good), 0);
  // Every block arrived in order, with no gap in the offsets.
  EXPECT_TRUE(good.contiguous);
  // Lower-casing the expected digest makes the job finish with -1, so the comparison with the
  // computed digest is case-sensitive.
  for (char& c : ug.fw_hmac) c = static_cast<char>(tolower(c));
  Sink lower;
  EXPECT_EQ(run(ug, &lower), -1);
}

TEST_F(UpgradeJob, ASecondStartIsRefusedWhileOneRuns) {
  const FwUpgradeInfo ug = offer(fw_test::random_image(4096));
  // Each GET waits 1.5 s, which keeps the first job running while the other threads try to start
  // theirs.
  ASSERT_TRUE(fw_test::file_fault(*cloud_, kFile, R"("kind":"delay","seconds":1.5)"));
  // Many at once: exactly one job starts.
  Sink sinks[8];
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> threads;
  for (Sink& s : sinks) {
    threads.emplace_back([&] {
      // All eight threads share ug, and each one passes its own sink.
      const int rc = gw_upgrade_start(nullptr, &ug, sink_data, &s, sink_finish, 0, 0);
      (rc == 0 ? started : refused).fetch_add(1);
      EXPECT_TRUE(rc == 0 || rc == -1) << rc;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  Sink late;
  // A start made after the threads have joined, while the first job still runs, is also refused.
  EXPECT_EQ(gw_upgrade_start(nullptr, &ug, sink_data, &late, sink_finish, 0, 0), -1);
  ASSERT_TRUE(wait_for([] { return gw_upgrade_running() == 0; }, 30000));
  int finished = 0;
  for (Sink& s : sinks) finished += s.finishes.load();
  // Only the sink of the started job gets a finish call; refused starts never call sink_finish.
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(gw_upgrade_start(nullptr, nullptr, sink_data, &late, sink_finish, 0, 0), -2);
  EXPECT_EQ(gw_upgrade_start(nullptr, &ug, nullptr, &late, sink_finish, 0, 0), -2);
  EXPECT_EQ(late.finishes.load(), 0);
  // Once the first job has ended, a new start succeeds.
  EXPECT_EQ(run(ug, &late), 0) << "a new job once the first ended";
}

TEST_F(UpgradeJob, FetchTellsTheApplicationOrReportsTheFailure) {
  const std::string image = fw_test::random_image(2048);
  // Serves the image so that url_ and the image size are the values told for cases without a
  // replaced reply.
  offer(image);
  const std::string hmac = "\"" + std::string(64, 'A') + "\"";
  // A well-formed reply with size "2048" and a 64-'A' digest, extended by the "httpsUrl wins"
  // case.
  const std::string reply = R"({"url":"https://a.test/f?x=1","size":"2048","version":"9.9.9","hmac":)" + hmac;
  const struct {
    const char* what;
    std::string fault;  // on upgrade.get
    bool callback;
    int hook_handles;  // -1: no hook
    bool informed;
    const char* url;  // as told
  } cases[] = {
      {"offered", "", true, -1, true, nullptr},
      {"httpsUrl wins", R"("kind":"result","result":)" + reply + R"(,"httpsUrl":"https://b.test/f"})", true, -1,
       true, "https://b.test/f"},
      {"hook lets it through", "", true, 0, true, nullptr},
      {"hook handles it", "", true, 1, false, nullptr},
      {"no callback", "", false, -1, false, nullptr},
      {"lower-case hmac", R"("kind":"result","result":{"url":"u","size":"1","version":"v","hmac":")" +
                              std::string(64, 'a') + "\"}",
       true, -1, false, nullptr},
      {"no hmac", R"("kind":"result","result":{"url":"u","size":"1","version":"v"})", true, -1, false, nullptr},
      {"cloud error", R"("kind":"error","errorCode":"FIRMWARE_NOT_EXISTS")", true, -1, false, nullptr},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(g_seen_lock);
      g_informed.clear();
    }
    g_hook_calls.store(0);
    g_hook_handles.store(c.hook_handles);
    gw_set_pre_upgrade_cb(c.hook_handles >= 0 ? hook : nullptr);
    // With no upgrade callback there is no one to tell, and the fetch still counts as handled (no
    // FAILED report).
    gw->cbs.upgrade_inform_cb = c.callback ? record_inform : nullptr;
    cloud_->take_log();
    if (!c.fault.empty()) {
      // The fault replaces the cloud's answer to the upgrade-info API, either with a given result
      // or with an error code.
      ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.upgrade.get",)" + c.fault + "}")) << c.what;
    }
    fetch();
    // Every faulted reply fails except the httpsUrl one, which carries a usable URL; for example
    // "no hmac" expects a single FAILED report, while "httpsUrl wins" expects none.
    const bool failed = !c.fault.empty() && c.url == nullptr;
    // The hook is called once whenever one is set, including when it handles the upgrade and the
    // application is not told.
    EXPECT_EQ(g_hook_calls.load(), c.hook_handles >= 0 ? 1 : 0) << c.what;
    std::lock_guard lock(g_seen_lock);
    ASSERT_EQ(g_informed.size(), c.informed ? 1u : 0u) << c.what;
    if (c.informed) {
      EXPECT_STREQ(g_informed[0].fw_url, c.url != nullptr ? c.url : url_.c_str()) << c.what;
      // The replaced reply's size text "2048" is told as it stands; otherwise the served image's
      // size is told.
      EXPECT_EQ(g_informed[0].file_size, c.url != nullptr ? 2048u : image.size()) << c.what;
      EXPECT_EQ(strlen(g_informed[0].fw_hmac), 64u) << c.what;
    }
    const auto s = seen();
    EXPECT_EQ(s.calls("zubo.device.upgrade.get"), 1) << c.what;
    EXPECT_EQ(s.statuses, failed ? std::vector<int>{GW_UG_STAT_FAILED} : std::vector<int>{}) << c.what;
    // Both the told and the failed paths put the extended status back from UPGRADING to normal.
    EXPECT_EQ(get_gw_ext_stat(), EXT_STAT_NORMAL) << c.what << ": no download runs";
  }
}

}  // namespace
