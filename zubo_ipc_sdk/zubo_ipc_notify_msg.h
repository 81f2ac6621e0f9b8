#pragma once
// The texts of event notifications, built with the JSON writer: the object list of
// a motion picture, the event message of a generic event with its extra members,
// and the padding object added to those members.
#include <cstddef>
#include <string>

#include "zubo_ipc_sdk/zubo_ipc_notify.h"

// One uploaded file: its object path and its key ("" for an unencrypted file).
struct NotifyFileRef {
  const char* object;
  const char* key;
};

// True when extra is a list of JSON members without braces ("a":1,"b":"x"), each
// name once and none of the message's own ("v", "bucket", "cmd", "type", "with",
// "files"); the empty text counts as none.
bool notify_extra_valid(const char* extra);

// {"v":"3.0","bucket":B,"files":[[object,key],...]}; "" without memory.
std::string notify_object_list_text(const char* bucket, const NotifyFileRef* files, size_t count);

// {"v":"3.0","bucket":B, the extra members in their order, "cmd":C,"type":T,
// "with":W,"files":[...]}; "" when extra is not valid or without memory.
std::string notify_event_message_text(const char* bucket, const char* extra, const char* cmd, const char* type,
                                      const char* with, const NotifyFileRef* files, size_t count);

// The extra members followed by "padding":{"power":V,"temperature":V} (entries of
// other kinds are left out); "" without memory.
std::string notify_padding_extra(const char* extra, const ipc_padding_list_t* padding);
