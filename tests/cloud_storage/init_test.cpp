// Start-up of cloud recording: argument checks, the stored media key, the slice
// length (stored, from the cloud, from the GOP) and the slice buffer it sizes.
// Cases run one after another in one process: uninit lets init run again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/cloud_storage/cloud_rec_fixture.h"
#include "tests/support/wait.h"
#include "zubo_base/uni_base64.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/cloud_storage/cloud_storage.h"

namespace cloudrec_test {
namespace {

using zubo_test::member_text;

// The buffer covers the 4/3 growth plus padding and the terminator (32 bytes: 50 allocated, 44
// written), then is cut at the first NUL the encoder leaves.
std::string b64(const std::string& data) {
  std::string out(data.size() * 4 / 3 + 8, '\0');
  uni_base64_encode(reinterpret_cast<const uint8_t*>(data.data()), out.data(), static_cast<int>(data.size()));
  out.resize(strlen(out.c_str()));
  return out;
}

// A failed ASSERT here only returns from this helper; the calling case keeps running.
void write_record(const char* name, const std::string& json) {
  ASSERT_EQ(iot_wd_common_write(name, reinterpret_cast<const uint8_t*>(json.data()), static_cast<uint32_t>(json.size())),
            0);
}

// An empty string means the read failed; otherwise the bytes are copied out and the store's buffer
// is freed.
std::string read_record(const char* name) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  if (iot_wd_common_read(name, &data, &len) != 0) return "";
  std::string out(reinterpret_cast<char*>(data), len);
  iot_wd_common_free(data);
  return out;
}

class CloudRecInit : public CloudRecTest {
 protected:
  // Value-initialized hooks; the stream description is passed by value and its local copy's
  // address is handed to init.
  int init_with(IpcMediaInfo m) {
    const CloudStorageAesHooks hooks{};
    return zubo_ipc_cloud_storage_init(&m, &hooks);
  }
};

// The cases run in order: good succeeds once, so "again" is refused with -1, and a bit rate of
// 2049 is over the 2048 bound.
TEST_F(CloudRecInit, ArgumentChecks) {
  register_device("alltime");
  const IpcMediaInfo good = media_info();
  IpcMediaInfo heavy = media_info(2049);
  const CloudStorageAesHooks hooks{};
  struct Case {
    const char* what;
    const IpcMediaInfo* media;
    const CloudStorageAesHooks* hooks;
    int want;
  };
  const Case cases[] = {{"no stream description", nullptr, &hooks, -2},
                        {"no hooks", &good, nullptr, -2},
                        {"bit rate above 2048", &heavy, &hooks, -2},
                        {"good", &good, &hooks, 0},
                        {"again", &good, &hooks, -1}};
  for (const Case& c : cases) EXPECT_EQ(zubo_ipc_cloud_storage_init(c.media, c.hooks), c.want) << c.what;
  EXPECT_EQ(log_.count("main video stream bitrate too big: 2049"), 1u);
  EXPECT_EQ(log_.count("cloud storage already inited"), 1u);
}

TEST_F(CloudRecInit, StoredKeyIsUsedOnlyWhenItsMd5Matches) {
  register_device("alltime", kMediaKey);
  const std::string right = md5_hex(kMediaKey);
  const std::string record_tail = R"(,"encrypt_key_len":16 })";
  struct Case {
    const char* what;
    std::string record;  // "" none
    const char* logged;
    std::string md5;  // the key MD5 the service then holds
  };
  // "0000" is the MD5 the service holds when the stored key is absent or rejected.
  const Case cases[] = {
      {"no record", "", "read key_key file failed.", "0000"},
      {"key of 15 bytes",
       R"({"md5_value":")" + b64(right) + R"(","md5_len":32,"encrypt_key_value":")" + b64("123456789012345") +
           R"(","encrypt_key_len":15 })",
       "len error md5_len 32, encrypt_key_len 15", "0000"},
      {"MD5 of another key",
       R"({"md5_value":")" + b64(md5_hex("Other-key-16-chr")) + R"(","md5_len":32,"encrypt_key_value":")" +
           b64(kMediaKey) + "\"" + record_tail,
       "MD5 check failed!", "0000"},
      {"matching", R"({"md5_value":")" + b64(right) + R"(","md5_len":32,"encrypt_key_value":")" + b64(kMediaKey) +
                       "\"" + record_tail,
       "encrypt key and md5 check pass", right},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record is deleted before every case so an earlier case's write cannot carry over.
    iot_wd_common_delete("md5_encrypt_key");
    if (!c.record.empty()) write_record("md5_encrypt_key", c.record);
    // Counting before init means only the line logged by this init is counted.
    const size_t seen = log_.count(c.logged);
    ASSERT_EQ(init_with(media_info()), 0);
    EXPECT_EQ(log_.count(c.logged), seen + 1);
    EXPECT_EQ(std::string(g_cloud_storage.key_md5), c.md5);
    // Uninit lets the next case init again in the same process.
    zubo_ipc_cloud_storage_uninit();
  }
  // The matching key goes to the cloud with the first notice, which takes it.
  register_device("alltime", kMediaKey);
  ASSERT_EQ(init_with(media_info()), 0);
  ASSERT_TRUE(wait_uploads("notify_start", 1));
  const auto starts = uploads("notify_start");
  EXPECT_EQ(member_text(starts[0].get(), "enKeyMd5"), right);
  EXPECT_EQ(log_.count("encrypt key updated"), 0u);
}

// GOPs are in frames at 25 fps: 300, 200 and 100 are 12, 8 and 4 s, giving slices of 12, 16 and 10
// s when the cloud call fails.
TEST_F(CloudRecInit, SliceLengthAndBuffer) {
  struct Case {
    const char* what;
    int stored;      // -1: no record
    int cloud_mtu;   // -1: the cloud call fails
    int gop;
    int slice;
    bool asked;      // the cloud was asked
    int stored_after;  // -1: no record
  };
  const Case cases[] = {
      {"stored 5", 5, 7, 25, 5, false, 5},
      {"stored 2: asked", 2, 7, 25, 7, true, 7},
      {"stored 61: asked, mtu 61 gives 10", 61, 61, 25, 10, true, 10},
      {"no record, mtu 3", -1, 3, 25, 3, true, 3},
      {"cloud fails, GOP 12 s", -1, -1, 300, 12, true, -1},
      {"cloud fails, GOP 8 s", -1, -1, 200, 16, true, -1},
      {"cloud fails, GOP 4 s", -1, -1, 100, 10, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cloud's mtu is the slice value it answers with; a failing case still registers with 3.
    register_device("alltime", kMediaKey, c.cloud_mtu < 0 ? 3 : c.cloud_mtu);
    if (c.cloud_mtu < 0) {
      // The fault makes the one restriction-config call fail, so the slice length falls back to
      // the GOP.
      ASSERT_TRUE(cloud_->ok(
          R"({"cmd":"fault","api":"zubo.device.restriction.config.get","kind":"error","errorCode":"SYSTEM_ERROR","count":1})"));
    }
    iot_wd_common_delete("storage_restriction");
    if (c.stored >= 0) write_record("storage_restriction", "{\"slice_duration\":" + std::to_string(c.stored) + " }");
    IpcMediaInfo m = media_info();
    m.video_gop[0] = c.gop;
    // Resets the call count so the check after init sees only that init's calls.
    take_api_calls("zubo.device.restriction.config.get");
    ASSERT_EQ(init_with(m), 0);
    EXPECT_EQ(g_cloud_storage.slice_secs, c.slice);
    EXPECT_EQ(take_api_calls("zubo.device.restriction.config.get") > 0, c.asked);
    const std::string after = read_record("storage_restriction");
    if (c.stored_after < 0) {
      EXPECT_EQ(after, "");
    } else {
      EXPECT_NE(after.find("\"slice_duration\":" + std::to_string(c.stored_after)), std::string::npos) << after;
    }
    // One slice plus one second at the described bit rates.
    EXPECT_EQ(g_cloud_storage.buf_cap, static_cast<uint32_t>((1024 * 1024 / 8 + 8000 * 16 / 8) * (c.slice + 1)));
    if (c.slice == 10) {
      EXPECT_EQ(g_cloud_storage.buf_cap, 1617792u) << "this system's description with 10 s slices";
    }
    zubo_ipc_cloud_storage_uninit();
  }
}

}  // namespace
}  // namespace cloudrec_test
