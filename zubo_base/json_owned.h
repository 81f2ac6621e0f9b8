#pragma once
// Owning handles of cJSON trees and of the texts cJSON prints.
#include <cjson/cJSON.h>

#include <memory>
#include <string>

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

struct JsonTextDeleter {
  void operator()(char* t) const { cJSON_free(t); }
};
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

// The tree printed without formatting; "" when it cannot be printed.
inline std::string json_printed(const cJSON* j) {
  const JsonText text(cJSON_PrintUnformatted(j));
  return text ? std::string(text.get()) : std::string();
}
