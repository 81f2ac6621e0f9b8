// Object uploads against the test cloud's storage stub, which accepts an object
// only when its own check of the provider's signature agrees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/cloud_oss/oss_fixture.h"
#include "zubo_base/uni_time.h"

namespace oss_test {
namespace {

const cJSON* member(const cJSON* obj, const char* name) { return cJSON_GetObjectItemCaseSensitive(obj, name); }

std::string header(const cJSON* entry, const char* name) { return text_member(member(entry, "headers"), name); }

// The only storage entry of the log since the last take.
const cJSON* only_storage_entry(const zubo_test::Json& log) {
  const auto stored = entries(log.get(), "storage");
  EXPECT_EQ(stored.size(), 1u);
  // When the count is wrong, the newest entry is still returned so later checks can report.
  return stored.empty() ? nullptr : stored.back();
}

bool check(const cJSON* entry, const char* name) {
  // Only a JSON true counts; a missing check reads as failed.
  return cJSON_IsTrue(member(member(entry, "checks"), name));
}

class UploadTest : public OssTest {
 protected:
  cloud_storage_cfg_t cfg_{};

  // Fetches the detection configuration for p and the CA of its host.
  void prepare(const Provider& p) {
    use(p);
    cfg_ = {};
    // Resetting cfg_ first keeps no member from the previous provider.
    ASSERT_EQ(0, cloud_get_detect_storage_config(&cfg_));
    ASSERT_EQ(0, cloud_require_new_ca(p.host.c_str(), 2));
    // Drops the setup requests, so the next take_log holds only the upload under test.
    cloud_->take_log();
  }

  int upload(int path_class, const char* name, const char* type, const std::string& data) {
    return cloud_put_data_to_file(&cfg_, "https", path_class, name, type,
                                  reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
  }
};

TEST_F(UploadTest, EveryProviderStoresAnEncryptedPictureAndALogText) {
  start();
  const std::string picture = random_bytes(CLOUD_PIC_MAX, 7);
  uint8_t* blob = nullptr;
  uint32_t blob_len = 0;
  ASSERT_EQ(0, cloud_encrypt_pic_with_random_iv(reinterpret_cast<const uint8_t*>(picture.data()), CLOUD_PIC_MAX,
                                                &blob, &blob_len, kPicKey));
  const std::string encrypted(reinterpret_cast<char*>(blob), blob_len);
  free(blob);
  const std::string log_text = "2026-12-13 07:00:00 door 1 rang\nupload ok\n";
  // The same two uploads go through each provider in turn; prepare re-registers the device for
  // each.
  for (const char* name : {"s3", "oss", "azure"}) {
    SCOPED_TRACE(name);
    const Provider p = provider(name, storage_port());
    prepare(p);
    struct Case {
      int path_class;
      const char* file;
      const char* type;
      const std::string* data;
      const char* stored_path;
    } cases[] = {
        {CLOUD_PATH_DETECT, "1700000001.jpg", "image/jpeg", &encrypted, "/detect/dev01/1700000001.jpg"},
        {CLOUD_PATH_LOG, "run log+1.txt", "text/plain", &log_text, "/log/dev01/run log+1.txt"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file);
      ASSERT_EQ(0, upload(c.path_class, c.file, c.type, *c.data));
      const zubo_test::Json log = cloud_->take_log();
      const cJSON* entry = only_storage_entry(log);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(text_member(entry, "verdict"), "stored");
      // key_prefix up to its first slash is host:port, because Azure's prefix adds the container
      // after it.
      EXPECT_EQ(header(entry, "host"), p.key_prefix.substr(0, p.key_prefix.find('/')));
      EXPECT_EQ(header(entry, "content-type"), c.type);
      // The stored path keeps the space and plus of the log name as given.
      EXPECT_EQ(object(p.key_prefix + c.stored_path), *c.data);
      // cfg_.object_path is left holding the path of the last upload.
      EXPECT_EQ(std::string(cfg_.object_path), std::string(c.stored_path));
    }
  }
}

TEST_F(UploadTest, RefusedOrLostUploadsFailWithMinusFive) {
  start();
  struct Case {
    const char* name;
    const char* provider;
    const char* fault;       // control command, "" for none
    const char* wrong_sk;    // replaces the fetched sk, null to keep it
    const char* extra;       // configuration members
    const char* failed_check;  // in the stub's log, "" when the stub saw nothing
  } cases[] = {
      {"wrong S3 key", "s3", "", "s3/Secret+Key0123456789abcdefghiX", "", "signature"},
      {"wrong OSS key", "oss", "", "Zb7Q9mL2xR4tV6yN8pK1sD3fG5hJ0wEX", "", "signature"},
      {"expired S3 credentials", "s3", "", nullptr, R"(,"expiration":"1000")", "not expired"},
      {"status 500", "oss", R"({"cmd":"fault","storage":"/","kind":"http_status","status":500})", nullptr, "", ""},
      {"dropped connection", "azure", R"({"cmd":"fault","storage":"/","kind":"drop"})", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(provider(c.provider, storage_port(), c.extra));
    // Overwritten after prepare, so the request is signed with a secret the stub does not expect.
    if (c.wrong_sk != nullptr) snprintf(cfg_.sk, sizeof(cfg_.sk), "%s", c.wrong_sk);
    if (c.fault[0] != '\0') {
      ASSERT_TRUE(cloud_->ok(c.fault));
    }
    EXPECT_EQ(-5, upload(CLOUD_PATH_DETECT, "1.jpg", "image/jpeg", "picture"));
    const zubo_test::Json log = cloud_->take_log();
    const cJSON* entry = only_storage_entry(log);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(text_member(entry, "verdict"), "stored");
    if (c.failed_check[0] != '\0') {
      EXPECT_FALSE(check(entry, c.failed_check));
      // A check that failed means the stub answered 403; fault cases have no check to name.
      EXPECT_EQ(403, cJSON_GetNumberValue(member(entry, "status")));
    }
    // No object exists at the detect key, whatever the failure was.
    EXPECT_EQ(object(std::string("zb-media.") + kDomain + ":" + std::to_string(storage_port()) + "/detect/dev01/1.jpg"),
              "");
  }
}

TEST_F(UploadTest, AzureVersionHeaderIsTheTokensSvValue) {
  start();
  // 11 characters of date and dash plus 29 more make 40.
  const std::string sv40 = "2021-08-06-abcdefghijklmnopqrstuvwxyz0123";
  struct Case {
    const char* name;
    std::string token;
    const char* version;  // x-ms-version sent, null for none
    bool stored;
  } cases[] = {
      {"sv at the end", "?sp=rwc&sig=Zx9%2Bq0w%3D&sv=2021-08-06", "2021-08-06", true},
      {"sv in the middle", "?sp=rwc&sv=2020-10-02&sig=Zx9%2Bq0w%3D", "2020-10-02", true},
      {"no sv", "?sp=rwc&sig=Zx9%2Bq0w%3D", nullptr, false},
      {"sv of 40 characters", "?sv=" + sv40 + "&sig=Zx9", "2021-08-06-abcdefghijklmnopqrst", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(provider("azure", storage_port(), R"(,"token":")" + c.token + "\""));
    EXPECT_EQ(c.stored ? 0 : -5, upload(CLOUD_PATH_DETECT, "2.jpg", "image/jpeg", "picture"));
    const zubo_test::Json log = cloud_->take_log();
    const cJSON* entry = only_storage_entry(log);
    ASSERT_NE(entry, nullptr);
    // Every token, refused ones included, is sent with the SAS query unaltered and with no
    // Authorization header.
    EXPECT_TRUE(check(entry, "sas intact"));
    EXPECT_TRUE(check(entry, "no authorization"));
    const cJSON* version = member(member(entry, "headers"), "x-ms-version");
    if (c.version == nullptr) {
      // With no sv in the token, neither x-ms-version nor x-ms-blob-type is sent.
      EXPECT_EQ(version, nullptr);
      EXPECT_EQ(header(entry, "x-ms-blob-type"), "");
    } else {
      EXPECT_EQ(header(entry, "x-ms-version"), c.version);
      EXPECT_EQ(header(entry, "x-ms-blob-type"), "BlockBlob");
    }
  }
}

TEST_F(UploadTest, BadArgumentsAreRefusedBeforeAnyRequest) {
  start();
  prepare(provider("s3", storage_port()));
  const uint8_t data[] = {1, 2, 3};
  const std::string long_name(250, 'n');
  struct Case {
    const char* name;
    int path_class;
    const char* file;
    const char* type;
    const uint8_t* data;
    uint32_t size;
  } cases[] = {
      {"class 5", 5, "a.jpg", "image/jpeg", data, 3},
      {"negative class", -1, "a.jpg", "image/jpeg", data, 3},
      {"no data", CLOUD_PATH_LOG, "a.jpg", "image/jpeg", nullptr, 3},
      {"zero size", CLOUD_PATH_LOG, "a.jpg", "image/jpeg", data, 0},
      {"no file name", CLOUD_PATH_LOG, nullptr, "image/jpeg", data, 3},
      {"line break in the name", CLOUD_PATH_LOG, "a\r\nX-Evil: 1", "image/jpeg", data, 3},
      {"line break in the type", CLOUD_PATH_LOG, "a.jpg", "image/jpeg\r\nX-Evil: 1", data, 3},
      {"object path too long", CLOUD_PATH_LOG, long_name.c_str(), "text/plain", data, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-2, cloud_put_data_to_file(&cfg_, "https", c.path_class, c.file, c.type, c.data, c.size));
  }
  EXPECT_EQ(-2, cloud_put_data_to_file(nullptr, "https", 0, "a", "b", data, 3));
  const zubo_test::Json log = cloud_->take_log();
  // Every refusal happens before any request, so the stub logged no storage entry.
  EXPECT_TRUE(entries(log.get(), "storage").empty());
}

// Known signatures for fixed credentials and time, through a stub that listens on
// 443 for the vectors' host names (so Host carries no port).
class SignatureVectorTest : public UploadTest {};

TEST_F(SignatureVectorTest, SignaturesMatchKnownValues) {
  // Listening on 443 keeps the port out of the Host header, which is part of what is signed.
  start(443, "s3.test.local");
  struct Case {
    const char* provider;
    std::string extra;
    std::string authorization_part;
  } cases[] = {
      {"s3",
       R"(,"ak":"AKIDEXAMPLE","sk":"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY","token":"IQoJb3JpZ2luX2VjEXAMPLETOKEN")",
       "Signature=13a45f293ab6bfaef27e0380424fc872f1a38c003ad3af19c035ea3bc350365e"},
      {"oss", R"(,"ak":"LTAIexample","sk":"Zb7Q9mL2xR4tV6yN8pK1sD3fG5hJ0wE2","token":"CAISzAJ1q6Ft5B2yfSjIr5bMLEXAMPLE")",
       "OSS LTAIexample:R6mKJPpdjLY31z4DBGbsG+sJrn0="},
      {"oss", R"(,"ak":"LTAIexample","sk":")" + std::string(100, 'k') + R"(","token":"CAISzAJ1q6Ft5B2yfSjIr5bMLEXAMPLE")",
       "OSS LTAIexample:HrLgFLYXy3mf2OzQ4ud2oSl6pB8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization_part);
    prepare(provider(c.provider, 443, c.extra));
    // A fixed device clock fixes every time input of the signature, so its value is known in
    // advance.
    uni_time_set_posix(1700000000, TIME_SRC_TM);
    // The stub refuses the request for its old time, after checking its signature.
    EXPECT_EQ(-5, upload(CLOUD_PATH_DETECT, "1700000000.jpg", "image/jpeg", "picture"));
    // The device clock goes back to the system time, so later cases and tests do not run at the
    // old time.
    uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
    const zubo_test::Json log = cloud_->take_log();
    const cJSON* entry = only_storage_entry(log);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(text_member(entry, "path"), "/detect/dev01/1700000000.jpg");
    EXPECT_EQ(header(entry, "host"), "zb-media.s3.test.local");
    EXPECT_NE(header(entry, "authorization").find(c.authorization_part), std::string::npos)
        << header(entry, "authorization");
    EXPECT_TRUE(check(entry, "signature"));
    // The signature check passes while the time check fails, which is why the upload returns -5.
    EXPECT_FALSE(check(entry, "time"));
  }
}

}  // namespace
}  // namespace oss_test
