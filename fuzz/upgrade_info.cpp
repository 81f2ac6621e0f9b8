// Upgrade info from an arbitrary cloud result: a taken one carries an address
// that fits, the size the text gave and a 64-character upper-case hex digest.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_iot_sdk/gw_upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr) return 0;
  FwUpgradeInfo ug{};
  // The input size, cut to 8 bits, is passed as the second argument; a 300-byte input passes 44.
  if (gw_upgrade_info_fill(root, static_cast<uint8_t>(size), &ug) == 0) {
    const cJSON* https = cJSON_GetObjectItemCaseSensitive(root, "httpsUrl");
    // The expected address is httpsUrl when that is a string, and url otherwise. The filled
    // address must match it exactly.
    const cJSON* url = cJSON_IsString(https) ? https : cJSON_GetObjectItemCaseSensitive(root, "url");
    fuzz::check(cJSON_IsString(url) && strcmp(url->valuestring, ug.fw_url) == 0, "the address as given");
    const cJSON* size_text = cJSON_GetObjectItemCaseSensitive(root, "size");
    // The size must arrive as a string. strtoull reads only its leading decimal digits, so
    // "123abc" must have given 123.
    fuzz::check(cJSON_IsString(size_text) && std::strtoull(size_text->valuestring, nullptr, 10) == ug.file_size,
                "the size as given");
    fuzz::check(strlen(ug.fw_hmac) == 64 && strspn(ug.fw_hmac, "0123456789ABCDEF") == 64, "upper-case hex digest");
    fuzz::check(memchr(ug.sw_ver, '\0', sizeof ug.sw_ver) != nullptr, "version terminated");
    // fw_md5 is zeroed by ug{} and must still be empty after filling.
    fuzz::check(ug.fw_md5[0] == '\0', "no MD5 from the cloud");
  }
  cJSON_Delete(root);
  return 0;
}
