#pragma once
// The test device's identity, as the test cloud's registry and the device
// control record hold it.

namespace iot_test {

inline constexpr char kUuid[] = "zb1234567890abcdef";
inline constexpr char kAuthKey[] = "K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k";
inline constexpr char kDevId[] = "6c1234567890abcdefghij";
inline constexpr char kSecKey[] = "0123456789abcdef";
inline constexpr char kLocalKey[] = "fedcba9876543210";
inline constexpr char kToken[] = "AbCd1234";
inline constexpr char kProductKey[] = "pk12345678901234";

}  // namespace iot_test
