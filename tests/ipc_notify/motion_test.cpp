// Motion pictures: encrypted uploads named on DP 115, their limits and the minute
// between two of them.
#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/ipc_notify/notify_fixture.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_base/cmmod.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_ipc_sdk/zubo_ipc_notify.h"

namespace notify_test {
namespace {

using zubo_test::Json;
using zubo_test::member_text;

// Passes the picture's bytes and its length, narrowed to int, to the motion upload; the type
// defaults to JPEG, so most tests only vary the bytes.
int motion(const std::string& pic, int type = NOTIFICATION_CONTENT_JPEG) {
  return zubo_ipc_notify_motion_detect(pic.data(), static_cast<int>(pic.size()), type);
}

// The one file of an object list: [object, key]; the bucket into *bucket.
std::vector<std::string> only_file(const std::string& text, std::string* bucket) {
  // The DP 115 value is parsed as JSON, and its "v" member must read "3.0" for the object list to
  // match the layout checked here.
  const Json msg(cJSON_Parse(text.c_str()));
  EXPECT_EQ(member_text(msg.get(), "v"), "3.0");
  *bucket = member_text(msg.get(), "bucket");
  const cJSON* files = cJSON_GetObjectItemCaseSensitive(msg.get(), "files");
  // EXPECT rather than ASSERT, so a wrong count still lets the first entry be read. A missing
  // "files" member gives size 0, and the loop below then adds nothing.
  EXPECT_EQ(cJSON_GetArraySize(files), 1) << text;
  std::vector<std::string> out;
  const cJSON* item = nullptr;
  // Each member of the first entry becomes one string. A non-string member is kept as "?", so the
  // comparison shows it instead of reading a null valuestring.
  cJSON_ArrayForEach(item, cJSON_GetArrayItem(files, 0)) out.push_back(cJSON_IsString(item) ? item->valuestring : "?");
  return out;
}

// True only for exactly 16 characters, all digits or lowercase a to f. An uppercase letter fails
// the character check, and 15 characters fail the size check.
bool lower_hex16(const std::string& key) {
  return key.size() == 16 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(NotifyTest, MotionPictureIsStoredEncryptedUnderTheKeyItsListNames) {
  // The same upload is checked for each provider; SCOPED_TRACE tags any failure with the
  // provider's name.
  for (const char* name : {"s3", "oss", "azure"}) {
    SCOPED_TRACE(name);
    const oss_test::Provider p = use(name);
    // Ten minutes on, the earlier round's configuration is no longer reused and its one-minute
    // picture window has lapsed. Each round therefore fetches the provider just registered.
    advance_s(600);  // a new configuration and the next minute
    const std::string pic = picture(150 * 1024, 3);
    ASSERT_EQ(motion(pic), 0);
    const Report r = next_report();
    ASSERT_EQ(r.dp, 115);
    std::string bucket;
    const std::vector<std::string> file = only_file(r.value, &bucket);
    ASSERT_EQ(file.size(), 2u);
    // The azure registration names a different bucket from s3 and oss, so the expected name
    // depends on the provider.
    EXPECT_EQ(bucket, std::string(name) == "azure" ? "zbcontainer" : "zb-media");
    // rfind from position 0 can only match at the start, so this checks that the object path
    // begins with the device's detect folder.
    EXPECT_EQ(file[0].rfind("/detect/dev01/", 0), 0u) << file[0];
    EXPECT_TRUE(lower_hex16(file[1])) << file[1];
    // The stub keys each object by the provider's prefix followed by the path the list names.
    const std::string blob = object(p.key_prefix + file[0]);
    ASSERT_FALSE(blob.empty());
    // A 64-byte run from inside the picture must not occur in the blob. Offset 100 keeps the run
    // clear of the fixed JPEG markers at the ends.
    EXPECT_EQ(blob.find(pic.substr(100, 64)), std::string::npos);  // no plain bytes stored
    // The external reader, given the listed key, must give back the exact picture bytes.
    EXPECT_EQ(decrypt(blob, file[1]), pic);
    EXPECT_EQ(take_calls().stored, 1);
    // The key must not appear in any device log line captured during the test.
    for (const std::string& line : log_.snapshot()) EXPECT_EQ(line.find(file[1]), std::string::npos) << line;
  }
}

// Every rejected case must return -2 and leave nothing stored. Only the PNG of exactly
// NOTIFY_PICTURE_MAX bytes is accepted.
TEST_F(NotifyTest, SizeTypeAndDataAreCheckedBeforeAnyUpload) {
  use("s3");
  struct Case {
    const char* what;
    size_t size;
    int type;
    bool null_data;
    int ret;
  };
  const Case cases[] = {
      {"one byte too many", NOTIFY_PICTURE_MAX + 1, NOTIFICATION_CONTENT_JPEG, false, -2},
      {"no data", 1000, NOTIFICATION_CONTENT_JPEG, true, -2},
      {"type 0", 1000, 0, false, -2},
      {"type 3", 1000, 3, false, -2},
      {"largest", NOTIFY_PICTURE_MAX, NOTIFICATION_CONTENT_PNG, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The picture is built even for the null-data case, so the length passed is still c.size.
    const std::string pic = picture(c.size, 4);
    EXPECT_EQ(zubo_ipc_notify_motion_detect(c.null_data ? nullptr : pic.data(), static_cast<int>(c.size), c.type),
              c.ret);
    EXPECT_EQ(take_calls().stored, c.ret == 0 ? 1 : 0);
  }
  // Only the last case is accepted, so the one report read here is its report; the PNG type shows
  // as a ".png" file name.
  const Report r = next_report();
  EXPECT_EQ(r.dp, 115);
  EXPECT_NE(r.value.find(".png\""), std::string::npos) << r.value;
}

TEST_F(NotifyTest, ASecondPictureWithinAMinuteIsRefusedAndTheFifthRefusalIsLogged) {
  use("s3");
  const std::string pic = picture(2000, 5);
  ASSERT_EQ(motion(pic), 0);
  ASSERT_EQ(next_report().dp, 115);
  // Drains the counts of the first upload, so the next check sees only what the refusals caused.
  take_calls();
  // After 50 s the test is still within the minute that follows the accepted picture.
  advance_s(50);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(motion(pic), -1) << i;
  // The refused pictures never reach storage.
  EXPECT_EQ(take_calls().puts, 0);
  // A marker through the online log service: nothing of the four refusals comes before it.
  const char marker[] = "marker-line";
  // The marker goes through the same log-sequence queue as the device's own lines. Seeing it come
  // out first shows that none of the four refusals queued a line before it.
  char* copy = static_cast<char*>(Malloc(sizeof marker));
  memcpy(copy, marker, sizeof marker);
  ASSERT_EQ(cmmod_post_msg(log_serv_get_log_seq_msgid(), copy, sizeof marker), 0);
  EXPECT_NE(next_seq_line().find(marker), std::string::npos);
  // The fifth refusal is the one that yields a sequence line, and that line carries "notify" and
  // "too_fast".
  EXPECT_EQ(motion(pic), -1);
  const std::string line = next_seq_line();
  EXPECT_NE(line.find("notify"), std::string::npos) << line;
  EXPECT_NE(line.find("too_fast"), std::string::npos) << line;
  // A minute after the last picture the next one goes; generic motion requests have
  // a window of their own.
  advance_s(10);
  EXPECT_EQ(motion(pic), 0);
  EXPECT_EQ(next_report().dp, 115);
  EXPECT_EQ(take_calls().stored, 1);
}

TEST_F(NotifyTest, ConfigurationIsReusedForTenMinutesAndFailedFetchesAreRetried) {
  use("s3");
  const std::string pic = picture(3000, 6);
  // Counts configuration-fetch calls since the last take; each call drains the cloud log.
  const auto cfg = [this] { return take_calls().api; };
  // Both attempts fail to fetch the configuration.
  ASSERT_TRUE(fault(R"({"cmd":"fault","api":"zubo.device.storage.config.get","kind":"error","errorCode":"X","count":2})"));
  EXPECT_EQ(motion(pic), -1100);
  // Two fetches for one picture: the failed fetch is retried once.
  EXPECT_EQ(cfg(), 2);
  const std::string line = next_seq_line();
  EXPECT_NE(line.find("211:get_cfg_err | 210:content_err"), std::string::npos) << line;
  EXPECT_NE(line.find("1:upload_err]"), std::string::npos) << line;
  // 60 s on, the window allows a picture, and the failed configuration was not kept, so it is
  // fetched again once.
  advance_s(60);
  EXPECT_EQ(motion(pic), 0);
  EXPECT_EQ(cfg(), 1);
  EXPECT_EQ(next_report().dp, 115);
  // 539 s after that fetch the configuration is reused with no call. Every gap here is at least 60
  // s, so the picture window never refuses.
  advance_s(539);
  EXPECT_EQ(motion(pic), 0);
  EXPECT_EQ(cfg(), 0);
  EXPECT_EQ(next_report().dp, 115);
  // 539 + 61 = 600 s after the fetch, the configuration is fetched again.
  advance_s(61);
  EXPECT_EQ(motion(pic), 0);
  EXPECT_EQ(cfg(), 1);
  EXPECT_EQ(next_report().dp, 115);
  // The storage host's CA fetch failing fails the picture as well, and is retried.
  use("azure");  // another host
  advance_s(600);
  // A count of 100 covers every attempt, so the certificate fetch fails for the whole picture.
  ASSERT_TRUE(fault(R"({"cmd":"fault","api":"zubo.device.domain.certificate.get","kind":"error","errorCode":"X","count":100})"));
  EXPECT_EQ(motion(pic), -1100);
  EXPECT_GE(take_calls("zubo.device.domain.certificate.get").api, 2);  // once per attempt at least
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"clear_faults"})"));
  // With the faults cleared, 60 s on, the picture succeeds, so the failure was not kept.
  advance_s(60);
  EXPECT_EQ(motion(pic), 0);
  EXPECT_EQ(next_report().dp, 115);
}

TEST_F(NotifyTest, FailedPutsAreTriedTwice) {
  use("azure");
  // Two 500 answers on puts under the azure detect folder make both put attempts fail, and the
  // picture fails with -1102.
  ASSERT_TRUE(fault(R"({"cmd":"fault","storage":"/zbcontainer/detect","kind":"http_status","status":500,"count":2})"));
  const std::string pic = picture(3000, 7);
  EXPECT_EQ(motion(pic), -1102);
  EXPECT_EQ(take_calls().puts, 2);
  advance_s(60);
  // A single 500 fails only the first put; the second put is stored and the picture succeeds.
  ASSERT_TRUE(fault(R"({"cmd":"fault","storage":"/zbcontainer/detect","kind":"http_status","status":500,"count":1})"));
  EXPECT_EQ(motion(pic), 0);
  const NotifyTest::Calls calls = take_calls();
  EXPECT_EQ(calls.puts, 2);
  EXPECT_EQ(calls.stored, 1);
  EXPECT_EQ(next_report().dp, 115);
}

}  // namespace
}  // namespace notify_test
