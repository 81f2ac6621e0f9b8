// Firmware upgrade callbacks with good and bad images.
#include <openssl/evp.h>

#include <cstring>

#include "platform/sim.h"
#include "src/Control/SdkGlue.h"
#include "tests/ipc_sdk_double/ipc_sdk_double.h"
#include "tests/sdk_glue/board_fixture.h"

namespace {

using ipc_double::rec;

// The image's path on the board, the first command of the media teardown and the first command of
// its restart; the tests look these up in the recorded command list.
constexpr const char* kImagePath = "/dev/QX410KP_APP.bin";
constexpr const char* kTeardown = "rmmod mi_ao";
constexpr const char* kMediaStart = "insmod /customer/ko/nvp6124b.ko";

// Uppercase hex of the 16-byte MD5 from OpenSSL's one-shot EVP_Digest.
std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", digest[i]);  // the cloud's case does not matter
    hex += two;
  }
  return hex;
}

// Each test gets an upgrade script on the board and a scripted result for the copy of that script
// run from /dev.
class Upgrade : public MediaBoardTest {
 protected:
  void SetUp() override {
    MediaBoardTest::SetUp();
    write("/customer/upgrade.sh", "#!/bin/sh\n");
    sim_script_command("/dev/upgrade.sh", "", 0);
  }
  static FwUpgradeInfo Info(const std::string& image, const std::string& md5) {
    FwUpgradeInfo fw{};
    // The signed query lets the logging test check that it is cut from printed URLs.
    std::snprintf(fw.fw_url, sizeof fw.fw_url, "https://fw.example/app.bin?sign=SECRET0123");
    std::snprintf(fw.fw_md5, sizeof fw.fw_md5, "%s", md5.c_str());
    std::snprintf(fw.sw_ver, sizeof fw.sw_ver, "1.2.12");
    fw.file_size = uint32_t(image.size());
    return fw;
  }
  // The download as the SDK delivers it, in blocks, then its finish.
  static void Download(const FwUpgradeInfo& fw, const std::string& image, int result) {
    // The inform callback registers the data and finish callbacks with the double; the latest
    // recorded upgrade holds them and their private pointer.
    ASSERT_EQ(IPC_APP_upgrade_inform_cb(&fw), 0);
    const ipc_double::Upgrade up = rec().upgrades.back();
    const uint32_t total = uint32_t(image.size());
    for (uint32_t offset = 0; offset < total; offset += 1000) {
      const uint32_t len = std::min<uint32_t>(1000, total - offset);
      // Seeded non-zero to check that each data callback clears it.
      uint32_t remain = 55;
      EXPECT_EQ(up.dataCb(&fw, total, offset, reinterpret_cast<const uint8_t*>(image.data()) + offset, len,
                          &remain, up.priv),
                0);
      EXPECT_EQ(remain, 0u);
    }
    up.finishCb(&fw, result, up.priv);
  }
  static std::vector<uint32_t> Progress() {
    std::lock_guard lock(rec().mutex);
    return rec().progress;
  }
};

TEST_F(Upgrade, VerifiedImageRunsTheUpgradeScript) {
  const std::string image = PatternBytes(2500);
  testing::internal::CaptureStdout();
  Download(Info(image, Md5Hex(image)), image, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("SECRET0123"), std::string::npos) << "the URL's query is never logged";
  EXPECT_NE(out.find("https://fw.example/app.bin"), std::string::npos);

  EXPECT_EQ(read(kImagePath), image);
  // 2500 bytes in blocks at offsets 0, 1000 and 2000 give 0, 100000/2501 = 39 and 200000/2501 =
  // 79, then 100 on finish.
  EXPECT_EQ(Progress(), (std::vector<uint32_t>{0, 39, 79, 100}));
  // The order is taken from the command log: teardown, sync, copy of the script to /dev, then its
  // run.
  const int down = command_index(kTeardown);
  ASSERT_GE(down, 0) << "the media system is taken down first";
  const int sync = command_index("sync", down);
  ASSERT_GT(sync, down);
  const int copy = command_index("cp /customer/upgrade.sh /dev/", sync);
  ASSERT_GT(copy, sync);
  EXPECT_GT(command_index("/dev/upgrade.sh", copy), copy);
  EXPECT_EQ(command_index(kMediaStart, down), -1) << "the media stays down for the new program";
}

// 64-bit arithmetic: offset x 100 / (total + 1).
TEST_F(Upgrade, ProgressIsTheOffsetShareOfTheTotal) {
  const std::string image = PatternBytes(10);
  const FwUpgradeInfo fw = Info(image, Md5Hex(image));
  ASSERT_EQ(IPC_APP_upgrade_inform_cb(&fw), 0);
  const ipc_double::Upgrade up = rec().upgrades.back();
  struct Case {
    uint32_t total, offset, percent;
  };
  // 500×100/1001 = 49 and 999×100/1001 = 99. 3000000000×100 needs 64 bits, and divided by
  // 4000000001 it gives 74.
  const Case cases[] = {{1000, 500, 49}, {1000, 0, 0}, {1000, 999, 99}, {4000000000u, 3000000000u, 74}};
  const uint8_t byte = 0;
  for (const Case& c : cases) {
    uint32_t remain = 0;
    // A zero-length block only reports progress.
    up.dataCb(&fw, c.total, c.offset, &byte, 0, &remain, up.priv);
    EXPECT_EQ(Progress().back(), c.percent) << c.total << " " << c.offset;
  }
  // A failed finish ends the upgrade that the inform call started.
  up.finishCb(&fw, -1, up.priv);
}

// A failed download, a wrong digest or a wrong size: the script never runs, the
// partial image is removed and the media system comes back.
TEST_F(Upgrade, BadImagesAreRefusedAndTheMediaComesBack) {
  const std::string image = PatternBytes(2100);
  std::string corrupt = image;
  // One flipped bit keeps the size, so only the digest can catch it.
  corrupt[1500] ^= 0x40;
  struct Case {
    const char* what;
    std::string sent;
    FwUpgradeInfo fw;
    int result;
  };
  FwUpgradeInfo shortSize = Info(image, Md5Hex(image));
  // 2100 bytes are sent against a declared 2000.
  shortSize.file_size = 2000;
  const Case cases[] = {
      {"download failed", image, Info(image, Md5Hex(image)), -1},
      {"digest mismatch", corrupt, Info(image, Md5Hex(image)), 0},
      {"size mismatch", image, shortSize, 0},
      {"no digest", image, Info(image, ""), 0},
  };
  for (const Case& c : cases) {
    // Each case searches only the commands logged after this count.
    const int before = int(commands().size());
    Download(c.fw, c.sent, c.result);
    const int down = command_index(kTeardown, before);
    ASSERT_GE(down, 0) << c.what;
    EXPECT_EQ(command_index("/dev/upgrade.sh", before), -1) << c.what;
    EXPECT_GT(command_index(kMediaStart, down), down) << c.what << ": media system restored";
    EXPECT_FALSE(std::filesystem::exists(board(kImagePath))) << c.what;
  }
}

TEST_F(Upgrade, RefusedStartBringsTheMediaBack) {
  // The double refuses the start with -3, and the inform callback returns that value unchanged.
  rec().upgradeStartResult = -3;
  const std::string image = PatternBytes(10);
  const FwUpgradeInfo fw = Info(image, Md5Hex(image));
  EXPECT_EQ(IPC_APP_upgrade_inform_cb(&fw), -3);
  const int down = command_index(kTeardown);
  ASSERT_GE(down, 0);
  EXPECT_GT(command_index(kMediaStart, down), down);
}

}  // namespace
