// The CA list: certificates fetched from the cloud per host, used by the TLS
// wrapper, replaced after a failed handshake, swept as duplicates, 10 slots.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/cloud_oss/oss_fixture.h"
#include "zubo_base/uni_base64.h"

namespace oss_test {
namespace {

// The log is searched for this API name to count certificate fetches.
constexpr char kCertApi[] = "zubo.device.domain.certificate.get";

// Whether the list holds a certificate for host that parses.
bool has_ca(const std::string& host) {
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  // The check passes only if the lookup returns 0 and a certificate was parsed into the chain. The
  // chain is freed either way.
  const int ret = cloud_add_ca_to_tls(&chain, host.c_str());
  const bool parsed = ret == 0 && chain.raw.len > 0;
  mbedtls_x509_crt_free(&chain);
  return parsed;
}

std::string host(const std::string& label) { return label + "." + kDomain; }

class CaListTest : public OssTest {
 protected:
  int upload(cloud_storage_cfg_t* cfg) {
    static const uint8_t kData[] = "picture bytes";
    // sizeof kData includes the terminating NUL.
    return cloud_put_data_to_file(cfg, "https", CLOUD_PATH_DETECT, "ca.jpg", "image/jpeg", kData, sizeof(kData));
  }
};

TEST_F(CaListTest, RotatedStorageCaIsFetchedAgainAfterOneFailedHandshake) {
  start();
  const Provider p = provider("s3", storage_port());
  use(p);
  cloud_storage_cfg_t cfg{};
  ASSERT_EQ(0, cloud_get_detect_storage_config(&cfg));
  // Without its CA the storage host is not trusted.
  EXPECT_EQ(-5, upload(&cfg));
  // Type 2 stores the storage host's CA. The upload after it logs exactly one fetch and one
  // storage request.
  ASSERT_EQ(0, cloud_require_new_ca(p.host.c_str(), 2));
  ASSERT_EQ(0, upload(&cfg));
  zubo_test::Json log = cloud_->take_log();
  EXPECT_EQ(1, api_count(log.get(), kCertApi));
  EXPECT_EQ(1u, entries(log.get(), "storage").size());

  ASSERT_TRUE(cloud_->ok(R"({"cmd":"storage_rotate"})"));
  // After rotation the handshake fails with -5, and that failure itself fetches once. The next
  // upload then succeeds with no further fetch.
  EXPECT_EQ(-5, upload(&cfg));
  log = cloud_->take_log();
  EXPECT_EQ(1, api_count(log.get(), kCertApi));
  EXPECT_TRUE(entries(log.get(), "storage").empty());
  ASSERT_EQ(0, upload(&cfg));
  log = cloud_->take_log();
  EXPECT_EQ(0, api_count(log.get(), kCertApi));
  EXPECT_EQ(1u, entries(log.get(), "storage").size());
}

// A stored CA that no longer verifies the API host: the handshake fails, and
// the replacement it causes fetches over a connection that fails the same way;
// that failure starts no replacement of its own (they followed without end).
TEST_F(CaListTest, ReplacementFetchFailingOnItsOwnCaDoesNotReplaceAgain) {
  start();
  const Provider p = provider("s3", storage_port());
  ASSERT_EQ(0, cloud_require_new_ca(p.host.c_str(), 2));
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  ASSERT_EQ(0, cloud_add_ca_to_tls(&chain, p.host.c_str()));
  // Four output characters per three input bytes plus slack for padding and the terminator. The
  // resize trims the string to the text written.
  std::string other(chain.raw.len * 4 / 3 + 4, '\0');
  uni_base64_encode(chain.raw.p, other.data(), static_cast<int>(chain.raw.len));
  other.resize(strlen(other.c_str()));
  mbedtls_x509_crt_free(&chain);
  // The API host's CA becomes the storage host's.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.domain.certificate.get","kind":"result","result":")" +
                         other + R"("})"));
  // After this replacement, localhost holds the storage host's certificate, so API connections no
  // longer verify.
  ASSERT_EQ(0, cloud_replace_ca("localhost"));
  cloud_->take_log();
  // The fetch fails over the mistrusted connection and returns -803. The log shows that no fetch
  // reached the cloud.
  EXPECT_EQ(-803, cloud_require_new_ca(host("after").c_str(), 3));
  const zubo_test::Json log = cloud_->take_log();
  EXPECT_EQ(0, api_count(log.get(), kCertApi));  // none got through
  EXPECT_FALSE(has_ca(host("after")));
}

TEST_F(CaListTest, OneSlotPerHostAndIdenticalCertificatesOfOneTypeKeepTheNewest) {
  start();
  ASSERT_EQ(0, cloud_require_new_ca(host("a").c_str(), 8));
  // A second require for a host that already has a slot logs no second fetch.
  ASSERT_EQ(0, cloud_require_new_ca(host("a").c_str(), 8));
  zubo_test::Json log = cloud_->take_log();
  EXPECT_EQ(1, api_count(log.get(), kCertApi));
  // Same certificate, same type: only the newer host keeps a slot.
  ASSERT_EQ(0, cloud_require_new_ca(host("b").c_str(), 8));
  EXPECT_FALSE(has_ca(host("a")));
  EXPECT_TRUE(has_ca(host("b")));
  // Another type is no duplicate.
  ASSERT_EQ(0, cloud_require_new_ca(host("c").c_str(), 9));
  EXPECT_TRUE(has_ca(host("b")));
  EXPECT_TRUE(has_ca(host("c")));
  EXPECT_TRUE(has_ca("localhost"));
}

TEST_F(CaListTest, AnEleventhHostIsRefused) {
  start();  // localhost takes the first slot
  // Slot 0 is localhost, so CLOUD_CA_SLOTS - 1 more hosts fill the list.
  for (uint32_t i = 1; i < CLOUD_CA_SLOTS; ++i) {
    ASSERT_EQ(0, cloud_require_new_ca(host("h" + std::to_string(i)).c_str(), 100 + i)) << i;
  }
  EXPECT_EQ(-1, cloud_require_new_ca(host("eleventh").c_str(), 200));
  EXPECT_FALSE(has_ca(host("eleventh")));
  for (uint32_t i = 1; i < CLOUD_CA_SLOTS; ++i) EXPECT_TRUE(has_ca(host("h" + std::to_string(i)))) << i;
  // A full list still accepts a require for a host that already holds a slot.
  EXPECT_EQ(0, cloud_require_new_ca(host("h3").c_str(), 103));
}

TEST_F(CaListTest, FailedFetchesFreeTheirSlot) {
  start();
  struct Case {
    const char* name;
    const char* fault;
    int fetches;
  } cases[] = {
      {"three failures", R"({"cmd":"fault","api":"zubo.device.domain.certificate.get","kind":"error","count":3})", 3},
      {"empty reply", R"({"cmd":"fault","api":"zubo.device.domain.certificate.get","kind":"result","result":""})", 1},
      {"not Base64", R"({"cmd":"fault","api":"zubo.device.domain.certificate.get","kind":"result","result":"@@@"})", 1},
      {"no text", R"({"cmd":"fault","api":"zubo.device.domain.certificate.get","kind":"result","result":{"a":1}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->ok(c.fault));
    EXPECT_EQ(-803, cloud_require_new_ca(host("f").c_str(), 2));
    EXPECT_FALSE(has_ca(host("f")));
    zubo_test::Json log = cloud_->take_log();
    EXPECT_EQ(c.fetches, api_count(log.get(), kCertApi));
  }
  // Two failures and a success: the third try stores it.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.domain.certificate.get","kind":"drop","count":2})"));
  EXPECT_EQ(0, cloud_require_new_ca(host("f").c_str(), 2));
  EXPECT_TRUE(has_ca(host("f")));
}

TEST_F(CaListTest, ArgumentsAndUnknownHosts) {
  start();
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  // A null chain or null host gives -2, and an unknown host gives -901 for a lookup but -1 for a
  // replacement. None of these fetches.
  EXPECT_EQ(-2, cloud_add_ca_to_tls(nullptr, "localhost"));
  EXPECT_EQ(-2, cloud_add_ca_to_tls(&chain, nullptr));
  EXPECT_EQ(-901, cloud_add_ca_to_tls(&chain, host("unknown").c_str()));
  mbedtls_x509_crt_free(&chain);
  EXPECT_EQ(-2, cloud_require_new_ca(nullptr, 1));
  EXPECT_EQ(-1, cloud_replace_ca(host("unknown").c_str()));
  zubo_test::Json log = cloud_->take_log();
  EXPECT_EQ(0, api_count(log.get(), kCertApi));
}

TEST_F(CaListTest, ConcurrentRequiresTakeOneSlotAndOneFetchPerHost) {
  start();
  constexpr int kHosts = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (int h = 0; h < kHosts; ++h) {
          // Each thread starts at a different host, so requires for one host overlap across
          // threads.
          const int i = (h + t) % kHosts;
          if (cloud_require_new_ca(host("t" + std::to_string(i)).c_str(), 10 + i) != 0) ++failures;
          mbedtls_x509_crt chain;
          mbedtls_x509_crt_init(&chain);
          cloud_add_ca_to_tls(&chain, host("t" + std::to_string(i)).c_str());
          mbedtls_x509_crt_free(&chain);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kHosts; ++i) EXPECT_TRUE(has_ca(host("t" + std::to_string(i))));
  zubo_test::Json log = cloud_->take_log();
  // Eight threads, five rounds each, still make exactly one fetch per host.
  EXPECT_EQ(kHosts, api_count(log.get(), kCertApi));
}

}  // namespace
}  // namespace oss_test
