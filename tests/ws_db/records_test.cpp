// Device records: stored bytes, edge cases of reading, sub-device records, schemas
// and blobs.
#include <cjson/cJSON.h>

#include "tests/ws_db/ws_db_fixture.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_base/kv_storage.h"

namespace {

// Compares raw bytes, padding included, so a read must reproduce every byte of the struct.
bool same(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// The golden texts fix the exact stored form: member order, null for empty texts, the SSID and
// password in base64 with wfb64 set to 1, and a space before the closing brace.
TEST_F(WsDbTest, FourRecordsAreStoredAsTheirGoldenTexts) {
  const SeededDevice dev;
  ASSERT_EQ(dev.store(), 0);
  EXPECT_EQ(stored("gw_bi"),
            R"({"uuid":"zb1234567890abcd","auth_key":"AbCdEfGhIjKlMnOpQrStUvWxYz012345","ap_ssid":null,)"
            R"("ap_passwd":null,"country_code":"US","prod_test":false })");
  EXPECT_EQ(stored("gw_wsm"),
            R"({"nc_tp":6,"ssid":"SG9tZU5ldA==","passwd":"c2VjcmV0MTI=","md":0,"random":0,"wfb64":1,"stat":2,)"
            R"("token":"AbCd1234","region":"EU","reg_key":"ab12" })");
  EXPECT_EQ(stored("gw_di"),
            R"({"abi":0,"id":"6c1234567890abcdefgh","swv":"1.2.3","bv":"30.01","pv":"2.2","lpv":"3.3",)"
            R"("pk":"keyabcdefgh12345","cadv":"1.0.1","cdv":"1.0.0","dev_swv":"1.2.3","s_id":"000003abcd",)"
            R"("dtp":0,"sync":1,"attr_num":0,"mst_tp_0":0,"mst_ver_0":null,"mst_tp_1":0,"mst_ver_1":null,)"
            R"("mst_tp_2":0,"mst_ver_2":null,"mst_tp_3":0,"mst_ver_3":null })");
  EXPECT_EQ(stored("gw_ai"),
            R"({"key":"0123456789abcdef","lckey":"fedcba9876543210","h_url":"http://a.example/d.json",)"
            R"("hs_url":"https://a.example/d.json","hs_psk":null,"mqm_url":null,"mqs_url":null,)"
            R"("mq_url":"mq.example:1883","time_z":"+01:00","s_time_z":"[[1,2]]","wx_app_id":null,"wx_uuid":null })");
}

// back is first filled with 0x55, so any byte a read fails to set would break the comparison.
// Storing equal data a second time must leave the database file byte for byte the same.
TEST_F(WsDbTest, RecordsReadBackAndAnEqualRewriteLeavesTheFileAlone) {
  const SeededDevice dev;
  ASSERT_EQ(dev.store(), 0);
  SeededDevice back;
  std::memset(static_cast<void*>(&back), 0x55, sizeof back);
  ASSERT_EQ(wd_gw_base_if_read(&back.bi), 0);
  ASSERT_EQ(wd_gw_wsm_read(&back.wsm), 0);
  ASSERT_EQ(wd_gw_desc_if_read(&back.di), 0);
  ASSERT_EQ(wd_gw_actv_if_read(&back.ai), 0);
  EXPECT_TRUE(same(&back.bi, &dev.bi, sizeof dev.bi));
  EXPECT_TRUE(same(&back.wsm, &dev.wsm, sizeof dev.wsm));
  EXPECT_TRUE(same(&back.di, &dev.di, sizeof dev.di));
  EXPECT_TRUE(same(&back.ai, &dev.ai, sizeof dev.ai));

  const auto before = bytes_of("zubo_user.db");
  ASSERT_EQ(dev.store(), 0);
  EXPECT_EQ(bytes_of("zubo_user.db"), before);
}

// A record stored as the text, read through its call.
struct StoredCase {
  const char* key;
  const char* text;
  int rc;
};

// Any key other than the first three is read as gw_ai.
int read_record(const std::string& key, SeededDevice& out) {
  if (key == "gw_bi") return wd_gw_base_if_read(&out.bi);
  if (key == "gw_wsm") return wd_gw_wsm_read(&out.wsm);
  if (key == "gw_di") return wd_gw_desc_if_read(&out.di);
  return wd_gw_actv_if_read(&out.ai);
}

// Each case overwrites its key and reads it back. Members that are missing are allowed. Refused
// cases include a 30-character uuid, a number for prod_test (-803), text that is not JSON (-802),
// invalid base64, nc_tp of 256, attr_num of 5, versions that are not dotted numbers, and a
// malformed time zone.
TEST_F(WsDbTest, StoredRecordsReadOrAreRefused) {
  const StoredCase cases[] = {StoredCase{"gw_bi", R"({"uuid":"u1","auth_key":"k","ap_ssid":null })", 0},
                      StoredCase{"gw_bi", R"({"uuid":"123456789012345678901234567890"})", -1},
                      StoredCase{"gw_bi", R"({"uuid":"u1","prod_test":1 })", -803},
                      StoredCase{"gw_bi", "{not json", -802},
                      StoredCase{"gw_wsm", R"({"ssid":"YWJj","wfb64":1})", 0},
                      // 33 bytes once decoded: more than an SSID holds.
                      StoredCase{"gw_wsm", R"({"ssid":"MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEy","wfb64":1})", -1},
                      StoredCase{"gw_wsm", R"({"passwd":"not base64!","wfb64":1})", -1},
                      StoredCase{"gw_wsm", R"({"nc_tp":256})", -1},
                      StoredCase{"gw_di", R"({"swv":"1.0.0","dev_swv":""})", 0},
                      StoredCase{"gw_di", R"({"swv":"v1-beta"})", -1},
                      StoredCase{"gw_di", R"({"swv":"1.0","dev_swv":"1..2"})", -1},
                      StoredCase{"gw_di", R"({"attr_num":5})", -1},
                      StoredCase{"gw_ai", R"({"time_z":"+01:00","dls_time":"AAEC"})", 0},
                      StoredCase{"gw_ai", R"({"time_z":"+0100:00:00"})", -1}};
  for (const StoredCase& c : cases) {
    ASSERT_EQ(put(c.key, c.text), 0);
    SeededDevice out;
    EXPECT_EQ(read_record(c.key, out), c.rc) << c.text;
  }
}

// An absent record reads as -901. A null struct is refused with -2 for both reads and writes.
TEST_F(WsDbTest, MissingRecordsAndNullRecords) {
  GwBi bi{};
  EXPECT_EQ(wd_gw_base_if_read(&bi), -901);
  EXPECT_EQ(wd_gw_base_if_read(nullptr), -2);
  EXPECT_EQ(wd_gw_base_if_write(nullptr), -2);
  EXPECT_EQ(wd_gw_wsm_read(nullptr), -2);
  EXPECT_EQ(wd_gw_desc_if_write(nullptr), -2);
  EXPECT_EQ(wd_gw_actv_if_read(nullptr), -2);
  EXPECT_EQ(wd_dev_if_write(nullptr), -2);
}

// Both structs are filled with 0x55 first. The checks then show that a null ap_ssid and an absent
// ap_passwd are each written as an empty string, and that prod_test true reads as 1.
TEST_F(WsDbTest, PartEdgeCasesReadAsStored) {
  ASSERT_EQ(put("gw_bi", R"({"uuid":"u1","auth_key":"k","ap_ssid":null,"country_code":"CN","prod_test":true })"), 0);
  GwBi bi;
  std::memset(&bi, 0x55, sizeof bi);
  ASSERT_EQ(wd_gw_base_if_read(&bi), 0);
  EXPECT_STREQ(bi.ap_ssid, "");
  EXPECT_STREQ(bi.ap_passwd, "");  // absent
  EXPECT_EQ(bi.prod_test, 1);

  // An older work state: plain SSID and password, no token.
  ASSERT_EQ(put("gw_wsm", R"({"nc_tp":3,"ssid":"Plain Net","passwd":"pw 1234","wfb64":0,"stat":1 })"), 0);
  GwWsm wsm;
  std::memset(&wsm, 0x55, sizeof wsm);
  ASSERT_EQ(wd_gw_wsm_read(&wsm), 0);
  EXPECT_STREQ(wsm.ssid, "Plain Net");
  EXPECT_STREQ(wsm.passwd, "pw 1234");
  EXPECT_STREQ(wsm.token, "");
  EXPECT_EQ(wsm.nc_tp, 3);
  EXPECT_EQ(wsm.stat, 1);
}

// Fills every byte of the SSID and password fields, including a quote and a backslash, so the
// base64 form has to carry the full lengths.
TEST_F(WsDbTest, FullLengthCredentialsRoundTripThroughBase64) {
  GwWsm wsm{};
  std::memset(wsm.ssid, 'S', GW_SSID_LEN);
  std::memset(wsm.passwd, 'p', GW_PASSWD_LEN);
  wsm.ssid[3] = '"';
  wsm.passwd[5] = '\\';
  ASSERT_EQ(wd_gw_wsm_write(&wsm), 0);
  GwWsm back{};
  ASSERT_EQ(wd_gw_wsm_read(&back), 0);
  EXPECT_TRUE(same(&back, &wsm, sizeof wsm));
}

// dls_time is accepted on reading, but the write leaves it out of the stored record.
TEST_F(WsDbTest, DlsTimeIsReadAndDroppedOnRewrite) {
  ASSERT_EQ(put("gw_ai", R"({"key":"k1","s_time_z":"[]","dls_time":"AAECAw==","wx_app_id":"w" })"), 0);
  GwAi ai{};
  ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
  EXPECT_STREQ(ai.key, "k1");
  EXPECT_STREQ(ai.wx_app_id, "w");
  ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
  EXPECT_EQ(stored("gw_ai").find("dls_time"), std::string::npos);
}

// Quote, backslash and newline in a text of every record survive writing and
// reading, and the stored record stays JSON.
TEST_F(WsDbTest, QuoteBackslashAndNewlineRoundTripInEveryRecord) {
  // The SSID is set with a quote, a backslash and a newline in one string. The loop checks that
  // every record, including the sub-device key "ddi-sub1", still parses as JSON.
  const char* tricky = "a\"b\\c\nd";
  SeededDevice dev;
  set_text(dev.bi.ap_ssid, tricky);
  set_text(dev.wsm.token, tricky);
  set_text(dev.di.id, tricky);
  set_text(dev.ai.time_z, tricky);
  DevIf sub{};
  set_text(sub.id, "sub1");
  set_text(sub.pk, tricky);
  ASSERT_EQ(dev.store(), 0);
  ASSERT_EQ(wd_dev_if_write(&sub), 0);
  for (const char* key : {"gw_bi", "gw_wsm", "gw_di", "gw_ai", "ddi-sub1"}) {
    cJSON* root = cJSON_Parse(stored(key).c_str());
    EXPECT_NE(root, nullptr) << key;
    cJSON_Delete(root);
  }
  SeededDevice back;
  ASSERT_EQ(wd_gw_base_if_read(&back.bi), 0);
  ASSERT_EQ(wd_gw_wsm_read(&back.wsm), 0);
  ASSERT_EQ(wd_gw_desc_if_read(&back.di), 0);
  ASSERT_EQ(wd_gw_actv_if_read(&back.ai), 0);
  EXPECT_STREQ(back.bi.ap_ssid, tricky);
  EXPECT_STREQ(back.wsm.token, tricky);
  EXPECT_STREQ(back.di.id, tricky);
  EXPECT_STREQ(back.ai.time_z, tricky);
  int index = 0;
  DevIf sub_back{};
  ASSERT_EQ(wd_dev_if_read(&index, &sub_back), 0);
  EXPECT_STREQ(sub_back.pk, tricky);
}

// Sub-device records are keyed "ddi-" plus the id. "ddischema1" lacks the dash, so neither listing
// nor delete_all touches it. The index advances by one per record: after two reads the next read
// returns -901 with the index at 2. Records come back in the order they were written, not in key
// order.
TEST_F(WsDbTest, SubDeviceRecordsByPrefix) {
  DevIf a{}, b{};
  set_text(a.id, "sub-a");
  set_text(a.sw_ver, "1.0");
  a.uddd = -7;
  a.bind = 1;
  a.attr_num = 1;
  a.attrs[0].tp = 9;
  set_text(a.attrs[0].ver, "2.0");
  set_text(b.id, "0123456789012345678901234");  // the longest id
  ASSERT_EQ(wd_dev_if_write(&a), 0);
  ASSERT_EQ(wd_dev_if_write(&b), 0);
  ASSERT_EQ(wd_dev_schema_write("ddischema1", "[]"), 0);  // not a sub-device record
  EXPECT_NE(stored("ddi-0123456789012345678901234"), "<absent>");

  int index = 0;
  DevIf got[2]{};
  ASSERT_EQ(wd_dev_if_read(&index, &got[0]), 0);
  ASSERT_EQ(wd_dev_if_read(&index, &got[1]), 0);
  DevIf end{};
  EXPECT_EQ(wd_dev_if_read(&index, &end), -901);
  EXPECT_EQ(index, 2);
  EXPECT_TRUE(same(&got[0], &a, sizeof a));
  EXPECT_TRUE(same(&got[1], &b, sizeof b));

  // After "sub-a" is deleted, the first read returns b.
  ASSERT_EQ(wd_dev_if_delete("sub-a"), 0);
  index = 0;
  ASSERT_EQ(wd_dev_if_read(&index, &got[0]), 0);
  EXPECT_STREQ(got[0].id, b.id);
  ASSERT_EQ(wd_dev_if_delete_all(), 0);
  index = 0;
  EXPECT_EQ(wd_dev_if_read(&index, &end), -901);
  EXPECT_NE(stored("ddischema1"), "<absent>");
}

// bind stored as a number is refused with -803, the same code as prod_test stored as a number.
TEST_F(WsDbTest, SubDeviceRecordThatDoesNotReadIsRefused) {
  ASSERT_EQ(put("ddi-x", R"({"id":"x","bind":1})"), 0);
  int index = 0;
  DevIf d{};
  EXPECT_EQ(wd_dev_if_read(&index, &d), -803);
}

// The stored value includes the trailing NUL. A value without the NUL, an absent key and a deleted
// schema all read as -934. The text that a read returns is freed with wd_common_free.
TEST_F(WsDbTest, SchemasAreStoredWithTheirNul) {
  const char* schema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])";
  ASSERT_EQ(wd_dev_schema_write("000003abcd", schema), 0);
  EXPECT_EQ(stored("000003abcd"), std::string(schema) + '\0');
  char* back = nullptr;
  ASSERT_EQ(wd_dev_schema_read("000003abcd", &back), 0);
  EXPECT_STREQ(back, schema);
  wd_common_free(reinterpret_cast<uint8_t*>(back));

  ASSERT_EQ(put("000003bad", "[]"), 0);  // no NUL: not a schema
  EXPECT_EQ(wd_dev_schema_read("000003bad", &back), -934);
  EXPECT_EQ(wd_dev_schema_read("absent", &back), -934);
  ASSERT_EQ(wd_dev_schema_delete("000003abcd"), 0);
  EXPECT_EQ(wd_dev_schema_read("000003abcd", &back), -934);
}

// The blob contains 0 and 0xFF bytes and round-trips exactly. wd_common_fuzz_delete removes every
// key starting with "p2p_", and user_param_key is left as its raw bytes.
TEST_F(WsDbTest, UserParamAndCommonBlobs) {
  const uint8_t blob[] = {0, 1, 2, 0xFF};
  ASSERT_EQ(ws_db_user_param_write(blob, sizeof blob), 0);
  uint8_t* data = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(ws_db_user_param_read(&data, &len), 0);
  EXPECT_EQ(std::vector<uint8_t>(data, data + len), std::vector<uint8_t>(blob, blob + sizeof blob));
  wd_common_free(data);

  ASSERT_EQ(wd_common_write("p2p_pwd", blob, 2), 0);
  ASSERT_EQ(wd_common_write("p2p_type", blob, 3), 0);
  ASSERT_EQ(wd_common_read("p2p_pwd", &data, &len), 0);
  EXPECT_EQ(len, 2u);
  wd_common_free(data);
  ASSERT_EQ(wd_common_delete("p2p_pwd"), 0);
  EXPECT_EQ(wd_common_read("p2p_pwd", &data, &len), -901);
  ASSERT_EQ(wd_common_fuzz_delete("p2p_"), 0);
  EXPECT_EQ(wd_common_read("p2p_type", &data, &len), -901);
  EXPECT_EQ(stored("user_param_key"), std::string(reinterpret_cast<const char*>(blob), sizeof blob));
}

}  // namespace
