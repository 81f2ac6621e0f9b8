// The media key of the encryptor against the test cloud and the settings
// database: loaded or fetched and stored, refused when not 16 characters, checked
// by MD5 and fetched again on a mismatch, fresh IVs, and no encryption under a
// half-replaced key. Each case runs in its own process (the encryptor is
// process-wide).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/ipc_encrypt/aes_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/md5_hex.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/encrypt/encryptor.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace enc_test {
namespace {

using zubo_test::md5_hex;

// The API whose calls fetches() counts in the cloud's log.
constexpr char kSecretApi[] = "zubo.device.ipc.storage.secret.get";
// Both keys have 16 characters, the length the encryptor accepts.
constexpr char kCloudKey[] = "c1oudK3yc1oudK3y";
constexpr char kOtherKey[] = "0therKey0therKey";

class EncryptorTest : public iot_test::CloudTest {
 protected:
  // Each case gets a fresh board root with a kv directory and a settings database opened under it,
  // so no key record exists at the start.
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_EQ(zubo_test::capture_device_log(1024), 0);
    char tmpl[] = "/tmp/ipc_encrypt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    plat_set_board_root(dir_);
    ASSERT_EQ(mkdir((dir_ + "/kv").c_str(), 0755), 0);
    const uint8_t key[16] = {9, 8, 7};
    ASSERT_EQ(ws_db_init("/kv/", key, sizeof key), 0);
  }
  void TearDown() override {
    // Releases the captured log and deletes the case's temporary directory.
    uni_log_release();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // The cloud's device record carries the key as encrypt_key; set_cloud_key replaces it while the
  // cloud runs.
  void start_cloud(const std::string& key) { start({}, ",\"encrypt_key\":\"" + key + "\""); }
  void set_cloud_key(const std::string& key) {
    ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" + iot_test::device_json(",\"encrypt_key\":\"" + key + "\"") +
                           "}"));
  }
  // Key fetches the cloud answered since the last call.
  int fetches() {
    // take_log empties the cloud's log, so each call counts only the fetches made since the
    // previous call.
    const zubo_test::Json log = cloud_->take_log();
    int n = 0;
    // The comparison adds 1 for each entry of the secret API and 0 for any other.
    for (const cJSON* e : iot_test::api_entries(log.get())) n += iot_test::text_member(e, "api") == kSecretApi;
    return n;
  }
  // The stored record, "<none>" when there is none.
  static std::string stored() {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    if (iot_wd_common_read("cloud_enc_key", &data, &len) != 0 || data == nullptr) return "<none>";
    std::string out(reinterpret_cast<char*>(data), len);
    iot_wd_common_free(data);
    return out;
  }
  static bool logged(const std::string& text) { return zubo_test::captured_log().count(text) > 0; }
  // Encrypts through the encryptor and returns what python3-cryptography
  // decrypts with key and the IV the encryptor drew ("<refused>" when it does not).
  static std::string round_trip_with(Encryptor* e, const std::string& key) {
    const Bytes plain = pattern(77, 5);
    Bytes cipher(plain.size() + 16);
    uint32_t len = 0;
    uint8_t iv[16];
    // A failed Encrypt gives "<failed>", which differs from a ciphertext the peer cannot decrypt.
    if (e->Encrypt(plain.data(), static_cast<uint32_t>(plain.size()), cipher.data(), &len, iv) != 0) return "<failed>";
    cipher.resize(len);
    // The peer strips the PKCS#7 padding, so getting plain back shows the encryptor used exactly
    // this key and this IV.
    const PeerResult py = aes_peer("decrypt", bytes_of(key), Bytes(iv, iv + 16), cipher);
    return py.ok && py.out == plain ? "plain" : "<refused>";
  }

  std::string dir_;
};

TEST_F(EncryptorTest, FetchesStoresAndUsesTheCloudKey) {
  start_cloud(kCloudKey);
  Encryptor* e = GetEncryptorInstance();
  EXPECT_EQ(e->inited.load(), 1);
  EXPECT_EQ(e->keyValid.load(), 1);
  EXPECT_EQ(fetches(), 1);
  // The record is 17 bytes: the 16 key characters and their terminator.
  EXPECT_EQ(stored(), std::string(kCloudKey, 17));  // the characters and the terminator
  EXPECT_EQ(round_trip_with(e, kCloudKey), "plain");
  // Decrypt takes the encryptor's own ciphertext back.
  const Bytes plain = pattern(40, 9);
  Bytes cipher(56), back(56);
  uint32_t cipher_len = 0, back_len = 0;
  uint8_t iv[16];
  ASSERT_EQ(e->Encrypt(plain.data(), 40, cipher.data(), &cipher_len, iv), 0);
  ASSERT_EQ(e->Decrypt(cipher.data(), cipher_len, back.data(), &back_len, iv), 0);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + back_len), plain);
  // The instance is process-wide: a second get returns the same object and fetches nothing.
  EXPECT_EQ(GetEncryptorInstance(), e);
  EXPECT_EQ(fetches(), 0);
  EXPECT_TRUE(logged("use cloud encrypt key"));
  EXPECT_FALSE(logged(kCloudKey));  // the key never reaches the log
}

struct StoredRow {
  const char* name;
  std::string record;  // as stored under "cloud_enc_key"
  bool used;           // the stored key is used; else the cloud's is fetched
};

// Lets gtest print a row by its name.
void PrintTo(const StoredRow& row, std::ostream* os) { *os << row.name; }

class StoredKeyTest : public EncryptorTest, public ::testing::WithParamInterface<StoredRow> {};

TEST_P(StoredKeyTest, UsesOnlyAWholeStoredKey) {
  const StoredRow& row = GetParam();
  start_cloud(kCloudKey);
  ASSERT_EQ(iot_wd_common_write("cloud_enc_key", reinterpret_cast<const uint8_t*>(row.record.data()),
                                static_cast<uint32_t>(row.record.size())),
            0);
  Encryptor* e = GetEncryptorInstance();
  EXPECT_EQ(e->inited.load(), 1);
  EXPECT_EQ(fetches(), row.used ? 0 : 1);
  // A used record means the encryptor holds kOtherKey; otherwise it holds the key it fetched from
  // the cloud.
  EXPECT_EQ(round_trip_with(e, row.used ? std::string(kOtherKey) : std::string(kCloudKey)), "plain");
  // A used record is left as written; a refused one is overwritten by the cloud key and its
  // terminator.
  EXPECT_EQ(stored(), row.used ? row.record : std::string(kCloudKey, 17));
}

// A 16-character key is used with or without the terminator, while fifteen characters or 17 zero
// bytes cause a fetch.
INSTANTIATE_TEST_SUITE_P(Records, StoredKeyTest,
                         ::testing::Values(StoredRow{"with_terminator", std::string(kOtherKey, 17), true},
                                           StoredRow{"without_terminator", std::string(kOtherKey, 16), true},
                                           StoredRow{"fifteen_characters", std::string(kOtherKey, 15) + '\0', false},
                                           StoredRow{"empty_text", std::string(17, '\0'), false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedRow {
  const char* name;
  const char* fault;  // a fault of the key call, or none
  std::string key;    // the cloud's key
  int ret;
};

void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.name; }

class RefusedKeyTest : public EncryptorTest, public ::testing::WithParamInterface<RefusedRow> {};

// A refused key leaves the encryptor not inited, stores nothing, and every
// later use tries the cloud again.
TEST_P(RefusedKeyTest, LeavesTheEncryptorWithoutKey) {
  const RefusedRow& row = GetParam();
  start_cloud(row.key);
  if (row.fault != nullptr) {
    // count 10 keeps the fault active for every fetch in the case, which is more than the four
    // that are made.
    ASSERT_TRUE(cloud_->ok(std::string("{\"cmd\":\"fault\",\"api\":\"") + kSecretApi + "\"," + row.fault +
                           ",\"count\":10}"));
  }
  Encryptor* e = GetEncryptorInstance();
  EXPECT_EQ(e->inited.load(), 0);
  EXPECT_EQ(e->keyValid.load(), 0);
  EXPECT_EQ(stored(), "<none>");
  // The call answers -1 before comparing anything, because the encryptor is not inited.
  EXPECT_EQ(e->CheckAndUpdateEncKey(md5_hex(row.key).c_str()), -1);  // not inited
  uint8_t in[16] = {}, out[32], iv[16];
  uint32_t len = 0;
  EXPECT_EQ(e->Encrypt(in, 16, out, &len, iv), -1);
  EXPECT_EQ(e->Decrypt(in, 16, out, &len, iv), -1);
  // Each reply in these rows makes the direct update return -803.
  EXPECT_EQ(UpdateEncryptInfo(), row.ret);
  EXPECT_EQ(fetches(), 4);  // instance, Encrypt, Decrypt, the direct update
  EXPECT_EQ(GetEncryptorInstance()->inited.load(), 0);
  EXPECT_EQ(stored(), "<none>");
}

// Rows: a key of 15 or 17 characters, a reply without encryptKey, and an encryptKey that is a
// number.
INSTANTIATE_TEST_SUITE_P(
    Replies, RefusedKeyTest,
    ::testing::Values(RefusedRow{"fifteen_characters", nullptr, std::string(kCloudKey, 15), -803},
                      RefusedRow{"seventeen_characters", nullptr, std::string(kCloudKey) + "x", -803},
                      RefusedRow{"no_member", R"("kind":"result","result":{})", kCloudKey, -803},
                      RefusedRow{"not_text", R"("kind":"result","result":{"encryptKey":12})", kCloudKey, -803}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncryptorTest, ChecksTheKeyByItsMd5AndFetchesOnAMismatch) {
  start_cloud(kCloudKey);
  Encryptor* e = GetEncryptorInstance();
  ASSERT_EQ(e->inited.load(), 1);
  ASSERT_EQ(fetches(), 1);
  // The cloud now holds kOtherKey while the encryptor keeps kCloudKey, so only a digest that does
  // not match the held key triggers a fetch.
  set_cloud_key(kOtherKey);
  struct Row {
    const char* name;
    std::string md5;
    int fetches;
    const char* key_after;
  };
  // Traced in order: the lower-case digest of the held key matches and fetches nothing. The
  // upper-case digest counts as a mismatch and fetches kOtherKey. kOtherKey's digest then matches.
  // A 31-character digest fails to match. The old key's digest fetches again, although the key
  // fetched is the same.
  const std::vector<Row> rows = {
      {"held key matches", md5_hex(kCloudKey), 0, kCloudKey},
      {"upper-case digest", [] {
         std::string m = md5_hex(kCloudKey);
         for (char& c : m) c = static_cast<char>(toupper(c));
         return m;
       }(), 1, kOtherKey},
      {"new key now held", md5_hex(kOtherKey), 0, kOtherKey},
      {"digest cut short", md5_hex(kOtherKey).substr(0, 31), 1, kOtherKey},
      {"another key's digest", md5_hex(kCloudKey), 1, kOtherKey},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(e->CheckAndUpdateEncKey(row.md5.c_str()), 0);
    EXPECT_EQ(fetches(), row.fetches);
    EXPECT_EQ(round_trip_with(e, row.key_after), "plain");
    EXPECT_EQ(stored(), std::string(row.key_after, 17));
  }
  // A failed fetch keeps the old key in use, marked valid.
  ASSERT_TRUE(cloud_->ok(std::string("{\"cmd\":\"fault\",\"api\":\"") + kSecretApi +
                         "\",\"kind\":\"error\",\"errorCode\":\"SYSTEM_ERROR\",\"count\":1}"));
  // The digest does not match and the single faulted fetch fails, so the call reports an error.
  EXPECT_NE(e->CheckAndUpdateEncKey(md5_hex(kCloudKey).c_str()), 0);
  EXPECT_EQ(fetches(), 1);
  EXPECT_EQ(e->keyValid.load(), 1);
  // Encrypting after the failed check uses the kept key without another fetch.
  EXPECT_EQ(round_trip_with(e, kOtherKey), "plain");
  EXPECT_EQ(fetches(), 0);
  EXPECT_TRUE(logged("cloud encrypt key MD5 check failed!"));
  EXPECT_FALSE(logged(kCloudKey));
  EXPECT_FALSE(logged(kOtherKey));
}

TEST_F(EncryptorTest, DrawsAFreshHexIvForEveryEncryption) {
  start_cloud(kCloudKey);
  Encryptor* e = GetEncryptorInstance();
  ASSERT_EQ(e->inited.load(), 1);
  std::set<std::string> ivs;
  const uint8_t in[20] = {1, 2, 3};
  uint8_t out[48];
  // 1000 encryptions must give 1000 different IVs, each IV being 16 lower-case hex characters.
  for (int i = 0; i < 1000; ++i) {
    uint8_t iv[16];
    uint32_t len = 0;
    ASSERT_EQ(e->Encrypt(in, sizeof in, out, &len, iv), 0);
    // 20 bytes are one whole block plus 4, so padding makes 32.
    ASSERT_EQ(len, 32u);
    const std::string text(reinterpret_cast<char*>(iv), 16);
    ASSERT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    ivs.insert(text);
  }
  EXPECT_EQ(ivs.size(), 1000u);
}

// Encryptions running while the key changes back and forth each use one whole
// key: every ciphertext decrypts under one of the two keys.
TEST_F(EncryptorTest, EncryptionsRacingAKeyChangeUseOneWholeKey) {
  const std::string keys[2] = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"};
  start_cloud(keys[0]);
  Encryptor* e = GetEncryptorInstance();
  ASSERT_EQ(e->inited.load(), 1);
  struct Sample {
    Bytes iv, cipher;
  };
  const Bytes plain = pattern(64, 11);
  constexpr int kChanges = 20;
  constexpr int kPerPhase = 200;  // samples kept between two key changes
  std::atomic<bool> stop{false};
  std::atomic<int> phase{0};
  std::mutex lock;
  std::vector<Sample> samples;
  // One counter for each phase, 0 to kChanges; phase i starts after the i-th key change.
  int kept[kChanges + 1] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // 80 bytes hold the 64 plaintext bytes plus the pad block.
        Sample s{Bytes(16), Bytes(80)};
        uint32_t len = 0;
        // A failed encryption is not kept as a sample.
        if (e->Encrypt(plain.data(), 64, s.cipher.data(), &len, s.iv.data()) != 0) continue;
        s.cipher.resize(len);
        std::lock_guard g(lock);
        // The per-phase cap stops the first phases from filling the samples, so samples come from
        // every stretch between changes.
        if (kept[phase.load()] < kPerPhase) {
          ++kept[phase.load()];
          samples.push_back(std::move(s));
        }
      }
    });
  }
  for (int i = 1; i <= kChanges; ++i) {
    // Alternates the keys: odd i sets keys[1] and even i sets keys[0], so the last change (i = 20)
    // sets keys[0].
    set_cloud_key(keys[i % 2]);
    EXPECT_EQ(e->CheckAndUpdateEncKey(md5_hex(keys[i % 2]).c_str()), 0);
    phase = i;
  }
  // Encryptions under the last key, too.
  ASSERT_TRUE(zubo_test::wait_for([&] {
    std::lock_guard g(lock);
    return kept[kChanges] > 0;
  }));
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_GT(samples.size(), 20u);
  int under[2] = {0, 0};
  for (const Sample& s : samples) {
    int matches = 0;
    for (int k = 0; k < 2; ++k) {
      Bytes out(s.cipher.size());
      uint32_t len = 0;
      // Tries each key with the IV the encryptor drew for this sample.
      const int rc = OpensslAES_CBC128_decrypt(s.cipher.data(), static_cast<uint32_t>(s.cipher.size()), out.data(),
                                               &len, reinterpret_cast<const uint8_t*>(keys[k].data()), s.iv.data());
      if (rc == 0 && len == 64 && std::equal(plain.begin(), plain.end(), out.begin())) {
        ++under[k];
        ++matches;
      }
    }
    // A ciphertext that decrypts under neither key would have been made with a key that was only
    // partly replaced.
    ASSERT_EQ(matches, 1);
  }
  // Both keys must appear among the samples, so encryption really did cross the key changes.
  EXPECT_GT(under[0], 0);
  EXPECT_GT(under[1], 0);
}

}  // namespace
}  // namespace enc_test
