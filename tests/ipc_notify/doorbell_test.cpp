// Doorbell presses: the MQTT 43 press, the plain picture upload and the signed
// download address on DP 154, checked by the storage stub for each provider.
#include <cjson/cJSON.h>

#include <cstring>
#include <ctime>
#include <string>

#include "tests/ipc_notify/notify_fixture.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_ipc_sdk/zubo_ipc_notify.h"

namespace notify_test {
namespace {

using zubo_test::Json;
using zubo_test::member_text;

// The device's local key has the CRC-32 d1a2787e.
constexpr char kKeyCrc[] = "d1a2787e";

TEST_F(NotifyTest, DoorbellPictureReachesThePhoneThroughItsSignedAddress) {
  struct Case {
    const char* provider;
    bool token_encoded;  // S3 and OSS carry the token percent-encoded, Azure's SAS as it is
    bool expires;        // the address ends a minute after it was made
    const char* signed_part;  // a "1" after it changes what was signed
  };
  const Case cases[] = {{"s3", true, true, "bucket=zb-media"},
                        {"oss", true, true, "Expires="},
                        {"azure", false, false, "zbpath=/detect"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.provider);
    const oss_test::Provider p = use(c.provider);
    if (i > 0) advance_s(600);  // the configuration is fetched again after ten minutes
    take_calls();
    const std::string pic = picture(40000 + i, static_cast<unsigned>(i));
    ASSERT_EQ(zubo_ipc_notify_door_bell_press_generic(0, pic.data(), static_cast<int>(pic.size()),
                                                      NOTIFICATION_CONTENT_JPEG),
              0);
    // The press comes first and names the picture's object.
    const zubo_test::SeenMsg press = next_out();
    ASSERT_EQ(press.protocol, "43");
    const Json data(cJSON_Parse(press.data.c_str()));
    const std::string time = member_text(data.get(), "time");
    EXPECT_EQ(member_text(data.get(), "etype"), "doorbell");
    EXPECT_EQ(member_text(data.get(), "edata"), kKeyCrc + time);
    EXPECT_EQ(member_text(data.get(), "filename"), time + ".jpeg");
    const Report r = next_report();
    ASSERT_EQ(r.dp, 154);
    const std::string& url = r.value;
    const std::string object_path = "/detect/dev01/" + time + ".jpeg";
    const std::string url_path = c.token_encoded ? object_path : "/zbcontainer" + object_path;
    EXPECT_EQ(url.rfind("https://" + p.host + url_path + "?", 0), 0u) << url;
    if (c.token_encoded) {
      EXPECT_NE(url.find(notify_percent_encode(kToken)), std::string::npos) << url;
      EXPECT_EQ(url.find(kToken), std::string::npos) << url;
    } else {
      EXPECT_NE(url.find(std::string(kAzureToken).substr(1) + "&v=1.0"), std::string::npos) << url;
    }
    EXPECT_EQ(url.find("Expires") != std::string::npos, c.expires) << url;

    // One plain upload under the announced name; the address serves those bytes.
    const NotifyTest::Calls calls = take_calls();
    EXPECT_EQ(calls.puts, 1);
    EXPECT_EQ(calls.stored, 1);
    EXPECT_EQ(calls.api, 1);  // one configuration fetch per provider
    EXPECT_EQ(object(p.key_prefix + object_path), pic);
    std::string body;
    std::string verdict;
    EXPECT_EQ(fetch(url, &body, &verdict), 200) << verdict;
    EXPECT_EQ(body, pic);

    // A changed signed parameter is refused.
    std::string tampered = url;
    const size_t at = tampered.find(c.signed_part);
    ASSERT_NE(at, std::string::npos);
    tampered.insert(at + strlen(c.signed_part), "1");
    EXPECT_EQ(fetch(tampered, &body, &verdict), 403) << verdict;
    if (c.expires) {
      // A minute and a second later the address no longer serves.
      const long now = static_cast<long>(::time(nullptr));
      ASSERT_TRUE(cloud_->ok("{\"cmd\":\"set\",\"clock\":" + std::to_string(now + 61) + "}"));
      EXPECT_EQ(fetch(url, &body, &verdict), 403) << verdict;
      ASSERT_TRUE(cloud_->ok("{\"cmd\":\"set\",\"clock\":" + std::to_string(now) + "}"));
      EXPECT_EQ(fetch(url, &body, &verdict), 200) << verdict;
    }
  }
  // Neither the token nor a signature is ever logged.
  for (const std::string& line : log_.snapshot()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("Signature"), std::string::npos) << line;
    EXPECT_EQ(line.find("sig="), std::string::npos) << line;
  }
}

TEST_F(NotifyTest, AnsweringDoorbellPublishesOnlyThePress) {
  use("s3");
  ASSERT_EQ(zubo_ipc_notify_door_bell_press_generic(1, nullptr, 0, 0), 0);
  send_marker();
  const zubo_test::SeenMsg press = next_out();
  ASSERT_EQ(press.protocol, "43");
  const Json data(cJSON_Parse(press.data.c_str()));
  const std::string time = member_text(data.get(), "time");
  EXPECT_EQ(member_text(data.get(), "etype"), "ac_doorbell");
  EXPECT_EQ(member_text(data.get(), "filename"), time + ".");
  EXPECT_EQ(next_out().protocol, "71");  // no DP report came between
  EXPECT_EQ(take_calls().puts, 0);
}

TEST_F(NotifyTest, RefusedPressesSendNothing) {
  use("s3");
  const std::string pic = picture(1000, 1);
  struct Case {
    const char* what;
    int kind;
    const char* data;
    int type;
  };
  const Case cases[] = {
      {"kind 2", 2, pic.data(), NOTIFICATION_CONTENT_JPEG},
      {"kind -1", -1, pic.data(), NOTIFICATION_CONTENT_JPEG},
      {"no picture", 0, nullptr, NOTIFICATION_CONTENT_JPEG},
      {"type 3", 0, pic.data(), 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zubo_ipc_notify_door_bell_press_generic(c.kind, c.data, 1000, c.type), -2) << c.what;
  }
  send_marker();
  EXPECT_EQ(next_out().protocol, "71");
  EXPECT_EQ(take_calls().puts, 0);
}

TEST_F(NotifyTest, FailedUploadsAreTriedThreeTimesAndSendNoAddress) {
  use("oss");
  ASSERT_TRUE(fault(R"({"cmd":"fault","storage":"/detect","kind":"http_status","status":500,"count":3})"));
  const std::string pic = picture(5000, 2);
  EXPECT_EQ(zubo_ipc_notify_door_bell_press_generic(0, pic.data(), 5000, NOTIFICATION_CONTENT_PNG), -1102);
  EXPECT_EQ(next_protocol("43").protocol, "43");
  send_marker();
  EXPECT_EQ(next_out().protocol, "71");
  EXPECT_EQ(take_calls().puts, 3);
  // The sequence traced each failed attempt and ended with the press's failure.
  const std::string line = next_seq_line();
  EXPECT_NE(line.find("notify"), std::string::npos) << line;
  EXPECT_NE(line.find("210:put_fail | 212:0 | 210:put_fail | 10:upload_err]"), std::string::npos) << line;
  // The next press succeeds with the configuration fetched before.
  EXPECT_EQ(zubo_ipc_notify_door_bell_press_generic(0, pic.data(), 5000, NOTIFICATION_CONTENT_PNG), 0);
  EXPECT_EQ(next_report().dp, 154);
  const NotifyTest::Calls calls = take_calls();
  EXPECT_EQ(calls.stored, 1);
  EXPECT_EQ(calls.api, 0);
}

// A schema without the doorbell picture's DP.
class NoPictureDpTest : public NotifyTest {
 protected:
  std::string dp_schema() const override {
    return R"([{"id":115,"mode":"ro","type":"raw"},{"id":185,"mode":"ro","type":"raw"}])";
  }
};

TEST_F(NoPictureDpTest, PictureNotificationFailsWithoutItsDp) {
  use("s3");
  const std::string pic = picture(3000, 3);
  EXPECT_EQ(zubo_ipc_notify_door_bell_press_generic(0, pic.data(), 3000, NOTIFICATION_CONTENT_JPEG),
            SF_ERR_DP_NOT_FOUND);
  EXPECT_EQ(next_protocol("43").protocol, "43");
  send_marker();
  EXPECT_EQ(next_out().protocol, "71");  // no DP report
  const std::string line = next_seq_line();
  EXPECT_NE(line.find("13:upload_err | 10:up_msg_err]"), std::string::npos) << line;
  // A DP of the schema still goes.
  ASSERT_EQ(zubo_ipc_notify_motion_detect(pic.data(), 3000, NOTIFICATION_CONTENT_JPEG), 0);
  EXPECT_EQ(next_report().dp, 115);
}

TEST_F(NotifyTest, AnswerCancelAndStopArePublishedAs308) {
  const std::string dev = iot_test::kDevId;
  struct Case {
    int (*call)();
    const char* event;
  };
  const Case cases[] = {{zubo_ipc_door_bell_answer_cancel, "cancel"}, {zubo_ipc_door_bell_answer_stop, "stop"}};
  for (const Case& c : cases) {
    ASSERT_EQ(c.call(), 0) << c.event;
    const zubo_test::SeenMsg seen = next_protocol("308");
    EXPECT_EQ(seen.data, std::string(R"({"type":"ac_doorbell","data":{"event":")") + c.event + R"(","devId":")" +
                             dev + R"("}})");
  }
}

}  // namespace
}  // namespace notify_test
