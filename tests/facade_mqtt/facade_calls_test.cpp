// The IoT API's lookups and pass-through calls on a device online on mosquitto: DP
// descriptions and property parts, the media MQTT session, the record serializer,
// certificate parsing and the cloud API call with its certificates.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/online_device.h"
#include "tests/support/text_io.h"
#include "tests/support/wait.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace {

using iot_test::kDevId;

class FacadeCalls : public zubo_test::OnlineDeviceTest {
 protected:
  // A number, an enum and a raw DP.
  std::string dp_schema() const override {
    return "[" + dp_obj(1, R"({"type":"value","min":-5,"max":50,"scale":1})") + "," +
           dp_obj(2, R"({"type":"enum","range":["low","high"]})") + R"(,{"id":101,"mode":"rw","type":"raw"}])";
  }
};

// What the two lookups give for a DP, in short.
std::string looked_up(const char* dev_id, uint8_t dpid) {
  const DpDesc* desc = zubo_iot_get_dp_desc(dev_id, dpid);
  const DpProp* prop = zubo_iot_get_dp_prop_value(dev_id, dpid);
  std::string out = desc == nullptr ? "no desc" : "dp " + std::to_string(desc->dpid) + " type " +
                                                      std::to_string(desc->type);
  if (prop == nullptr) return out + ", no prop";
  if (desc->prop_tp == PROP_VALUE) {
    return out + ", value " + std::to_string(prop->prop_value.min) + ".." + std::to_string(prop->prop_value.max);
  }
  if (desc->prop_tp == PROP_ENUM) {
    out += ", enum";
    for (int i = 0; i < prop->prop_enum.cnt; ++i) out += std::string(" ") + prop->prop_enum.names[i];
    return out;
  }
  return out + ", prop " + std::to_string(desc->prop_tp);
}

TEST_F(FacadeCalls, DpDescriptionAndPropertyPart) {
  const struct {
    const char* dev_id;
    uint8_t dpid;
    std::string seen;
  } kCases[] = {
      {nullptr, 1, "dp 1 type 0, value -5..50"},
      {kDevId, 2, "dp 2 type 0, enum low high"},
      {nullptr, 101, "dp 101 type 1, no prop"},  // a raw DP has no property part
      {nullptr, 3, "no desc, no prop"},
      {"other-device", 1, "no desc, no prop"},
  };
  for (const auto& c : kCases) EXPECT_EQ(looked_up(c.dev_id, c.dpid), c.seen) << static_cast<int>(c.dpid);
}

// The media session starts through the API and its publication reaches the cloud.
TEST_F(FacadeCalls, MediaSessionStartAndPublish) {
  const std::string topic = std::string("d/m/o/") + kDevId;
  snprintf(get_gw_cntl()->gw_ai.mqm_url, sizeof get_gw_cntl()->gw_ai.mqm_url, "127.0.0.1");
  cloud_subscribe({topic});
  std::vector<uint8_t> rec(sizeof(FlowBody) + 3);
  auto* body = reinterpret_cast<FlowBody*>(rec.data());
  body->id = 7;
  body->posix = 1700000000;
  body->len = 3;
  memcpy(body->data, "abc", 3);
  EXPECT_EQ(zubo_iot_media_mqc_publish(body, 5), MQC_MEDIA_OFFLINE);
  ASSERT_EQ(zubo_iot_media_mqc_start(), 0);
  int rc = MQC_MEDIA_OFFLINE;
  ASSERT_TRUE(zubo_test::wait_for([&] { return (rc = zubo_iot_media_mqc_publish(body, 5)) != MQC_MEDIA_OFFLINE; },
                                  20000));
  EXPECT_EQ(rc, 0);  // acknowledged
  const zubo_test::SeenMsg seen = next_seen();
  EXPECT_EQ(seen.topic, topic);
  EXPECT_EQ(seen.qos, 1);
  // 3 data bytes: a 32-byte body between the 8-byte head and the CRC.
  ASSERT_EQ(seen.payload.size(), 44u);
  EXPECT_EQ(seen.payload.substr(0, 2), "\x55\xaa");
}

TEST_F(FacadeCalls, SerializedRecordFreedAndReadBack) {
  int32_t floor = -3;
  char name[16] = "door \"1\"";
  const DbFieldDesc out_tbl[] = {{"floor", DB_INT32, &floor, sizeof floor}, {"name", DB_STR, name, sizeof name}};
  char* text = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(iot_zb_serialize(out_tbl, 2, &text, &len), 0);
  const std::string json(text, len);
  iot_zb_serialize_free(text);
  int32_t got_floor = 0;
  char got_name[16] = "x";
  DbFieldDesc in_tbl[] = {{"floor", DB_INT32, &got_floor, sizeof got_floor}, {"name", DB_STR, got_name, sizeof got_name}};
  ASSERT_EQ(iot_zb_deserialize(json.c_str(), in_tbl, 2), 0) << json;
  EXPECT_EQ(got_floor, floor);
  EXPECT_STREQ(got_name, name);
}

TEST_F(FacadeCalls, CertificateParsing) {
  const std::string pem = zubo_test::file_text(cloud_->ca_file());
  const size_t body = pem.find('\n') + 1;  // the first Base64 character
  ASSERT_EQ(pem.compare(body, 3, "MII"), 0);
  std::string bad_tag = pem;
  bad_tag[body] = 'A';  // the outer SEQUENCE tag becomes 0x00
  const struct {
    const char* name;
    std::string cert;
    bool parses;
  } kCases[] = {
      {"the test CA", pem, true},
      {"outer tag damaged", bad_tag, false},
      {"cut short", pem.substr(0, pem.size() / 2), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    // PEM is parsed with its terminating NUL.
    const int rc = zubo_iot_parse_cert(&chain, reinterpret_cast<const uint8_t*>(c.cert.c_str()),
                                       static_cast<uint32_t>(c.cert.size() + 1));
    EXPECT_EQ(rc == 0, c.parses) << rc;
    if (c.parses) {
      char subject[128];
      ASSERT_GT(mbedtls_x509_dn_gets(subject, sizeof subject, &chain.subject), 0);
      EXPECT_NE(std::string(subject).find("testcloud CA"), std::string::npos) << subject;
    }
    mbedtls_x509_crt_free(&chain);
  }
}

// The call loads the certificates itself, whatever the last connection was told.
TEST_F(FacadeCalls, CommonPostLoadsTheCertificates) {
  zubo_tls_set_load_cert(0);
  cJSON* result = nullptr;
  EXPECT_EQ(zubo_iot_httpc_common_post("zubo.device.property.save", "1.0", nullptr, kDevId, R"({"floor":2})", nullptr,
                                       &result),
            0);
  EXPECT_TRUE(cJSON_IsTrue(result));
  cJSON_Delete(result);
}

}  // namespace
