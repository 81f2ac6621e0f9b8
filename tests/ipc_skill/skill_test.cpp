// The camera's capabilities at the test cloud: the uploaded skill text is the
// string value of "skill" and parses there as JSON, members in their fixed
// order, zeros left out, the extra members last, too long a text not sent; the
// device core's activation and versions texts; the activation's skill result.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/log_capture.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/skill/ipc_skill.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

using iot_test::text_member;

constexpr char kSkillApi[] = "zubo.device.skill.update";


// Length of a text written as a JSON string value (without its quotes).
size_t escaped_len(const std::string& text) {
  size_t n = text.size();
  for (char c : text) n += c == '"' || c == '\\';
  return n;
}

class SkillTest : public iot_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_EQ(zubo_test::capture_device_log(4096), 0);
    // Two video channels: the skills' "video_num".
    for (int channel : {0, 1}) ASSERT_EQ(zubo_ipc_ring_buffer_init(channel, 256, 15, 2, nullptr), 0);
    start();
  }
  void TearDown() override { uni_log_release(); }

  static void clear_skills() {
    const int32_t zero = 0;
    for (int id = 0; id < IPC_SKILL_MAX; ++id) {
      ASSERT_EQ(zubo_ipc_skill_enable(id, id == IPC_SKILL_EXTRA ? static_cast<const void*>("") : &zero), 0);
    }
  }
  // The skill texts the cloud took since the last call, each checked as
  // parsed by the cloud into an object.
  std::vector<std::string> uploads() {
    const zubo_test::Json log = cloud_->take_log();
    std::vector<std::string> out;
    for (const cJSON* e : iot_test::api_entries(log.get())) {
      if (text_member(e, "api") != kSkillApi) continue;
      EXPECT_EQ(text_member(e, "answer"), "success");
      const cJSON* checks = cJSON_GetObjectItemCaseSensitive(e, "checks");
      EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(checks, "skill parses")));
      out.push_back(text_member(cJSON_GetObjectItemCaseSensitive(e, "body"), "skill"));
    }
    return out;
  }
  static bool logged(const std::string& text) { return zubo_test::captured_log().count(text) > 0; }
};

struct Set {
  int id;
  int32_t value;
};

struct UploadRow {
  const char* name;
  std::vector<Set> values;
  std::string extra;
  std::string expected;  // the skill text at the cloud; "" : nothing sent
};

TEST_F(SkillTest, UploadsTheSetSkillsInTheirOrder) {
  const std::string head = R"({"sdk_version":"4.8.10")";
  const std::vector<UploadRow> rows = {
      {"nothing set", {}, "", head + R"(,"video_num":2})"},
      {"the services of this system",
       {{IPC_SKILL_CLOUD_STORAGE, 1}, {IPC_SKILL_WEBRTC, 51}, {IPC_SKILL_DOORBELL_STORAGE, 1}, {IPC_SKILL_P2P, 7}},
       "",
       head + R"(,"cloudStorage":1,"doorbellStorage":1,"webrtc":51,"p2p":7,"video_num":2})"},
      {"every id, set in reverse",
       {{9, 10}, {8, 9}, {7, 8}, {5, 6}, {4, 5}, {3, 4}, {2, 3}, {1, 2}, {0, -1}},
       "",
       head + R"(,"aiDetect":4,"cloudGW":6,"cloudStorage":-1,"doorbellStorage":8,"localStorage":5,"lowPower":3,)"
              R"("webrtc":2,"p2p":9,"px":10,"video_num":2})"},
      {"a value set back to 0 is left out",
       {{IPC_SKILL_CLOUD_STORAGE, 1}, {IPC_SKILL_WEBRTC, 3}, {IPC_SKILL_WEBRTC, 0}},
       "",
       head + R"(,"cloudStorage":1,"video_num":2})"},
      {"extra members last, in their order",
       {{IPC_SKILL_CLOUD_GW, 1}},
       R"("gw":{"host":"gw.example","port":443},"zone":"eu","a":[1,"two"])",
       head + R"(,"cloudGW":1,"video_num":2,"gw":{"host":"gw.example","port":443},"zone":"eu","a":[1,"two"]})"},
      {"extra text with quotes and backslashes",
       {},
       R"("note":"say \"hi\" \\ bye")",
       head + R"(,"video_num":2,"note":"say \"hi\" \\ bye"})"},
      {"extra members that are not JSON", {{IPC_SKILL_P2P, 1}}, R"("gw":)", ""},
      {"extra text of one bare value", {}, R"(1)", ""},
  };
  for (const UploadRow& row : rows) {
    SCOPED_TRACE(row.name);
    clear_skills();
    for (const Set& s : row.values) ASSERT_EQ(zubo_ipc_skill_enable(s.id, &s.value), 0);
    ASSERT_EQ(zubo_ipc_skill_enable(IPC_SKILL_EXTRA, row.extra.c_str()), 0);
    const int rc = zubo_ipc_upload_skills();
    const auto got = uploads();
    if (row.expected.empty()) {
      EXPECT_EQ(rc, -2);
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(rc, 0);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], row.expected);
      EXPECT_TRUE(logged("upload data: " + row.expected));
    }
  }
}

TEST_F(SkillTest, UnknownIdsAndMissingValuesChangeNothing) {
  clear_skills();
  const int32_t one = 1;
  ASSERT_EQ(zubo_ipc_skill_enable(IPC_SKILL_PX, &one), 0);
  const int32_t big = 99;
  struct Row {
    int id;
    const void* value;
    int ret;
    const char* log;
  };
  const Row rows[] = {{10, &big, 0, "unknown skill(10)"},
                      {-1, &big, 0, "unknown skill(-1)"},
                      {IPC_SKILL_PX, nullptr, -2, "skill(9) without a value"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(zubo_ipc_skill_enable(row.id, row.value), row.ret);
    EXPECT_TRUE(logged(row.log));
  }
  ASSERT_EQ(zubo_ipc_upload_skills(), 0);
  EXPECT_EQ(uploads(), std::vector<std::string>{R"({"sdk_version":"4.8.10","px":1,"video_num":2})"});
}

TEST_F(SkillTest, ExtraTextIsCutAt512Characters) {
  clear_skills();
  // 520 characters: cut inside the value, so it no longer parses and nothing goes.
  const std::string long_extra = "\"k\":\"" + std::string(514, 'v') + "\"";
  ASSERT_EQ(zubo_ipc_skill_enable(IPC_SKILL_EXTRA, long_extra.c_str()), 0);
  EXPECT_EQ(zubo_ipc_upload_skills(), -2);
  EXPECT_TRUE(uploads().empty());
  // 512 characters exactly: kept whole.
  const std::string whole = "\"k\":\"" + std::string(506, 'v') + "\"";
  ASSERT_EQ(whole.size(), 512u);
  ASSERT_EQ(zubo_ipc_skill_enable(IPC_SKILL_EXTRA, whole.c_str()), 0);
  EXPECT_EQ(zubo_ipc_upload_skills(), 0);
  EXPECT_EQ(uploads(), std::vector<std::string>{R"({"sdk_version":"4.8.10","video_num":2,)" + whole + "}"});
}

// The text as it stands escaped in the request, without its closing brace,
// must stay below 1022 characters; at 1022 or more nothing is sent.
TEST_F(SkillTest, TooLongATextSendsNothing) {
  clear_skills();
  const int32_t wide = INT32_MIN;
  for (int id = 0; id < IPC_SKILL_MAX; ++id) {
    if (id != IPC_SKILL_EXTRA) {
      ASSERT_EQ(zubo_ipc_skill_enable(id, &wide), 0);
    }
  }
  const std::string w = std::to_string(wide);
  const std::string base = R"({"sdk_version":"4.8.10","aiDetect":)" + w + R"(,"cloudGW":)" + w + R"(,"cloudStorage":)" +
                           w + R"(,"doorbellStorage":)" + w + R"(,"localStorage":)" + w + R"(,"lowPower":)" + w +
                           R"(,"webrtc":)" + w + R"(,"p2p":)" + w + R"(,"px":)" + w + R"(,"video_num":2)";
  // A value of escaped quotes (each doubles in the request), then plain
  // characters to reach each length.
  auto extra_with = [](size_t quotes, size_t plain) {
    std::string v;
    for (size_t i = 0; i < quotes; ++i) v += "\\\"";
    return "\"z\":\"" + v + std::string(plain, 'v') + "\"";
  };
  auto text_with = [&](size_t quotes, size_t plain) { return base + "," + extra_with(quotes, plain) + "}"; };
  size_t quotes = 0;
  while (escaped_len(text_with(quotes + 1, 0)) - 1 <= 1016) ++quotes;
  const size_t at_zero = escaped_len(text_with(quotes, 0)) - 1;
  for (const size_t unbraced : {1020u, 1021u, 1022u, 1023u}) {
    SCOPED_TRACE(unbraced);
    const size_t n = unbraced - at_zero;
    const std::string extra = extra_with(quotes, n);
    ASSERT_LE(extra.size(), 512u);
    ASSERT_EQ(zubo_ipc_skill_enable(IPC_SKILL_EXTRA, extra.c_str()), 0);
    const int rc = zubo_ipc_upload_skills();
    const auto got = uploads();
    if (unbraced < 1022) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(got, std::vector<std::string>{text_with(quotes, n)});
    } else {
      EXPECT_EQ(rc, -2);
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(logged("skill buf is not enough"));
    }
  }
}

TEST_F(SkillTest, ActivationTextIsFixedApartFromTheChannelCount) {
  const std::string object =
      R"({"localStorage":1,"cloudStorage":1,"webrtc":3,"video_num":2,"sdk_version":"4.8.10"})";
  // Whatever the skill record holds.
  const int32_t v = 5;
  ASSERT_EQ(zubo_ipc_skill_enable(IPC_SKILL_AI_DETECT, &v), 0);
  char* text = nullptr;
  httpc_ipc_get_active_skills(&text);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), R"({"type":4,"skill":)" + object + "}");
  Free(text);

  // The versions upload's text: appended to what the buffer holds, refused
  // whole when it does not fit.
  struct FillRow {
    const char* name;
    std::string before;
    size_t cap;  // 0: exactly what the result needs
    int ret;
  };
  const std::vector<FillRow> rows = {
      {"empty buffer of 256", "", 256, 0},
      {"after a prefix", "{\"x\":", 256, 0},
      {"room for exactly the result", "", 0, 0},
      {"one byte short", "", 0, -2},
      {"buffer without a terminator", std::string(16, 'q'), 16, -2},
  };
  for (const FillRow& row : rows) {
    SCOPED_TRACE(row.name);
    size_t cap = row.cap != 0 ? row.cap : object.size() + 1 - (row.ret != 0 ? 1 : 0);
    std::vector<char> buf(std::max<size_t>(cap, row.before.size() + 1), '#');
    memcpy(buf.data(), row.before.c_str(), std::min(row.before.size() + 1, buf.size()));
    const std::vector<char> copy = buf;
    EXPECT_EQ(httpc_ipc_fill_skills(buf.data(), cap), row.ret);
    if (row.ret == 0) {
      EXPECT_EQ(std::string(buf.data()), row.before + object);
    } else {
      EXPECT_EQ(std::string(buf.data(), strnlen(buf.data(), cap)), std::string(copy.data(), strnlen(copy.data(), cap)));
    }
  }

  // At the cloud, as the versions upload sends it.
  char skill[256] = {};
  ASSERT_EQ(httpc_ipc_fill_skills(skill, sizeof skill), 0);
  ASSERT_EQ(http_dev_update_skill(nullptr, skill), 0);
  EXPECT_EQ(uploads(), std::vector<std::string>{object});
}

TEST_F(SkillTest, ActivationSkillResultIsLogged) {
  struct Row {
    const char* name;
    const char* json;  // null: no result
    const char* log;
  };
  const Row rows[] = {
      {"with p2pId", R"({"p2pId":"p2p-77"})", "skillResult p2pId:[p2p-77]"},
      {"without p2pId", R"({"other":1})", "skillResult p2pId:[]"},
      {"none", nullptr, "no skill_result return"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cJSON* item = row.json != nullptr ? cJSON_Parse(row.json) : nullptr;
    iot_http_active_parse_skill_cb(item);
    cJSON_Delete(item);
    EXPECT_TRUE(logged(row.log));
  }
}

}  // namespace
