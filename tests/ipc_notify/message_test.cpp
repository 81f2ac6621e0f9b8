// Notification texts: object list, event message with extra members, padding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "zubo_ipc_sdk/zubo_ipc_notify_msg.h"

namespace {

// Two files, the second with an empty key. Callers pass a count of 0, 1 or 2, so only that many
// entries are read.
const NotifyFileRef kTwo[] = {{"/detect/d/1.jpeg", "0123456789abcdef"}, {"/detect/d/1_1.jpeg", ""}};

TEST(NotifyMessage, ObjectListNamesEveryFileWithItsKey) {
  struct Case {
    const char* bucket;
    size_t count;
    std::string text;
  };
  // A quote and a backslash in the bucket come out escaped, so the list stays valid JSON.
  const Case cases[] = {
      {"zb-media", 2,
       R"({"v":"3.0","bucket":"zb-media","files":[["/detect/d/1.jpeg","0123456789abcdef"],["/detect/d/1_1.jpeg",""]]})"},
      {"zb-media", 0, R"({"v":"3.0","bucket":"zb-media","files":[]})"},
      // Texts are escaped, never taken as JSON.
      {"b\"x\\", 1, R"({"v":"3.0","bucket":"b\"x\\","files":[["/detect/d/1.jpeg","0123456789abcdef"]]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(notify_object_list_text(c.bucket, kTwo, c.count), c.text) << c.bucket;
}

TEST(NotifyMessage, EventMessageKeepsExtraMembersInOrder) {
  struct Case {
    const char* extra;
    std::string text;  // "" refused
  };
  const std::string tail = R"("cmd":"ipc_human","type":"image","with":"resources","files":[["/detect/d/1.jpeg","0123456789abcdef"]]})";
  const std::string head = R"({"v":"3.0","bucket":"bk",)";
  // Null and empty extras give the same text. Whitespace around tokens is dropped, as the " \"s\"
  // : " case shows. A refused extra gives an empty text. In the last case, names repeated inside a
  // nested object and a name differing only in case ("Cmd") are accepted.
  const Case cases[] = {
      {nullptr, head + tail},
      {"", head + tail},
      {R"("z":1,"a":{"b":[1,"x"]})", head + R"("z":1,"a":{"b":[1,"x"]},)" + tail},
      {R"( "s" : "t\"u" )", head + R"("s":"t\"u",)" + tail},
      {R"("a":)", ""},
      {R"("a":1},{"b":2)", ""},
      {R"("a":1,)", ""},
      {"[1]", ""},
      {R"("a":1}garbage{"b":1)", ""},
      // A member the message has already, or twice.
      {R"("v":"9")", ""},
      {R"("a":1,"bucket":"x")", ""},
      {R"("cmd":"ipc_motion")", ""},
      {R"("type":"video")", ""},
      {R"("with":"x","a":1)", ""},
      {R"("files":[])", ""},
      {R"("a":1,"a":2)", ""},
      {R"("a":{"v":1,"v":2},"Cmd":1)", head + R"("a":{"v":1,"v":2},"Cmd":1,)" + tail},
  };
  for (const Case& c : cases) {
    const char* name = c.extra != nullptr ? c.extra : "(null)";
    // notify_extra_valid and the message builder must agree: only an extra that builds a message
    // counts as valid.
    EXPECT_EQ(notify_extra_valid(c.extra), !c.text.empty()) << name;
    EXPECT_EQ(notify_event_message_text("bk", c.extra, "ipc_human", "image", "resources", kTwo, 1), c.text) << name;
  }
}

TEST(NotifyMessage, PaddingFollowsTheExtraMembers) {
  struct List {
    int32_t cnt;
    ipc_padding_entry_t entries[4];
  };
  // Id 2 ("skip") is left out and id 0 appears twice, so "power" is written twice. The last value
  // fills its 16-byte field with no terminator, and exactly those 16 characters are written.
  List full = {4, {{0, "80"}, {2, "skip"}, {1, "21.5"}, {0, ""}}};
  memcpy(full.entries[3].value, "0123456789abcdef", 16);  // a value filling its field, no terminator
  const List none = {0, {}};
  // A negative count gives an empty padding object, just as a count of zero does.
  const List negative = {-3, {}};
  struct Case {
    const char* extra;
    const List* list;
    std::string text;
  };
  const Case cases[] = {
      {nullptr, &full, R"("padding":{"power":"80","temperature":"21.5","power":"0123456789abcdef"})"},
      {R"("a":1)", &full, R"("a":1,"padding":{"power":"80","temperature":"21.5","power":"0123456789abcdef"})"},
      {nullptr, &none, R"("padding":{})"},
      {R"("a":1)", &negative, R"("a":1,"padding":{})"},
  };
  for (const Case& c : cases) {
    const std::string extra = notify_padding_extra(c.extra, reinterpret_cast<const ipc_padding_list_t*>(c.list));
    EXPECT_EQ(extra, c.text);
    // The repeated "power" sits inside the padding object, so the whole extra still counts as
    // valid.
    EXPECT_TRUE(notify_extra_valid(extra.c_str())) << extra;
  }
}

TEST(NotifyMessage, EventNamesByType) {
  const std::pair<uint32_t, const char*> names[] = {
      {IPC_EVENT_MOTION, "ipc_motion"},         {IPC_EVENT_LEAVE_MSG, "ipc_leave_msg"},
      {IPC_EVENT_HUMAN, "ipc_human"},           {IPC_EVENT_ANTIBREAK, "ipc_antibreak"},
      {IPC_EVENT_RESERVED, ""},                 {IPC_EVENT_IO_ALARM, "ipc_io_alarm"},
      {IPC_EVENT_COVER, "cover"},               {IPC_EVENT_IO_ALARM_2, "ipc_io_alarm_2"},
      {IPC_EVENT_COUNT, "power"},               {IPC_EVENT_COUNT + 1, "temperature"},
  };
  // g_ipc_event_names is indexed by event type. The reserved type has an empty name, and the two
  // entries from IPC_EVENT_COUNT on hold the padding names.
  for (const auto& [type, name] : names) EXPECT_STREQ(g_ipc_event_names[type], name) << type;
}

TEST(NotifyMessage, FreeingNoMessageIsRefused) {
  // The device log is captured so the test can count the line the refusal writes.
  ASSERT_EQ(zubo_test::capture_device_log(1024), 0);
  EXPECT_EQ(notification_message_free(nullptr), -1);
  // The null input is refused with -1 and logged exactly once.
  EXPECT_EQ(zubo_test::captured_log().count("input is null"), 1u);
}

}  // namespace
