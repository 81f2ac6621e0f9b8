// Which identity the device starts with: device.conf, else device.bin, else the
// built-in one, each value checked for its form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/Control/AppCrypto.h"
#include "src/Control/BuiltinSettings.h"
#include "src/Control/DeviceIdentity.h"
#include "tests/platform/board_fixture.h"

namespace {

// kConfUuid is 20 characters and kConfKey is 32, so both pass the form checks; kShortUuid has 19
// characters, and kKeyOneShort has 31.
constexpr const char* kConfUuid = "zubo1a2b3c4d5e6f7a8b";
constexpr const char* kConfKey = "Conf0key1Conf0key1Conf0key1Conf0";
constexpr const char* kBinUuid = "zubo99887766554433aa";
constexpr const char* kBinKey = "Bin0key1Bin0key1Bin0key1Bin0key1";

// Every device.conf body sits under the [Zubo] section header.
std::string Conf(const std::string& body) { return "[Zubo]\n" + body; }

// One value as its 64-byte DES-CBC block of device.bin.
std::string BinBlock(const std::string& text) {
  // The block is zero-filled, so shorter text is NUL-padded to 64 bytes, and longer text is cut at
  // 64.
  unsigned char plain[64] = {};
  std::memcpy(plain, text.data(), std::min<size_t>(text.size(), sizeof plain));
  unsigned char cipher[64];
  DesCbcEncrypt(plain, cipher, sizeof cipher);
  return std::string(reinterpret_cast<char*>(cipher), sizeof cipher);
}

struct IdentityCase {
  const char* name;
  const char* conf;  // device.conf text; null: no file
  const char* bin;   // "both", "uuid only" (64 bytes), "bad uuid"; null: no file
  const char* uuid;  // expected
  const char* authKey;
};

// This makes gtest print the case's name instead of its raw bytes.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

// The spaces around '=' and after the key test trimming: the case expects exactly kConfKey.
const std::string kBothKeys = Conf(std::string("UUID = ") + kConfUuid + "\nAUTHKEY=  " + kConfKey + "  \n");
const std::string kUuidOnly = Conf(std::string("UUID=") + kConfUuid + "\n");
// This has neither key, yet the case expects the built-in pair rather than device.bin's, so an
// existing device.conf alone settles the source.
const std::string kNoKeys = Conf("# provisioned later\n");
const std::string kShortUuid = Conf(std::string("UUCW=evqj7v6t7p6a9y4u5c6\nDAUURMJ=") + kConfKey + "\n");
const std::string kLongUuid = Conf("UUID=" + std::string(40, 'a') + "\nAUTHKEY=" + kConfKey + "\n");
const std::string kKeyWithDash = Conf(std::string("UUID=") + kConfUuid + "\nAUTHKEY=Conf0key1Conf0key1Conf0key1Conf-\n");
const std::string kKeyOneShort = Conf(std::string("UUID=") + kConfUuid + "\nAUTHKEY=Conf0key1Conf0key1Conf0key1Conf\n");

// Each value falls back on its own: ConfUuidOneShort keeps the conf key but takes the built-in
// uuid, and BinWithoutItsKeyBlock keeps the bin uuid with the built-in key.
const IdentityCase kIdentityCases[] = {
    {"ConfWithBothKeysIsPreferredToBin", kBothKeys.c_str(), "both", kConfUuid, kConfKey},
    {"ConfWithoutAuthKeyTakesTheBuiltinKey", kUuidOnly.c_str(), nullptr, kConfUuid, kBuiltinAuthKey},
    {"ConfWithNeitherKeyStillWinsOverBin", kNoKeys.c_str(), "both", kBuiltinUuid, kBuiltinAuthKey},
    {"NoConfButBin", nullptr, "both", kBinUuid, kBinKey},
    {"NeitherFile", nullptr, nullptr, kBuiltinUuid, kBuiltinAuthKey},
    {"ConfUuidOneShort", kShortUuid.c_str(), nullptr, kBuiltinUuid, kConfKey},
    {"ConfUuidLongerThanItsField", kLongUuid.c_str(), nullptr, kBuiltinUuid, kConfKey},
    {"ConfKeyWithAPunctuationMark", kKeyWithDash.c_str(), nullptr, kConfUuid, kBuiltinAuthKey},
    {"ConfKeyOneShort", kKeyOneShort.c_str(), nullptr, kConfUuid, kBuiltinAuthKey},
    {"BinUuidOfTheWrongForm", nullptr, "bad uuid", kBuiltinUuid, kBinKey},
    {"BinWithoutItsKeyBlock", nullptr, "uuid only", kBinUuid, kBuiltinAuthKey},
};

class IdentityTest : public BoardTest, public ::testing::WithParamInterface<IdentityCase> {
 protected:
  // "bad uuid" appends '-' to the bin uuid (21 characters with a punctuation mark), and "uuid
  // only" leaves out the key block, so the file is just 64 bytes.
  void Prepare(const IdentityCase& c) const {
    if (c.conf != nullptr) write(kDeviceConfPath, c.conf);
    if (c.bin == nullptr) return;
    const std::string bin = std::string(c.bin);
    const std::string uuid = bin == "bad uuid" ? std::string(kBinUuid) + "-" : kBinUuid;
    write(kDeviceBinPath, BinBlock(uuid) + (bin == "uuid only" ? "" : BinBlock(kBinKey)));
  }
};

TEST_P(IdentityTest, ChoosesTheSourceAndChecksEachValue) {
  const IdentityCase& c = GetParam();
  Prepare(c);
  char uuid[kUuidFieldSize];
  char authKey[kAuthKeyFieldSize];
  // The 'x' fill means stale stack zeros cannot pass for a result; the loader must write each
  // field it returns.
  std::memset(uuid, 'x', sizeof uuid);
  std::memset(authKey, 'x', sizeof authKey);
  ::testing::internal::CaptureStdout();
  LoadDeviceIdentity(uuid, authKey);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_STREQ(uuid, c.uuid);
  EXPECT_STREQ(authKey, c.authKey);
  // The auth key never appears in the clear, whatever its source.
  EXPECT_EQ(printed.find(c.authKey), std::string::npos) << printed;
}

// The lambda names each instantiation after its case.
INSTANTIATE_TEST_SUITE_P(Sources, IdentityTest, ::testing::ValuesIn(kIdentityCases),
                         [](const auto& info) { return std::string(info.param.name); });

using IdentityPrintTest = BoardTest;

TEST_F(IdentityPrintTest, ConfValuesWithTheKeyMaskedAndBinValuesNotAtAll) {
  write(kDeviceConfPath, kBothKeys);
  char uuid[kUuidFieldSize];
  char authKey[kAuthKeyFieldSize];
  ::testing::internal::CaptureStdout();
  LoadDeviceIdentity(uuid, authKey);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find(std::string("UUID is ") + kConfUuid + "\n"), std::string::npos) << printed;
  // kConfKey has 32 characters, so the printed mask is 28 asterisks followed by its last four,
  // "onf0".
  EXPECT_NE(printed.find("AUTHKEY is " + std::string(28, '*') + "onf0\n"), std::string::npos) << printed;

  // With device.conf gone, the next load falls to device.bin, whose values are not printed at all.
  std::filesystem::remove(root + kDeviceConfPath);
  write(kDeviceBinPath, BinBlock(kBinUuid) + BinBlock(kBinKey));
  ::testing::internal::CaptureStdout();
  LoadDeviceIdentity(uuid, authKey);
  printed = ::testing::internal::GetCapturedStdout();
  // This is an ASSERT so the print checks below cannot pass on a load that failed.
  ASSERT_STREQ(uuid, kBinUuid);
  EXPECT_EQ(printed.find(kBinUuid), std::string::npos) << printed;
  EXPECT_EQ(printed.find("AUTHKEY is"), std::string::npos) << printed;
}

}  // namespace
