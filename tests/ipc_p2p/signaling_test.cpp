// The library glue with the service running: an offer over MQTT protocol 302
// that names a module is answered on the module topic, one handed in by the LAN
// sink is answered to the LAN clients; a phone's session signalled over the
// broker or over the device's LAN channel is answered on its path and serves
// commands; WebRTC offer authentication.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/ipc_p2p/phone_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_glue.h"

namespace p2p_test {
namespace {

using zubo_test::wait_for;

const std::string kModuleTopic = std::string("/av/moto/m1/d/") + iot_test::kDevId;

class SignalingTest : public P2pServiceTest {
 protected:
  std::vector<std::string> topics() const override { return {zubo_test::kOut, kModuleTopic}; }
};

TEST_F(SignalingTest, AnOfferNamingAModuleIsAnsweredOnTheModuleTopic) {
  ASSERT_EQ(start_service(), 0);
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 302, kcp_offer("sid-moto", R"(,"moto_id":"m1")", stun_->port())), 0);
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {
    const zubo_test::SeenMsg m = next_seen(100);
    if (m.topic != kModuleTopic || m.protocol != "302") continue;
    const zubo_test::Json j(cJSON_Parse(m.data.c_str()));
    const cJSON* header = cJSON_GetObjectItemCaseSensitive(j.get(), "header");
    if (iot_test::text_member(header, "type") != "answer") continue;
    EXPECT_EQ(iot_test::text_member(header, "sessionid"), "sid-moto");
    EXPECT_EQ(iot_test::text_member(header, "moto_id"), "m1");
    EXPECT_EQ(iot_test::text_member(header, "path"), "mqtt");
    answered = true;
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(device_messages("answer").empty());  // not on the plain report topic
}

TEST_F(SignalingTest, AnOfferFromTheLanIsAnsweredToTheLanClients) {
  uni_log_set_level(LOG_LEVEL_TRACE);
  ASSERT_EQ(start_service(), 0);
  const std::string text = kcp_offer("sid-lan", R"(,"path":"lan")", stun_->port());
  lan_p2p_frm_data_cb(0, iot_test::kDevId, text.c_str(), static_cast<uint32_t>(text.size()));
  EXPECT_TRUE(wait_for([] { return zubo_test::captured_log().count("__Step") >= 1; }));
  EXPECT_TRUE(device_messages("answer", 1000).empty());  // not over MQTT
}

// The phone's offer goes over one path; the device answers on that path only,
// and the session then serves commands.
TEST_F(SignalingTest, APhonesSessionIsAnsweredOnItsSignallingPath) {
  uni_log_set_level(LOG_LEVEL_TRACE);  // the LAN sink's trace line
  ASSERT_EQ(lan_pro_cntl_init(0), 0);
  ASSERT_EQ(start_service(), 0);
  struct Row {
    const char* name;
    std::vector<std::string> signalling;  // empty: the test broker
    bool over_lan;
  };
  // The LAN row first: the broker's copies of a session's signalling reach the
  // cloud's subscriber late, and must not be counted for the other row.
  const Row rows[] = {
      {"LAN channel", {"--lan-host", kServerIp}, true},
      {"broker", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t lanSends = zubo_test::captured_log().count("__Step");
    auto phone = this->phone(password(), row.over_lan ? "lan" : "broker", {"session"}, row.signalling);
    std::string why;
    ASSERT_TRUE(phone->connected(&why)) << why;
    ASSERT_TRUE(phone->login());
    const zubo_test::Json a = phone->cmd(10, 0, 77, {0});
    ASSERT_TRUE(a);
    EXPECT_EQ(int_of(a.get(), "req"), 77);
    EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0x00010001u}));
    EXPECT_EQ(zubo_test::captured_log().count("__Step") > lanSends, row.over_lan) << "answers to the LAN clients";
    EXPECT_EQ(device_messages("answer", row.over_lan ? 3000 : 20000).empty(), row.over_lan) << "answers over MQTT";
    phone->quit();
    ASSERT_TRUE(wait_for([&] { return alive() == 0; }, 30000));
  }
  EXPECT_EQ(lan_pro_cntl_exit(), 0);
}

}  // namespace
}  // namespace p2p_test

namespace p2p_test {
namespace {

std::string hmac_base64(const std::string& key, const std::string& msg) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, mac, static_cast<int>(len));
  return reinterpret_cast<char*>(out);
}

// A WebRTC offer's auth value is the Base64 HMAC-SHA256 of the device id under
// the device's password ":" local key.
TEST_F(P2pServiceTest, WebrtcOffersAreAuthenticatedWithThePasswordAndLocalKey) {
  ASSERT_EQ(start_service(), 0);
  const std::string id = iot_test::kDevId;
  const std::string good = hmac_base64(password() + ":" + zubo_test::kFrameKey, id);
  struct Row {
    const char* name;
    std::string auth;
    int rc;
  };
  const std::vector<Row> rows = {
      {"right value", good, 0},
      {"key without the colon", hmac_base64(password() + zubo_test::kFrameKey, id), -1},
      {"another id", hmac_base64(password() + ":" + zubo_test::kFrameKey, id + "x"), -1},
      {"cut", good.substr(0, 43), -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zubo_p2p_rtc_auth(id.c_str(), static_cast<int>(id.size()), row.auth.c_str(),
                                static_cast<int>(row.auth.size())),
              row.rc);
  }
}

// Without a device password nothing logs in and no offer passes: the password
// could not be reported, so none was stored.
TEST_F(P2pServiceTest, WithoutADevicePasswordLoginsAndOffersAreRefused) {
  iot_gw_reset_cb();  // the password stored when the device went online is gone
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.ipc.password.update","kind":"error",)"
                         R"("errorCode":"SYS_ERROR","count":21})"));
  ASSERT_EQ(start_service(), 0);
  EXPECT_EQ(password(), "");
  const std::string id = iot_test::kDevId;
  const std::string empty_key_auth = hmac_base64(std::string(":") + zubo_test::kFrameKey, id);
  EXPECT_EQ(zubo_p2p_rtc_auth(id.c_str(), static_cast<int>(id.size()), empty_key_auth.c_str(),
                              static_cast<int>(empty_key_auth.size())),
            -1);
  auto phone = this->phone("", "nopw");
  std::string why;
  ASSERT_TRUE(phone->connected(&why)) << why;
  ASSERT_TRUE(phone->login());
  EXPECT_TRUE(phone->closed(30));
  EXPECT_EQ(alive(), 0);
  phone->quit();
}

}  // namespace
}  // namespace p2p_test
