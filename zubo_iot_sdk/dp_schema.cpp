// DP schema parser.
#include "zubo_iot_sdk/dp_schema.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"

namespace {

struct NameValue {
  const char* name;
  uint8_t value;
};

// Maps each accepted "type" text of a property to its PROP_ code; fill_property searches it
// linearly, so a text not listed here is rejected as a bad property type.
constexpr NameValue kPropTypes[] = {
    {"bool", PROP_BOOL}, {"value", PROP_VALUE}, {"string", PROP_STR}, {"enum", PROP_ENUM}, {"bitmap", PROP_BITMAP}};

// Counts the characters of text as a quoted, escaped JSON string: 2 for the quotes, 2 for each of
// the seven short escapes, 6 for any other control byte below 0x20, and 1 otherwise. For example,
// a"b gives 2 + 1 + 2 + 1 = 6.
size_t text_len(const char* text) {
  size_t n = 2;  // the quotes
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p == '"' || *p == '\\' || *p == '\b' || *p == '\f' || *p == '\n' || *p == '\r' || *p == '\t') {
      n += 2;
    } else {
      n += *p < 0x20 ? 6 : 1;
    }
  }
  return n;
}

// Characters of a number as cJSON prints it.
size_t number_len(const cJSON* item) {
  const double d = item->valuedouble;
  char buf[32];
  // NaN and infinity are counted as 4 characters, the length of null.
  if (std::isnan(d) || std::isinf(d)) return 4;
  // A value equal to its integer part is measured as an integer; 3.0 counts as 1 character.
  if (d == static_cast<double>(item->valueint)) return static_cast<size_t>(std::snprintf(buf, sizeof buf, "%d", item->valueint));
  int n = std::snprintf(buf, sizeof buf, "%1.15g", d);
  double back = 0;
  // When 15 significant digits do not read back as the same double, the 17-digit form is measured
  // instead, so 0.1 stays at 3 characters while a value needing more digits gets the longer count.
  if (std::sscanf(buf, "%lg", &back) != 1 || back != d) n = std::snprintf(buf, sizeof buf, "%1.17g", d);
  return static_cast<size_t>(n);
}

// Characters of the item printed compact (cJSON_PrintUnformatted), counted without
// printing; stops counting once past limit.
size_t compact_len(const cJSON* item, size_t limit) {
  if (cJSON_IsString(item)) return text_len(item->valuestring);
  if (cJSON_IsNumber(item)) return number_len(item);
  if (cJSON_IsTrue(item) || cJSON_IsNull(item)) return 4;
  if (cJSON_IsFalse(item)) return 5;
  const bool object = cJSON_IsObject(item);
  size_t n = 2;  // brackets or braces
  // The loop stops once n passes limit, so the result for a large tree is only known to exceed
  // limit, not exact; each child is measured against the same whole limit.
  for (const cJSON* c = item->child; c != nullptr && n <= limit; c = c->next) {
    if (c != item->child) ++n;  // comma
    if (object) n += text_len(c->string) + 1;  // name and colon
    n += compact_len(c, limit);
  }
  return n;
}

bool compact_fits(const cJSON* obj) {
  // The strict less-than means an object whose compact form is exactly DP_SCHEMA_MAX_OBJ_LEN
  // characters is rejected.
  return compact_len(obj, DP_SCHEMA_MAX_OBJ_LEN) < static_cast<size_t>(DP_SCHEMA_MAX_OBJ_LEN);
}

// A whole number of the member within [min, max]; false when absent or not such a number.
bool whole_in(const cJSON* item, double min, double max, double* out) {
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  // The negated range test also rejects NaN, and the floor test rejects fractions such as 2.5; out
  // is written only on success.
  if (!(v >= min && v <= max) || std::floor(v) != v) return false;
  *out = v;
  return true;
}

// "id": a number or a text of digits, 1..255.
bool parse_dpid(const cJSON* item, uint8_t* out) {
  double v = 0;
  if (cJSON_IsString(item)) {
    const char* s = item->valuestring;
    const size_t n = strlen(s);
    // Text ids must be 1 to 3 digits with no sign or spaces, so "007" gives 7, while "-1" and "1a"
    // fail.
    if (n == 0 || n > 3 || strspn(s, "0123456789") != n) return false;
    v = std::atoi(s);
  } else if (!whole_in(item, 0, 255, &v)) {
    return false;
  }
  // Zero passes both forms above and is rejected here, as is a text such as "999".
  if (v < 1 || v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// The text of an optional text member: null when absent, "" marks a wrong type.
const char* optional_text(const cJSON* obj, const char* name, bool* bad) {
  // An absent member returns null and leaves *bad alone. A member of the wrong type also returns
  // null but sets *bad, which lets the caller look up several members before checking once.
  const cJSON* item = cJSON_GetObjectItem(obj, name);
  if (item == nullptr) return nullptr;
  if (!cJSON_IsString(item)) {
    PR_ERR("get %s invalid", name);
    *bad = true;
    return nullptr;
  }
  return item->valuestring;
}

int missing(const char* what) {
  PR_ERR("get %s null", what);
  return DP_SCHEMA_BAD_MEMBER;
}

// An optional whole-number member within [min, max]; 0 when absent.
int optional_number(const cJSON* prop, const char* name, double min, double max, double* out) {
  const cJSON* item = cJSON_GetObjectItem(prop, name);
  *out = 0;
  if (item == nullptr) return UNI_OK;
  if (whole_in(item, min, max, out)) return UNI_OK;
  PR_ERR("get %s invalid", name);
  return DP_SCHEMA_BAD_MEMBER;
}

int maxlen_of(const cJSON* prop, double max, uint32_t* out) {
  const cJSON* item = cJSON_GetObjectItem(prop, "maxlen");
  if (item == nullptr) return missing("maxlen");
  double v = 0;
  // maxlen is required, unlike min, max and scale, and must be a whole number from 0 to max.
  if (!whole_in(item, 0, max, &v)) {
    PR_ERR("maxlen invalid");
    return DP_SCHEMA_BAD_MEMBER;
  }
  *out = static_cast<uint32_t>(v);
  return UNI_OK;
}

int fill_value(const cJSON* prop, DpPropValue* v) {
  double min = 0, max = 0, scale = 0;
  // The calls stop at the first failure. The checked ranges keep each later cast within int32_t or
  // int16_t.
  int rc = optional_number(prop, "min", INT32_MIN, INT32_MAX, &min);
  if (rc == UNI_OK) rc = optional_number(prop, "max", INT32_MIN, INT32_MAX, &max);
  if (rc == UNI_OK) rc = optional_number(prop, "scale", INT16_MIN, INT16_MAX, &scale);
  if (rc != UNI_OK) return rc;
  v->min = static_cast<int32_t>(min);
  v->max = static_cast<int32_t>(max);
  v->scale = static_cast<int16_t>(scale);
  return UNI_OK;
}

int fill_str(const cJSON* prop, DpPropStr* s) {
  int rc = maxlen_of(prop, DP_SCHEMA_MAX_STR_LEN, &s->max_len);
  if (rc != UNI_OK) return rc;
  // Allocates max_len + 1 zeroed bytes, so a maxlen of 0 still gets a 1-byte empty string.
  s->value = static_cast<char*>(Malloc(static_cast<int>(s->max_len + 1)));
  if (s->value == nullptr) {
    PR_ERR("malloc error");
    return UNI_MALLOC_FAILED;
  }
  memset(s->value, 0, s->max_len + 1);
  return UNI_OK;
}

void free_names(DpPropEnum* e) {
  // Only the first cnt entries are freed. Resetting names and cnt means a later call loops over no
  // entries.
  for (int i = 0; i < e->cnt; ++i) Free(e->names[i]);
  Free(e->names);
  e->names = nullptr;
  e->cnt = 0;
}

int fill_enum(const cJSON* prop, DpPropEnum* e) {
  const cJSON* range = cJSON_GetObjectItem(prop, "range");
  if (range == nullptr) return missing("range");
  const int n = cJSON_GetArraySize(range);
  // An empty array or a non-array range is rejected before any allocation.
  if (!cJSON_IsArray(range) || n <= 0) {
    PR_ERR("get array size error");
    return DP_SCHEMA_BAD_MEMBER;
  }
  e->names = static_cast<char**>(Malloc(static_cast<int>(sizeof(char*) * n)));
  if (e->names == nullptr) {
    PR_ERR("malloc error");
    return UNI_MALLOC_FAILED;
  }
  int i = 0;
  for (const cJSON* item = range->child; item != nullptr; item = item->next, ++i) {
    if (!cJSON_IsString(item)) {
      PR_ERR("get array null");
      free_names(e);
      return DP_SCHEMA_BAD_MEMBER;
    }
    e->names[i] = uni_strdup(item->valuestring);
    if (e->names[i] == nullptr) {
      PR_ERR("malloc error");
      free_names(e);
      return UNI_MALLOC_FAILED;
    }
    // cnt grows only after each copy succeeds, so free_names on a later failure releases exactly
    // the copies made so far.
    e->cnt = i + 1;
  }
  return UNI_OK;
}

int fill_property(const cJSON* obj, DpCntl* dp) {
  const cJSON* prop = cJSON_GetObjectItem(obj, "property");
  if (!cJSON_IsObject(prop)) return missing("property");
  const cJSON* type = cJSON_GetObjectItem(prop, "type");
  if (!cJSON_IsString(type)) return missing("type");
  const NameValue* found = nullptr;
  for (const NameValue& t : kPropTypes) {
    if (strcmp(t.name, type->valuestring) == 0) found = &t;
  }
  if (found == nullptr) {
    PR_ERR("prop type invalid %s", type->valuestring);
    return DP_SCHEMA_BAD_PROP_TYPE;
  }
  // prop_tp is stored before the type-specific fill, so dp_cntl_free_values knows which member of
  // prop to release if that fill fails. A bool property has no further members.
  dp->dp_desc.prop_tp = found->value;
  switch (found->value) {
    case PROP_VALUE: return fill_value(prop, &dp->prop.prop_value);
    case PROP_STR: return fill_str(prop, &dp->prop.prop_str);
    case PROP_ENUM: return fill_enum(prop, &dp->prop.prop_enum);
    case PROP_BITMAP: return maxlen_of(prop, UINT32_MAX, &dp->prop.prop_bitmap.max_len);
    default: return UNI_OK;
  }
}

}  // namespace

int dp_schema_load(const char* text, cJSON** root, int* dp_num) {
  if (text == nullptr || root == nullptr || dp_num == nullptr) return UNI_INVALID_PARM;
  // strnlen bounds the scan; text of DP_SCHEMA_MAX_TEXT_LEN characters or more is refused before
  // parsing.
  if (strnlen(text, DP_SCHEMA_MAX_TEXT_LEN) >= static_cast<size_t>(DP_SCHEMA_MAX_TEXT_LEN)) {
    PR_ERR("schema text too long");
    return DP_SCHEMA_BAD_COUNT;
  }
  cJSON* array = cJSON_Parse(text);
  if (array == nullptr) {
    PR_ERR("cjson is NULL %.64s", text);
    return DP_SCHEMA_NOT_JSON;
  }
  // A non-array gives 0 and so fails the count check. Every element must also be an object whose
  // compact form fits.
  const int n = cJSON_IsArray(array) ? cJSON_GetArraySize(array) : 0;
  bool ok = n >= 1 && n <= DP_SCHEMA_MAX_DPS;
  for (const cJSON* obj = array->child; ok && obj != nullptr; obj = obj->next) {
    ok = cJSON_IsObject(obj) && compact_fits(obj);
  }
  if (!ok) {
    PR_ERR("dp num parse invalid %d", n);
    cJSON_Delete(array);
    return DP_SCHEMA_BAD_COUNT;
  }
  *root = array;
  *dp_num = n;
  return UNI_OK;
}

int dp_schema_fill(const cJSON* obj, DpCntl* dp, int* passive) {
  if (obj == nullptr || dp == nullptr || passive == nullptr) return UNI_INVALID_PARM;
  // The report window and limit defaults are set before any check, so they are in place even when
  // the entry is rejected.
  dp->window = DP_REPORT_WINDOW;
  dp->limit = DP_REPORT_LIMIT;
  const cJSON* id = cJSON_GetObjectItem(obj, "id");
  if (id == nullptr) return missing("id");
  if (!parse_dpid(id, &dp->dp_desc.dpid)) {
    PR_ERR("dp id invalid");
    return DP_SCHEMA_BAD_MEMBER;
  }
  bool bad = false;
  // All four optional_text calls run before bad is checked. A mode of the wrong type returns null
  // and is reported as missing.
  const char* mode = optional_text(obj, "mode", &bad);
  if (mode == nullptr) return missing("mode");
  const char* type = optional_text(obj, "type", &bad);
  const char* trigger = optional_text(obj, "trigger", &bad);
  const char* stat = optional_text(obj, "stat", &bad);
  if (bad) return DP_SCHEMA_BAD_MEMBER;
  // The mere presence of "passive" sets the flag, whatever its value, and nothing here clears it,
  // so the caller must set *passive beforehand.
  if (cJSON_GetObjectItem(obj, "passive") != nullptr) *passive = 1;
  // Any mode other than "rw" or "ro" becomes write mode. Likewise, any type other than "obj" or
  // "raw" becomes a file, and any trigger other than "pulse" becomes direct.
  dp->dp_desc.mode = strcmp(mode, "rw") == 0 ? DP_MODE_RW : strcmp(mode, "ro") == 0 ? DP_MODE_RO : DP_MODE_WR;
  dp->dp_desc.type = type == nullptr || strcmp(type, "obj") == 0 ? DP_TYPE_OBJ
                     : strcmp(type, "raw") == 0                 ? DP_TYPE_RAW
                                                                : DP_TYPE_FILE;
  dp->dp_desc.trig_t = trigger == nullptr || strcmp(trigger, "pulse") == 0 ? DP_TRIG_PULSE : DP_TRIG_DIRECT;
  dp->dp_desc.stat = stat == nullptr ? DP_STAT_NONE : strcmp(stat, "total") == 0 ? DP_STAT_TOTAL : DP_STAT_OTHER;
  // Only obj entries read "property"; raw and file entries are complete at this point.
  if (dp->dp_desc.type != DP_TYPE_OBJ) return UNI_OK;
  const int rc = fill_property(obj, dp);
  if (rc != UNI_OK) dp_cntl_free_values(dp);
  return rc;
}

void dp_cntl_free_values(DpCntl* dp) {
  // Only obj entries with a string or enum property own heap memory. The pointer is nulled so that
  // a repeated call does not free it again.
  if (dp == nullptr || dp->dp_desc.type != DP_TYPE_OBJ) return;
  if (dp->dp_desc.prop_tp == PROP_STR) {
    Free(dp->prop.prop_str.value);
    dp->prop.prop_str.value = nullptr;
  } else if (dp->dp_desc.prop_tp == PROP_ENUM) {
    free_names(&dp->prop.prop_enum);
  }
}
