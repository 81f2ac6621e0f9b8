// Generic event notifications: contents by kind, the event message on DP 185, its
// extra members and padding, and what failed uploads leave out.
#include <cjson/cJSON.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/ipc_notify/notify_fixture.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_ipc_sdk/zubo_ipc_notify.h"

namespace notify_test {
namespace {

using zubo_test::Json;
using zubo_test::member_text;

// One content of a request: its bytes, an IPC_CONTENT_* kind, and the key copied into the request.
// The key is empty for pictures the SDK encrypts itself; for media and PCM it is the caller's own
// key.
struct Content {
  std::string data;
  uint32_t type;
  std::string key;
};

// Requests come from calloc, so the unique_ptr must release them with free and not with delete.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// A request over contents (which must outlive it).
std::unique_ptr<ipc_notification_t, FreeDeleter> request(uint32_t event, const std::vector<Content>& contents,
                                                         const char* extra = nullptr) {
  // A single block holds the header and its trailing contents array, for example
  // sizeof(ipc_notification_t) + 2 * sizeof(ipc_notification_content_t) for two contents. calloc
  // zeroes every field the code below leaves unset.
  auto* r = static_cast<ipc_notification_t*>(
      calloc(1, sizeof(ipc_notification_t) + contents.size() * sizeof(ipc_notification_content_t)));
  r->cnt = static_cast<uint32_t>(contents.size());
  r->event_type = event;
  // Only the pointer is stored, so the extra text must stay alive as long as the request.
  r->extra = extra;
  snprintf(r->type_name, sizeof r->type_name, "image");
  snprintf(r->with_name, sizeof r->with_name, "resources");
  for (size_t i = 0; i < contents.size(); ++i) {
    r->contents[i].data = reinterpret_cast<const uint8_t*>(contents[i].data.data());
    r->contents[i].size = static_cast<uint32_t>(contents[i].data.size());
    // Writing through "%s" keeps a key from being read as a format. A key longer than the field is
    // cut short and still terminated.
    snprintf(r->contents[i].key, sizeof r->contents[i].key, "%s", contents[i].key.c_str());
    r->contents[i].type = contents[i].type;
  }
  return std::unique_ptr<ipc_notification_t, FreeDeleter>(r);
}

// Member names in document order, so tests can check the order of members and not just that they
// are present.
std::vector<std::string> member_names(const cJSON* obj) {
  std::vector<std::string> names;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, obj) names.push_back(item->string);
  return names;
}

// [[object, key], ...] of an event message.
std::vector<std::pair<std::string, std::string>> files_of(const cJSON* msg) {
  // Each entry of "files" is a two-element array [object, key]. If "files" is absent,
  // cJSON_ArrayForEach gets null and the list stays empty.
  std::vector<std::pair<std::string, std::string>> out;
  const cJSON* file = nullptr;
  cJSON_ArrayForEach(file, cJSON_GetObjectItemCaseSensitive(msg, "files")) {
    out.emplace_back(cJSON_GetArrayItem(file, 0)->valuestring, cJSON_GetArrayItem(file, 1)->valuestring);
  }
  return out;
}

class GenericTest : public NotifyTest {
 protected:
  // The next event message (null when the next report is another DP).
  Json next_event() {
    // If the report is on another DP, the expectation fails and a null Json comes back, so the
    // caller's ASSERT_TRUE stops before reading an unrelated value.
    const Report r = next_report();
    EXPECT_EQ(r.dp, 185) << r.value;
    return Json(r.dp == 185 ? cJSON_Parse(r.value.c_str()) : nullptr);
  }
  // Nothing reported before a marker.
  void expect_no_report() {
    // Outgoing messages are read in order, so finding the marker (protocol 71) next proves nothing
    // was reported before it.
    send_marker();
    EXPECT_EQ(next_out().protocol, "71");
  }
};

TEST_F(GenericTest, OnePictureEventsCarryTheirNameAndAnEncryptedPicture) {
  struct Case {
    int event;
    const char* cmd;
  };
  // Each case pairs an event type with the cmd name it should publish. The human event comes
  // twice, so the last case repeats it at once.
  const Case cases[] = {{IPC_EVENT_HUMAN, "ipc_human"},
                        {IPC_EVENT_CONNECTED, "ipc_connected"},
                        {IPC_EVENT_UNCONNECTED, "ipc_unconnected"},
                        {IPC_EVENT_DOORBELL_TO_154, "ipc_doorbell_to_154"},
                        {IPC_EVENT_IO_ALARM_2, "ipc_io_alarm_2"},
                        {IPC_EVENT_HUMAN, "ipc_human"}};  // never rate-limited
  // The same six cases run under each provider, and the configuration is refetched for each.
  for (const char* provider : {"s3", "oss", "azure"}) {
    const oss_test::Provider p = use(provider);
    advance_s(600);  // the new configuration
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(provider) + " " + c.cmd);
      const std::string pic = picture(8000, static_cast<unsigned>(c.event));
      ASSERT_EQ(
          zubo_ipc_notify_with_event(pic.data(), static_cast<int>(pic.size()), NOTIFICATION_CONTENT_JPEG, c.event), 0);
      const Json msg = next_event();
      ASSERT_TRUE(msg);
      // When there are no extra members or padding, the message has exactly these six members, in
      // this order.
      EXPECT_EQ(member_names(msg.get()), (std::vector<std::string>{"v", "bucket", "cmd", "type", "with", "files"}));
      EXPECT_EQ(member_text(msg.get(), "v"), "3.0");
      // Azure names its container where the other providers name their bucket.
      EXPECT_EQ(member_text(msg.get(), "bucket"), std::string(provider) == "azure" ? "zbcontainer" : "zb-media");
      EXPECT_EQ(member_text(msg.get(), "cmd"), c.cmd);
      EXPECT_EQ(member_text(msg.get(), "type"), "image");
      EXPECT_EQ(member_text(msg.get(), "with"), "resources");
      const auto files = files_of(msg.get());
      ASSERT_EQ(files.size(), 1u);
      // The suffix follows the content kind: JPEG ends in ".jpeg", five characters.
      EXPECT_EQ(files[0].first.substr(files[0].first.size() - 5), ".jpeg");
      // The object is read under the provider's key prefix. Decrypting it with the listed key
      // gives back the original picture, so the upload was encrypted and the message names the
      // right key.
      EXPECT_EQ(decrypt(object(p.key_prefix + files[0].first), files[0].second), pic);
    }
    // Every upload was accepted by the stub's signature check.
    const NotifyTest::Calls calls = take_calls();
    // take_calls resets the counters, so each provider's count covers its own six uploads only.
    EXPECT_EQ(calls.puts, static_cast<int>(std::size(cases)));
    EXPECT_EQ(calls.stored, calls.puts);
  }
}

TEST_F(GenericTest, RefusedRequestsUploadNothing) {
  use("s3");
  const std::string pic = picture(1000, 1);
  struct Case {
    const char* what;
    const char* data;
    int size;
    int type;
    int event;
  };
  // Each case is refused with -2 before any upload: null data, size 0, content type 4, and the
  // out-of-range events 23 and -1.
  const Case cases[] = {
      {"no data", nullptr, 1000, 1, 9}, {"empty", pic.data(), 0, 1, 9},   {"content 4", pic.data(), 1000, 4, 9},
      {"event 23", pic.data(), 1000, 1, 23}, {"event -1", pic.data(), 1000, 1, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(zubo_ipc_notify_with_event(c.data, c.size, c.type, c.event), -2) << c.what;
  const std::vector<Content> one = {{pic, IPC_CONTENT_JPEG, ""}};
  // A null request gives -1, where a malformed request gives -2.
  EXPECT_EQ(zubo_ipc_notify_generic(nullptr), -1);
  // IPC_EVENT_COUNT indexes a padding name ("power") in g_ipc_event_names, not an event, so the
  // request is refused.
  EXPECT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_COUNT, one).get()), -2);  // no such event name
  // These extras are malformed fragments, a value that is not a member list, a repeated name, and
  // the names of members the message writes itself.
  for (const char* extra : {"\"a\":", "\"a\":1},{\"b\":2", "[1]", "\"a\" 1", "\"v\":\"9\"", "\"bucket\":\"x\"",
                            "\"cmd\":\"ipc_motion\"", "\"type\":\"video\"", "\"with\":\"x\"", "\"files\":[]",
                            "\"a\":1,\"a\":2"}) {
    EXPECT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_HUMAN, one, extra).get()), -2) << extra;
  }
  // Kind 7 is not a content kind.
  EXPECT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_HUMAN, {{pic, 7, ""}}).get()), -2);
  expect_no_report();
  EXPECT_EQ(take_calls().puts, 0);
}

TEST_F(GenericTest, ContentKindsFollowTheConfigurationsMessageTypes) {
  const std::string clip = picture(6000, 2);
  const std::string pcm = picture(3000, 3);
  const std::string pic = picture(4000, 4);
  struct Case {
    int msg_type;
    Content content;
    int ret;
    const char* suffix;
  };
  // The configuration's msgType decides which kinds it accepts. msgType 1 refuses media and PCM
  // with -4 but takes PNG. msgType 6 refuses PNG. msgType 4 takes media and msgType 2 takes PCM.
  const Case cases[] = {
      {1, {clip, IPC_CONTENT_MEDIA, "0123456789abcdefXYZ"}, -4, nullptr},
      {1, {pcm, IPC_CONTENT_PCM, "0123456789abcdef"}, -4, nullptr},
      {6, {pic, IPC_CONTENT_PNG, ""}, -4, nullptr},
      {4, {clip, IPC_CONTENT_MEDIA, "0123456789abcdefXYZ"}, 0, ".media"},
      {2, {pcm, IPC_CONTENT_PCM, "fedcba9876543210"}, 0, ".pcm"},
      {1, {pic, IPC_CONTENT_PNG, ""}, 0, ".png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.msg_type) + " " + std::to_string(c.content.type));
    // The second argument adds msgType to the provider's configuration, and the ten-minute advance
    // makes the SDK fetch it again.
    const oss_test::Provider p = use("oss", ",\"msgType\":" + std::to_string(c.msg_type));
    advance_s(600);
    take_calls();
    EXPECT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_LEAVE_MSG, {c.content}).get()), c.ret);
    if (c.ret != 0) {
      expect_no_report();
      EXPECT_EQ(take_calls().puts, 0);
      continue;
    }
    const Json msg = next_event();
    ASSERT_TRUE(msg);
    const auto files = files_of(msg.get());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first.substr(files[0].first.size() - strlen(c.suffix)), c.suffix);
    const std::string stored = object(p.key_prefix + files[0].first);
    if (c.content.type == IPC_CONTENT_PNG) {
      EXPECT_EQ(decrypt(stored, files[0].second), c.content.data);
    } else {
      // Encrypted by the caller already: stored as it is, named with its key.
      EXPECT_EQ(stored, c.content.data);
      // The media key has 19 characters, "0123456789abcdefXYZ", and the message lists only its
      // first 16.
      EXPECT_EQ(files[0].second, c.content.key.substr(0, 16));
    }
    // The storage stub's log shows the upload's headers: image/png for a picture, media/av for
    // caller-encrypted content.
    zubo_test::Json log = cloud_->take_log();
    const auto puts = oss_test::entries(log.get(), "storage");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(oss_test::text_member(cJSON_GetObjectItemCaseSensitive(puts[0], "headers"), "content-type"),
              c.content.type == IPC_CONTENT_PNG ? "image/png" : "media/av");
  }
}

TEST_F(GenericTest, FailedContentsAreLeftOutAndALastFailureSendsNothing) {
  const oss_test::Provider p = use("s3");
  const std::string a = picture(5000, 5);
  const std::string b = picture(6000, 6);
  const std::vector<Content> two = {{a, IPC_CONTENT_JPEG, ""}, {b, IPC_CONTENT_JPEG, ""}};
  // Both go: the second of the same kind gets a name of its own.
  ASSERT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_FACE, two).get()), 0);
  Json msg = next_event();
  ASSERT_TRUE(msg);
  auto files = files_of(msg.get());
  ASSERT_EQ(files.size(), 2u);
  // The stem drops ".jpeg". A second JPEG in the same request is named stem + "_1.jpeg", so the
  // two names differ.
  const std::string stem = files[0].first.substr(0, files[0].first.size() - 5);
  EXPECT_EQ(files[1].first, stem + "_1.jpeg");
  EXPECT_EQ(decrypt(object(p.key_prefix + files[0].first), files[0].second), a);
  EXPECT_EQ(decrypt(object(p.key_prefix + files[1].first), files[1].second), b);
  take_calls();

  // The first fails three times: the message lists the second alone.
  ASSERT_TRUE(fault(R"({"cmd":"fault","storage":"/detect","kind":"http_status","status":500,"count":3})"));
  ASSERT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_FACE, two).get()), 0);
  msg = next_event();
  ASSERT_TRUE(msg);
  files = files_of(msg.get());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(decrypt(object(p.key_prefix + files[0].first), files[0].second), b);
  NotifyTest::Calls calls = take_calls();
  EXPECT_EQ(calls.puts, 4);
  EXPECT_EQ(calls.stored, 1);

  // The last fails three times: no message, the upload's code.
  ASSERT_TRUE(fault(R"({"cmd":"fault","storage":"/detect","kind":"http_status","status":500,"count":3,"after":1})"));
  EXPECT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_FACE, two).get()), -1102);
  expect_no_report();
  calls = take_calls();
  EXPECT_EQ(calls.puts, 4);
  EXPECT_EQ(calls.stored, 1);
}

TEST_F(GenericTest, ExtraMembersAndPaddingKeepTheirOrder) {
  use("s3");
  const std::string pic = picture(2000, 7);
  const std::vector<Content> one = {{pic, IPC_CONTENT_JPEG, ""}};
  // A count followed by room for three entries, passed to the SDK through the cast below.
  struct PaddingList {
    int32_t cnt;
    ipc_padding_entry_t entries[3];
  };
  // Id 0 names "power" and id 1 names "temperature"; the entry with id 7 is left out of the
  // expected padding. A quote in a value comes out escaped.
  const PaddingList padding = {3, {{0, "80"}, {7, "zz"}, {1, "21.5\"x"}}};
  const PaddingList empty = {0, {}};
  const auto* list = reinterpret_cast<const ipc_padding_list_t*>(&padding);
  const auto* none = reinterpret_cast<const ipc_padding_list_t*>(&empty);
  struct Case {
    const char* extra;
    const ipc_padding_list_t* padding;
    std::vector<std::string> names;
    std::string padding_text;  // "" without one
  };
  const std::vector<std::string> tail = {"cmd", "type", "with", "files"};
  const auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Extra members go after v and bucket in the order given, padding goes after them, and the fixed
  // tail comes last. An empty extra behaves like no extra.
  const Case cases[] = {
      {R"("z":1,"b":{"c":"x"},"a":[true])", nullptr, with({"v", "bucket", "z", "b", "a"}), ""},
      {R"("z":1,"b":{"c":"x"})", list, with({"v", "bucket", "z", "b", "padding"}),
       R"({"power":"80","temperature":"21.5\"x"})"},
      {nullptr, list, with({"v", "bucket", "padding"}), R"({"power":"80","temperature":"21.5\"x"})"},
      {nullptr, none, with({"v", "bucket", "padding"}), "{}"},
      {"", nullptr, with({"v", "bucket"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra != nullptr ? c.extra : "(none)");
    auto r = request(IPC_EVENT_BANG, one, c.extra);
    ASSERT_EQ(zubo_ipc_notify_generic_with_padding(r.get(), c.padding), 0);
    EXPECT_EQ(r->extra, c.extra);  // the request's own text is put back
    const Json msg = next_event();
    ASSERT_TRUE(msg);
    EXPECT_EQ(member_names(msg.get()), c.names);
    EXPECT_EQ(member_text(msg.get(), "cmd"), "ipc_bang");
    if (!c.padding_text.empty()) {
      EXPECT_EQ(member_text(msg.get(), "padding"), c.padding_text);
    }
    EXPECT_EQ(files_of(msg.get()).size(), 1u);
  }
  // A null request with padding gives -2, where zubo_ipc_notify_generic(nullptr) gives -1.
  EXPECT_EQ(zubo_ipc_notify_generic_with_padding(nullptr, list), -2);
}

TEST_F(GenericTest, MotionRequestsHaveAWindowOfTheirOwn) {
  use("s3");
  const std::string pic = picture(2000, 8);
  const std::vector<Content> one = {{pic, IPC_CONTENT_JPEG, ""}};
  // The motion-detect DP report (115) does not block the first generic motion request that
  // follows.
  ASSERT_EQ(zubo_ipc_notify_motion_detect(pic.data(), static_cast<int>(pic.size()), NOTIFICATION_CONTENT_JPEG), 0);
  EXPECT_EQ(next_report().dp, 115);
  EXPECT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_MOTION, one).get()), 0);
  Json msg = next_event();
  ASSERT_TRUE(msg);
  EXPECT_EQ(member_text(msg.get(), "cmd"), "ipc_motion");
  take_calls();
  // A second generic motion request inside its window gives -1 and uploads nothing, while a human
  // event still goes. After 60 s, motion is accepted again.
  EXPECT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_MOTION, one).get()), -1);
  EXPECT_EQ(take_calls().puts, 0);
  EXPECT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_HUMAN, one).get()), 0);
  EXPECT_EQ(next_event() != nullptr, true);
  advance_s(60);
  EXPECT_EQ(zubo_ipc_notify_generic(request(IPC_EVENT_MOTION, one).get()), 0);
  EXPECT_EQ(next_event() != nullptr, true);
}

TEST_F(GenericTest, AnUnacknowledgedReportIsTheResult) {
  use("s3");
  const std::string pic = picture(2000, 9);
  // The broker stops answering after the upload: the report's acknowledgement never comes.
  ASSERT_EQ(kill(broker->pid, SIGSTOP), 0);
  const int ret = zubo_ipc_notify_with_event(pic.data(), static_cast<int>(pic.size()), NOTIFICATION_CONTENT_JPEG,
                                             IPC_EVENT_HUMAN);
  // The broker is resumed before any check, so a failing assertion cannot leave it stopped for the
  // tests that follow.
  ASSERT_EQ(kill(broker->pid, SIGCONT), 0);
  EXPECT_NE(ret, 0);
  // The result is a failure, but not the upload failure code -1102.
  EXPECT_NE(ret, -1102);
  EXPECT_EQ(take_calls().stored, 1);
}

}  // namespace
}  // namespace notify_test
