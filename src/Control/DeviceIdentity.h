#pragma once
// The device's cloud identity: UUID and auth key from the identity files, or
// the built-in ones.
#include <cstddef>

inline constexpr size_t kUuidFieldSize = 26;
inline constexpr size_t kAuthKeyFieldSize = 59;
inline constexpr size_t kUuidLength = 20;
inline constexpr size_t kAuthKeyLength = 32;

// A UUID is 20 letters and digits, an auth key 32.
bool IsValidUuid(const char* text);
bool IsValidAuthKey(const char* text);

// Fills uuid and authKey. "/DeviceInfo/device.conf" (section "Zubo", keys
// "UUID" and "AUTHKEY") when it opens, else the encrypted "/DeviceInfo/device.bin"
// when it opens, else nothing; each value missing or invalid in the chosen file
// is the built-in one. Values from device.conf or built in are printed, the auth
// key masked.
void LoadDeviceIdentity(char (&uuid)[kUuidFieldSize], char (&authKey)[kAuthKeyFieldSize]);
