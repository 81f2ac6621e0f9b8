#pragma once
// Members of parsed JSON by path, for tests reading what peers and pages report,
// and JSON text of items and strings for what they send.
#include <cjson/cJSON.h>

#include <initializer_list>
#include <string>

namespace zubo_test {

// Member path a.b.c of a JSON object (null when any step is missing).
inline const cJSON* at(const cJSON* root, std::initializer_list<const char*> path) {
  const cJSON* v = root;
  for (const char* key : path) v = cJSON_GetObjectItemCaseSensitive(v, key);
  return v;
}
inline double number_at(const cJSON* root, std::initializer_list<const char*> path, double missing = -1) {
  const cJSON* v = at(root, path);
  return cJSON_IsNumber(v) ? v->valuedouble : missing;
}
inline std::string text_at(const cJSON* root, std::initializer_list<const char*> path) {
  const cJSON* v = at(root, path);
  return cJSON_IsString(v) ? v->valuestring : "";
}

// The item as unformatted JSON text ("null" for none).
inline std::string printed(const cJSON* item) {
  if (item == nullptr) return "null";
  char* text = cJSON_PrintUnformatted(item);
  std::string out = text;
  cJSON_free(text);
  return out;
}

// The text as a JSON string (quoted, escaped).
inline std::string quoted(const std::string& text) {
  cJSON* s = cJSON_CreateString(text.c_str());
  const std::string out = printed(s);
  cJSON_Delete(s);
  return out;
}

}  // namespace zubo_test
