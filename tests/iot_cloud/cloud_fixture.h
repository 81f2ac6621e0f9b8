#pragma once
// A device of the test cloud's registry and the device control record that
// matches it, the test CA for TLS, and the request log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/device_identity.h"
#include "tests/support/testcloud.h"

namespace iot_test {

// The registry entry; extra members are added to it ("," + members).
std::string device_json(const std::string& extra = "");

// Fills the device control record as an activated device of the registry
// whose API endpoint is url.
void fill_gw_cntl(const std::string& url);
// The cloud's CA for its two host names (localhost, 127.0.0.1), fetched the
// product's way from the cloud fill_gw_cntl named; 0 or the first failure.
int require_cloud_cas();

// The API entries of a request log, oldest first.
std::vector<cJSON*> api_entries(cJSON* log);
// The log's one API call, checked as signed with the device's key (owned by log);
// nullptr, with a failure, when the log holds another number of calls.
const cJSON* one_signed_call(cJSON* log);
// The decrypted body of an entry without its "t", printed compactly ("" for none).
std::string body_without_t(const cJSON* entry);
std::string text_member(const cJSON* obj, const char* name);

class CloudTest : public ::testing::Test {
 protected:
  // Starts the cloud (with args), gives TLS its CA, registers the device and fills the record.
  void start(const std::vector<std::string>& args = {}, const std::string& device_extra = "");
  void SetUp() override;
  std::unique_ptr<zubo_test::TestCloud> cloud_;
};

}  // namespace iot_test
