// Stored device records read back: every record table over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zubo_iot_sdk/ws_db_serial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0, flag = 0;
  char str[9];
  uint8_t bytes[16];
  DbFieldDesc tbl[] = {{"a", DB_INT8, &i8, 1},    {"b", DB_UINT8, &u8, 1},  {"c", DB_INT16, &i16, 2},
                       {"d", DB_UINT16, &u16, 2}, {"e", DB_INT32, &i32, 4}, {"f", DB_BOOL, &flag, 4},
                       {"g", DB_STR, str, sizeof str}, {"h", DB_BYTES, bytes, sizeof bytes}};
  __zb_deserialize(text.c_str(), tbl, static_cast<int>(sizeof tbl / sizeof tbl[0]));
  return 0;
}
