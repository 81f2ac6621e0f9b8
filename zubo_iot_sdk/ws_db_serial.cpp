// Typed serializer of the settings database.
#include "zubo_iot_sdk/ws_db_serial.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/kv_storage.h"
#include "zubo_base/uni_base64.h"

namespace {

// Depends on every integer type of DbFieldType being ordered at or before DB_INT32.
bool is_int(DbFieldType type) { return type <= DB_INT32; }

// Kept as doubles so cJSON's valuedouble can be compared without conversion.
struct IntRange {
  double min;
  double max;
};

IntRange range_of(DbFieldType type) {
  switch (type) {
    case DB_INT8: return {-128, 127};
    case DB_UINT8: return {0, 255};
    case DB_INT16: return {-32768, 32767};
    case DB_UINT16: return {0, 65535};
    // DB_INT32 and any other integer type take the 32-bit range.
    default: return {-2147483648.0, 2147483647.0};
  }
}

// Widening to int64_t lets std::to_string print the unsigned types as positive numbers, for
// example 255 rather than -1.
int64_t read_int(const DbFieldDesc& d) {
  switch (d.type) {
    case DB_INT8: return *static_cast<const int8_t*>(d.field);
    case DB_UINT8: return *static_cast<const uint8_t*>(d.field);
    case DB_INT16: return *static_cast<const int16_t*>(d.field);
    case DB_UINT16: return *static_cast<const uint16_t*>(d.field);
    default: return *static_cast<const int32_t*>(d.field);
  }
}

// read_number checks the range before calling, so these casts never truncate.
void write_int(const DbFieldDesc& d, int64_t v) {
  switch (d.type) {
    case DB_INT8: *static_cast<int8_t*>(d.field) = static_cast<int8_t>(v); break;
    case DB_UINT8: *static_cast<uint8_t*>(d.field) = static_cast<uint8_t>(v); break;
    case DB_INT16: *static_cast<int16_t*>(d.field) = static_cast<int16_t>(v); break;
    case DB_UINT16: *static_cast<uint16_t*>(d.field) = static_cast<uint16_t>(v); break;
    default: *static_cast<int32_t*>(d.field) = static_cast<int32_t>(v); break;
  }
}

// The text as a JSON string: quote, backslash and control characters escaped,
// every other byte as it is.
void append_json_text(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Appends the value of one field; false for an unsupported type.
bool append_value(std::string& out, const DbFieldDesc& d) {
  if (is_int(d.type)) {
    out += std::to_string(read_int(d));
    return true;
  }
  switch (d.type) {
    case DB_BOOL:
      // A boolean is read as a 4-byte int32_t; any non-zero value is written as true.
      out += *static_cast<const int32_t*>(d.field) != 0 ? "true" : "false";
      return true;
    case DB_STR: {
      const auto* text = static_cast<const char*>(d.field);
      // An empty or zero-size text is written as null, and read_text turns null back into a
      // cleared field, so empty texts round-trip.
      if (d.size == 0 || strnlen(text, d.size) == 0) {
        out += "null";
      } else if (strnlen(text, d.size) == d.size) {  // no NUL inside the field
        // A field filled to its last byte has no NUL, so a copy of exactly size bytes bounds what
        // is read.
        append_json_text(out, std::string(text, d.size).c_str());
      } else {
        append_json_text(out, text);
      }
      return true;
    }
    case DB_BYTES: {
      if (d.size == 0) {
        out += "null";
        return true;
      }
      // Room for the Base64 text and its NUL. For the 257-byte dls_time this is 4 * 86 + 1 = 345.
      std::string b64(4 * ((d.size + 2) / 3) + 1, '\0');
      uni_base64_encode(static_cast<const uint8_t*>(d.field), b64.data(), static_cast<int>(d.size));
      out += '"';
      out += b64.c_str();
      out += '"';
      return true;
    }
    default:
      return false;
  }
}

// Rejects non-numbers, fractions and values outside the type. For DB_UINT8, 256 and 3.5 fail. NaN
// also fails, because the negated comparison is true for it.
int read_number(const cJSON* item, DbFieldDesc& d) {
  if (!cJSON_IsNumber(item)) return WS_DB_JSON_TYPE;
  const double v = item->valuedouble;
  const IntRange r = range_of(d.type);
  if (!(v >= r.min && v <= r.max) || std::floor(v) != v) return UNI_COM_ERROR;
  write_int(d, static_cast<int64_t>(v));
  return UNI_OK;
}

int read_text(const cJSON* item, DbFieldDesc& d) {
  if (cJSON_IsNull(item)) {
    std::memset(d.field, 0, d.size);
    return UNI_OK;
  }
  if (!cJSON_IsString(item)) return WS_DB_JSON_TYPE;
  const size_t n = std::strlen(item->valuestring);
  // The text and its NUL must fit: a 33-character string into a 33-byte field fails.
  if (n + 1 > d.size) return UNI_COM_ERROR;
  std::memcpy(d.field, item->valuestring, n + 1);
  return UNI_OK;
}

int read_bytes(const cJSON* item, DbFieldDesc& d) {
  if (cJSON_IsNull(item)) {
    // Null clears nothing; it only reports a length of 0 through the descriptor.
    d.size = 0;
    return UNI_OK;
  }
  if (!cJSON_IsString(item)) return WS_DB_JSON_TYPE;
  const int n = uni_base64_decode(item->valuestring, static_cast<uint8_t*>(d.field), static_cast<int>(d.size));
  if (n < 0) return UNI_COM_ERROR;
  // The descriptor's size is rewritten to the decoded count, so a table entry used for a read no
  // longer holds its buffer size.
  d.size = static_cast<uint32_t>(n);
  return UNI_OK;
}

int read_member(const cJSON* item, DbFieldDesc& d) {
  // A missing member clears its field, so records written before a member existed restore it as
  // zero.
  if (item == nullptr) {
    std::memset(d.field, 0, d.size);
    return UNI_OK;
  }
  if (is_int(d.type)) return read_number(item, d);
  switch (d.type) {
    case DB_BOOL:
      if (!cJSON_IsBool(item)) return WS_DB_JSON_TYPE;
      *static_cast<int32_t*>(d.field) = cJSON_IsTrue(item) ? 1 : 0;
      return UNI_OK;
    case DB_STR:
      return read_text(item, d);
    case DB_BYTES:
      return read_bytes(item, d);
    default:
      PR_ERR("type invalid %d", d.type);
      return UNI_COM_ERROR;
  }
}

}  // namespace

// Builds one JSON object of the table's members in order, with a space before the closing brace
// when there are members. The caller owns the Malloc buffer; *len excludes the NUL. An unsupported
// type fails before anything is allocated.
int __zb_serialize(const DbFieldDesc* tbl, int cnt, char** out, uint32_t* len) {
  if ((tbl == nullptr && cnt > 0) || out == nullptr || len == nullptr) return UNI_INVALID_PARM;
  std::string text = "{";
  for (int i = 0; i < cnt; ++i) {
    if (i > 0) text += ',';
    text += '"';
    text += tbl[i].name;
    text += "\":";
    if (!append_value(text, tbl[i])) {
      PR_ERR("type invalid %d", tbl[i].type);
      return UNI_COM_ERROR;
    }
  }
  if (cnt > 0) text += ' ';
  text += '}';
  auto* buf = static_cast<char*>(Malloc(static_cast<int>(text.size() + 1)));
  if (buf == nullptr) {
    PR_ERR("maloc fails %d", static_cast<int>(text.size() + 1));
    return UNI_MALLOC_FAILED;
  }
  std::memcpy(buf, text.c_str(), text.size() + 1);
  *out = buf;
  *len = static_cast<uint32_t>(text.size());
  return UNI_OK;
}

int __zb_deserialize(const char* json, DbFieldDesc* tbl, int cnt) {
  if (json == nullptr || (tbl == nullptr && cnt > 0)) return UNI_INVALID_PARM;
  // The parsed tree is freed on every return path by the unique_ptr.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json), cJSON_Delete);
  if (!cJSON_IsObject(root.get())) {
    PR_ERR("json parse fails");
    return WS_DB_NOT_JSON;
  }
  // Stops at the first member that fails. Fields before it are already written, which is why the
  // record readers restore into locals.
  for (int i = 0; i < cnt; ++i) {
    const int rc = read_member(cJSON_GetObjectItem(root.get(), tbl[i].name), tbl[i]);
    if (rc != UNI_OK) {
      PR_ERR("deserial fails %d", rc);
      return rc;
    }
  }
  return UNI_OK;
}

int __zb_db_serialize_save(const char* key, const DbFieldDesc* tbl, int cnt) {
  if (key == nullptr || tbl == nullptr || cnt <= 0) return UNI_INVALID_PARM;
  char* text = nullptr;
  uint32_t len = 0;
  int rc = __zb_serialize(tbl, cnt, &text, &len);
  if (rc != UNI_OK) return rc;
  // The serialized text is freed whether or not the write succeeded.
  rc = kvs_write(key, reinterpret_cast<const uint8_t*>(text), len);
  Free(text);
  if (rc != UNI_OK) {
    PR_ERR("kvs_write fails %s %d", key, rc);
    return WS_DB_STORE_WRITE;
  }
  return UNI_OK;
}

int __zb_db_deserialize_restore(const char* key, DbFieldDesc* tbl, int cnt) {
  if (key == nullptr || tbl == nullptr || cnt <= 0) return UNI_INVALID_PARM;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  const int rc = kvs_read(key, &data, &len);
  if (rc != UNI_OK) {
    PR_ERR("kvs_read fails %s %d", key, rc);
    // A missing key is passed through as UNI_KVS_KEY_NOT_FOUND so callers can tell it apart. Any
    // other store failure becomes WS_DB_STORE_READ.
    return rc == UNI_KVS_KEY_NOT_FOUND ? UNI_KVS_KEY_NOT_FOUND : WS_DB_STORE_READ;
  }
  // The store hands out its values NUL-terminated; the copy keeps the parse within len.
  const std::string text(reinterpret_cast<const char*>(data), len);
  Free(data);
  return __zb_deserialize(text.c_str(), tbl, cnt);
}
