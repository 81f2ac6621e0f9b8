#pragma once
// Typed serializer of the settings database: a table of field descriptors turns a
// plain record into a small JSON object and reads it back with type and range checks.
#include <cstdint>

enum DbFieldType : uint8_t {
  DB_INT8 = 0,
  DB_UINT8 = 1,
  DB_INT16 = 2,
  DB_UINT16 = 3,
  DB_INT32 = 4,
  DB_BOOL = 5,   // bool held in 32 bits
  DB_STR = 6,    // NUL-terminated text in a char array of `size` bytes
  DB_BYTES = 7,  // bytes, stored as Base64
};

// Reading may change `size` of a DB_BYTES descriptor (to the decoded length, 0 for
// null), so a table is built for each call and never shared.
struct DbFieldDesc {
  const char* name;
  DbFieldType type;
  void* field;
  uint32_t size;  // bytes of the field; for text the array size with the NUL
};

inline constexpr int WS_DB_NOT_JSON = -802;
inline constexpr int WS_DB_JSON_TYPE = -803;
inline constexpr int WS_DB_STORE_WRITE = -934;  // write, delete, or a schema read failed
inline constexpr int WS_DB_STORE_READ = -935;

// `{"name":value,... }`: members in table order, a blank before the closing brace;
// an empty table gives "{}". Texts are escaped by JSON string rules. *out is a
// Malloc buffer (free with Free), *len its length without the NUL.
int __zb_serialize(const DbFieldDesc* tbl, int cnt, char** out, uint32_t* len);
// Fills the fields from the NUL-terminated JSON text; member names match without
// case, first match. An absent member clears its field. -802 not JSON, -803 a member
// of the wrong JSON type, -1 a value out of range or too long for its field.
int __zb_deserialize(const char* json, DbFieldDesc* tbl, int cnt);
int __zb_db_serialize_save(const char* key, const DbFieldDesc* tbl, int cnt);
int __zb_db_deserialize_restore(const char* key, DbFieldDesc* tbl, int cnt);
