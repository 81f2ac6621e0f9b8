#pragma once
// Cloud replies as the cloud sends them: the plain reply encrypted under a key,
// Base64 in "result", signed with "t".
#include <cstdint>
#include <string>

namespace iot_test {

// The device key the replies and requests of these tests are made under.
inline const std::string kKey = "K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k";

// The 16-character reply sign of result text r and time t under key.
std::string reply_sign(const std::string& r, uint32_t t, const std::string& key);
// Base64 of the AES-128-ECB cipher text of plain under the key's first 16 bytes.
std::string encrypt_result(const std::string& plain, const std::string& key);
// {"t":t,"sign":...,"result":...} around plain.
std::string signed_reply(const std::string& plain, uint32_t t, const std::string& key);
// Decrypts a "data=<HEX>" form body under key; "" when it does not decrypt.
std::string decrypt_form(const std::string& form, const std::string& key);

}  // namespace iot_test
