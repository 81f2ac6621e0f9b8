// Extra members of an event notification from arbitrary text: a text accepted as
// members yields a message that parses back with exactly those members between
// the bucket and the command, in their order, and no member twice; a refused one
// yields no message.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_ipc_sdk/zubo_ipc_notify_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string extra(reinterpret_cast<const char*>(data), size);
  if (extra.find('\0') != std::string::npos) return 0;
  const NotifyFileRef file = {"/detect/d/1.jpeg", "0123456789abcdef"};
  const std::string text = notify_event_message_text("bk", extra.c_str(), "ipc_human", "image", "resources", &file, 1);
  const bool valid = notify_extra_valid(extra.c_str());
  fuzz::check(valid == !text.empty(), "a message exactly for accepted members");
  if (!valid) return 0;
  cJSON* members = cJSON_Parse(("{" + extra + "}").c_str());
  cJSON* msg = cJSON_Parse(text.c_str());
  fuzz::check(members != nullptr && msg != nullptr, "both parse");
  std::vector<std::string> want = {"v", "bucket"};
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, members) want.push_back(item->string);
  for (const char* name : {"cmd", "type", "with", "files"}) want.push_back(name);
  std::vector<std::string> got;
  cJSON_ArrayForEach(item, msg) got.push_back(item->string);
  fuzz::check(got == want, "members in order");
  fuzz::check(std::set<std::string>(got.begin(), got.end()).size() == got.size(), "each member once");
  fuzz::check(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(msg, "files")) == 1, "one file");
  cJSON_Delete(members);
  cJSON_Delete(msg);
  return 0;
}
