#pragma once
// The test cloud with its storage stub inside a network namespace of the test's
// own, a device whose storage configurations point at the stub, the device control
// record that matches it, and the API host's CA fetched the product's way.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/testcloud.h"
#include "zubo_iot_sdk/cloud_oss.h"

namespace oss_test {

inline constexpr char kDevId[] = "6c1234567890abcdefghij";
inline constexpr char kSecKey[] = "0123456789abcdef";
inline constexpr char kPicKey[] = "k3Y9pQ2wE5rT7uI1";
inline constexpr char kDomain[] = "storage.test";

// One provider's storage configuration as the cloud hands it out.
struct Provider {
  std::string name;  // "s3", "oss", "azure"
  std::string json;  // the configuration object
  std::string host;  // the upload's host name, without port
  std::string key_prefix;  // stub object key before the path: host:port and, for Azure, the container
};

// A configuration of provider name at the stub's port; extra members replace the
// defaults ("," + members).
Provider provider(const std::string& name, int port, const std::string& extra = "");

// A resolver for unw_register_gethostbyname: localhost, the storage domain and
// every name under it are the loopback address.
int resolve_storage(const char* name, uint32_t* addr, void* extra);

std::string text_member(const cJSON* obj, const char* name);
// n pseudo-random bytes, the same for the same seed.
std::string random_bytes(size_t n, unsigned seed);
// Entries of a request log of one type ("api", "storage").
std::vector<const cJSON*> entries(const cJSON* log, const std::string& type);
// API entries of one name.
int api_count(const cJSON* log, const std::string& api);

class OssTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Starts the cloud (its storage stub on storage_port, 0 for a free one, for the
  // storage domain) and fetches the API host's CA.
  void start(int storage_port = 0, const std::string& domain = kDomain);
  // Registers the device with this configuration for both storage types.
  void use(const Provider& p);
  // The stored object's bytes ("" when none).
  std::string object(const std::string& key) { return cloud_->object(key); }
  int storage_port() const { return cloud_->port("storage"); }
  std::unique_ptr<zubo_test::TestCloud> cloud_;
};

}  // namespace oss_test
