// kvtool records and dump over a seeded activated device.
#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>

#include "tests/support/tree_paths.h"
#include "tests/ws_db/ws_db_fixture.h"

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Each test talks to the kvtool binary, which runs over the store directory that the fixture holds
// in dir.
struct KvtoolTest : WsDbTest {
  // One data point, id 101. The records test reads it back from the "schema" array.
  const char* schema = R"([{"id":101,"mode":"rw","property":{"type":"bool"}}])";

  // Stores the seeded device records, the schema under the device's s_id "000003abcd", and a
  // 3-byte user blob. Then it closes the store so the tool can open it.
  void seed() {
    const SeededDevice dev;
    ASSERT_EQ(dev.store(), 0);
    ASSERT_EQ(wd_dev_schema_write("000003abcd", schema), 0);
    const uint8_t blob[] = {0xFF, 0x00, 0x7F};
    ASSERT_EQ(ws_db_user_param_write(blob, sizeof blob), 0);
    simplekv_deinit();  // the tool opens the store itself
  }

  // Runs the tool with the store directory and args and collects all of its stdout. It expects
  // exit status 0 and returns the parsed JSON, or null if the output does not parse. If popen
  // fails, the status is -1, the output is empty, and the result is null.
  Json run(const std::string& args) {
    const std::string cmd = std::string(ZUBO_BINARY_DIR) + "/bin/kvtool " + dir + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n = 0;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = p != nullptr ? pclose(p) : -1;
    EXPECT_EQ(status, 0) << cmd;
    return Json(cJSON_Parse(out.c_str()), cJSON_Delete);
  }
};

std::string text_at(const cJSON* root, const char* rec, const char* member) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, rec), member);
  if (cJSON_IsString(item)) return item->valuestring;
  if (cJSON_IsNumber(item)) return std::to_string(item->valueint);
  return "<none>";
}

// A masked value shows its length and its last four characters. The 32-character auth_key ending
// in "2345" shows as "len:32 ***2345", and "secret12" shows as "len:8 ***et12". --secrets prints
// the same values in full.
TEST_F(KvtoolTest, RecordsShowTheActivatedDeviceWithSecretsMasked) {
  seed();
  const Json masked = run("records");
  ASSERT_NE(masked, nullptr);
  EXPECT_EQ(text_at(masked.get(), "gw_bi", "uuid"), "zb1234567890abcd");
  EXPECT_EQ(text_at(masked.get(), "gw_bi", "auth_key"), "len:32 ***2345");
  EXPECT_EQ(text_at(masked.get(), "gw_wsm", "ssid"), "HomeNet");
  EXPECT_EQ(text_at(masked.get(), "gw_wsm", "passwd"), "len:8 ***et12");
  EXPECT_EQ(text_at(masked.get(), "gw_wsm", "token"), "len:8 ***1234");
  EXPECT_EQ(text_at(masked.get(), "gw_wsm", "stat"), "2");
  EXPECT_EQ(text_at(masked.get(), "gw_di", "id"), "6c1234567890abcdefgh");
  EXPECT_EQ(text_at(masked.get(), "gw_ai", "key"), "len:16 ***cdef");
  EXPECT_EQ(text_at(masked.get(), "gw_ai", "lckey"), "len:16 ***3210");
  EXPECT_EQ(text_at(masked.get(), "gw_ai", "mq_url"), "mq.example:1883");
  const cJSON* dp = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(masked.get(), "schema"), 0);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(dp, "id")->valueint, 101);

  const Json plain = run("records --secrets");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(text_at(plain.get(), "gw_bi", "auth_key"), "AbCdEfGhIjKlMnOpQrStUvWxYz012345");
  EXPECT_EQ(text_at(plain.get(), "gw_wsm", "passwd"), "secret12");
  EXPECT_EQ(text_at(plain.get(), "gw_ai", "key"), "0123456789abcdef");
}

// One record per refusal: a bad swv gives -1, a number where prod_test should be a boolean gives
// -803, and the absent gw_ai gives -901. These are the same codes the read calls return.
TEST_F(KvtoolTest, RefusedRecordShowsItsCode) {
  ASSERT_EQ(put("gw_di", R"({"swv":"not a version"})"), 0);
  ASSERT_EQ(put("gw_bi", R"({"prod_test":1})"), 0);
  simplekv_deinit();
  const Json out = run("records");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(text_at(out.get(), "gw_di", "error"), "-1");
  EXPECT_EQ(text_at(out.get(), "gw_bi", "error"), "-803");
  EXPECT_EQ(text_at(out.get(), "gw_ai", "error"), "-901");
}

// The dump prints stored texts unchanged, so the SSID appears in the base64 form it is stored in.
// The 3-byte blob {0xFF, 0x00, 0x7F} is shown with its length 3 and as base64 "/wB/".
TEST_F(KvtoolTest, DumpShowsJsonAsItIsAndBlobsAsBase64) {
  seed();
  const Json out = run("dump");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(text_at(out.get(), "gw_wsm", "ssid"), "SG9tZU5ldA==");
  EXPECT_EQ(text_at(out.get(), "gw_ai", "key"), "0123456789abcdef");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(out.get(), "000003abcd")), 1);
  EXPECT_EQ(text_at(out.get(), "user_param_key", "len"), "3");
  EXPECT_EQ(text_at(out.get(), "user_param_key", "base64"), "/wB/");
}

}  // namespace
