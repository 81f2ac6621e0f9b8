// Notification texts through cJSON: values escaped once, members in order.
#include "zubo_ipc_sdk/zubo_ipc_notify_msg.h"
#include "zubo_base/json_owned.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>

// By event type, then the padding names.
const char g_ipc_event_names[IPC_EVENT_COUNT + 2][IPC_EVENT_NAME_LEN] = {
    "ipc_motion", "ipc_doorbell", "ipc_dev_link", "ipc_passby", "ipc_linger", "ipc_leave_msg",
    "ipc_connected", "ipc_unconnected", "ipc_refuse", "ipc_human", "ipc_cat", "ipc_car", "ipc_baby_cry",
    "ipc_bang", "ipc_face", "ipc_antibreak", "", "ipc_io_alarm", "ipc_low_battery", "ipc_doorbell_to_154",
    "cover", "ipc_full_battery", "ipc_io_alarm_2",
    "power", "temperature",
};

namespace {

// The event message's own members.
constexpr const char* kOwnMembers[] = {"v", "bucket", "cmd", "type", "with", "files"};

// Whether the member's name is the message's own or an earlier member's: the
// message would carry it twice.
bool name_taken(const cJSON* members, const cJSON* item) {
  // A name such as "cmd" in extra is refused because the message adds its own "cmd" after the
  // extra members, and the text would then carry it twice.
  for (const char* own : kOwnMembers) {
    if (strcmp(item->string, own) == 0) return true;
  }
  // Only members before item are compared, so each repeated name is caught at its second
  // occurrence. For example, in "a":1,"a":2 the second "a" finds the first.
  for (const cJSON* m = members->child; m != item; m = m->next) {
    if (strcmp(m->string, item->string) == 0) return true;
  }
  return false;
}

// The members of extra as an object (an empty one for null), null when they do not
// parse as exactly that or a name would appear twice in the message.
Json parse_extra(const char* extra) {
  if (extra == nullptr) return Json(cJSON_CreateObject());
  // Wrapping the members in braces turns them into an object text, and an empty extra becomes
  // "{}". Requiring the text to end right after the object rejects lists that close and reopen
  // braces. For example, extra "a":1},{"b":2 gives {"a":1},{"b":2}, which leaves trailing text
  // after the first object.
  const std::string text = std::string("{") + extra + "}";
  Json obj(cJSON_ParseWithOpts(text.c_str(), nullptr, true));
  // A bare value such as 5 parses to a non-object. A failed parse leaves the pointer null. Both
  // cases are refused here.
  if (!cJSON_IsObject(obj.get())) return nullptr;
  for (const cJSON* m = obj->child; m != nullptr; m = m->next) {
    if (name_taken(obj.get(), m)) return nullptr;
  }
  return obj;
}

// Adds "v" and "bucket" to a new object.
Json head(const char* bucket) {
  Json root(cJSON_CreateObject());
  // A failed allocation of the object or either member gives null, and callers turn that into "".
  if (!root || cJSON_AddStringToObject(root.get(), "v", "3.0") == nullptr ||
      cJSON_AddStringToObject(root.get(), "bucket", bucket) == nullptr) {
    return nullptr;
  }
  return root;
}

bool add_files(cJSON* root, const NotifyFileRef* files, size_t count) {
  cJSON* list = cJSON_AddArrayToObject(root, "files");
  // When the array could not be added, the loop does not run and the return reports false.
  for (size_t i = 0; list != nullptr && i < count; ++i) {
    const char* pair[] = {files[i].object, files[i].key};
    cJSON* item = cJSON_CreateStringArray(pair, 2);
    // An item that failed to join the array is still owned here, so it is deleted; deleting null
    // does nothing.
    if (item == nullptr || !cJSON_AddItemToArray(list, item)) {
      cJSON_Delete(item);
      return false;
    }
  }
  return list != nullptr;
}

}  // namespace

// The parsed object is dropped; only whether parsing and the name checks passed matters.
bool notify_extra_valid(const char* extra) { return static_cast<bool>(parse_extra(extra)); }

std::string notify_object_list_text(const char* bucket, const NotifyFileRef* files, size_t count) {
  const Json root = head(bucket);
  if (!root || !add_files(root.get(), files, count)) return "";
  return json_printed(root.get());
}

std::string notify_event_message_text(const char* bucket, const char* extra, const char* cmd, const char* type,
                                      const char* with, const NotifyFileRef* files, size_t count) {
  const Json root = head(bucket);
  const Json members = parse_extra(extra);
  if (!root || !members) return "";
  // Detaching members one by one keeps extra's order and places them between "bucket" and "cmd".
  // On failure only the detached item is deleted here, and the rest go with members.
  while (members->child != nullptr) {
    cJSON* item = cJSON_DetachItemViaPointer(members.get(), members->child);
    if (!cJSON_AddItemToObject(root.get(), item->string, item)) {
      cJSON_Delete(item);
      return "";
    }
  }
  // The message's own members are added after extra, which name_taken guarantees holds none of
  // them.
  if (cJSON_AddStringToObject(root.get(), "cmd", cmd) == nullptr ||
      cJSON_AddStringToObject(root.get(), "type", type) == nullptr ||
      cJSON_AddStringToObject(root.get(), "with", with) == nullptr || !add_files(root.get(), files, count)) {
    return "";
  }
  return json_printed(root.get());
}

std::string notify_padding_extra(const char* extra, const ipc_padding_list_t* padding) {
  const Json object(cJSON_CreateObject());
  if (!object) return "";
  // A null list or a cnt of zero or less gives "padding":{}.
  for (int32_t i = 0; padding != nullptr && i < padding->cnt; ++i) {
    const ipc_padding_entry_t& e = padding->entries[i];
    // Only kinds 0 and 1 have names: kind 0 reads g_ipc_event_names[23] "power" and kind 1 reads
    // [24] "temperature".
    if (e.kind > 1) continue;
    // value need not be terminated, so a full field is read as its 16 bytes.
    const std::string value(e.value, strnlen(e.value, sizeof e.value));
    if (cJSON_AddStringToObject(object.get(), g_ipc_event_names[IPC_EVENT_COUNT + e.kind], value.c_str()) == nullptr) {
      return "";
    }
  }
  const std::string printed = json_printed(object.get());
  if (printed.empty()) return "";
  // For example, extra "a":1 with a power entry "80" gives "a":1,"padding":{"power":"80"}, and a
  // null extra gives only the padding member.
  return (extra != nullptr ? std::string(extra) + "," : std::string()) + "\"padding\":" + printed;
}
