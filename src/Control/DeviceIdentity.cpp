#include "src/Control/DeviceIdentity.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/board_root.h"
#include "src/Common/AppLog.h"
#include "src/Common/ConfigFileParse.h"
#include "src/Common/FileUtil.h"
#include "src/Control/AppCrypto.h"
#include "src/Control/BuiltinSettings.h"

namespace {

constexpr const char* kConfSection = "Zubo";
constexpr size_t kBinBlockSize = 64;    // one DES-CBC block chain per value
constexpr size_t kBinPlainSize = 128;   // zeroed buffer each block is decrypted into
constexpr size_t kShownKeyChars = 4;    // of the auth key in the log

// One identity value: its device.conf key (also its log label), its form and
// its built-in value.
struct IdentityValue {
  const char* key;
  bool (*valid)(const char* text);
  const char* builtin;
  bool secret;
};

const IdentityValue kUuidValue{"UUID", IsValidUuid, kBuiltinUuid, false};
const IdentityValue kAuthKeyValue{"AUTHKEY", IsValidAuthKey, kBuiltinAuthKey, true};

bool IsAlnumText(const char* text, size_t length) {
  if (text == nullptr || strnlen(text, length + 1) != length) return false;
  return std::all_of(text, text + length, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The auth key with all but its last characters hidden.
std::string Masked(const char* text) {
  const size_t n = std::strlen(text);
  const size_t shown = std::min(n, kShownKeyChars);
  return std::string(n - shown, '*') + (text + n - shown);
}

// field := candidate when it has the value's form, else the built-in value.
// Printed unless it came from device.bin.
template <size_t N>
void Settle(char (&field)[N], const IdentityValue& v, const char* candidate, const char* file, bool fromBin) {
  const bool take = candidate != nullptr && v.valid(candidate);
  if (candidate != nullptr && !take) APP_LOG_ERR("%s of %s is not valid, the built-in one is used", v.key, file);
  std::snprintf(field, N, "%s", take ? candidate : v.builtin);
  if (take && fromBin) return;
  std::printf("%s is %s\n", v.key, v.secret ? Masked(field).c_str() : field);
}

bool Opens(const char* path) {
  FILE* file = plat_fopen(path, "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

template <size_t N>
void FromConf(char (&field)[N], const IdentityValue& v) {
  char value[N] = {};  // a longer value does not fit and counts as missing
  const bool found = ReadConfigKey(kDeviceConfPath, kConfSection, v.key, value, N) == 0;
  Settle(field, v, found ? value : nullptr, kDeviceConfPath, false);
  OPENSSL_cleanse(value, sizeof value);
}

// Both values from device.bin; false when it cannot be opened.
bool FromBin(char (&uuid)[kUuidFieldSize], char (&authKey)[kAuthKeyFieldSize]) {
  unsigned char data[2 * kBinBlockSize] = {};
  if (ReadFileBytes(kDeviceBinPath, data, sizeof data) < 0) return false;
  char text[2][kBinBlockSize + 1] = {};
  for (size_t i = 0; i < 2; ++i) {
    unsigned char plain[kBinPlainSize] = {};
    DesCbcDecrypt(data + i * kBinBlockSize, plain, kBinBlockSize);
    std::memcpy(text[i], plain, kBinBlockSize);
    OPENSSL_cleanse(plain, sizeof plain);
  }
  Settle(uuid, kUuidValue, text[0], kDeviceBinPath, true);
  Settle(authKey, kAuthKeyValue, text[1], kDeviceBinPath, true);
  OPENSSL_cleanse(text, sizeof text);
  OPENSSL_cleanse(data, sizeof data);
  return true;
}

}  // namespace

bool IsValidUuid(const char* text) { return IsAlnumText(text, kUuidLength); }

bool IsValidAuthKey(const char* text) { return IsAlnumText(text, kAuthKeyLength); }

void LoadDeviceIdentity(char (&uuid)[kUuidFieldSize], char (&authKey)[kAuthKeyFieldSize]) {
  if (Opens(kDeviceConfPath)) {
    FromConf(uuid, kUuidValue);
    FromConf(authKey, kAuthKeyValue);
    return;
  }
  if (FromBin(uuid, authKey)) return;
  Settle(uuid, kUuidValue, nullptr, nullptr, false);
  Settle(authKey, kAuthKeyValue, nullptr, nullptr, false);
}
