// Cloud recording events: the slot list, remote triggers over MQTT 307, event
// mode with its pre-record, and the public event API.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/cloud_storage/cloud_rec_fixture.h"
#include "tests/support/new_process.h"
#include "tests/support/ring_feed.h"
#include "tests/support/wait.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/cloud_storage/cloud_storage.h"

namespace cloudrec_test {
namespace {

using zubo_test::member_text;
using zubo_test::wait_for;

// Reads a numeric member as a whole number, cutting off any fraction of the stored double; -1
// stands for a member that is missing or not a number, so a missing field fails the equality
// checks below.
long long number(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsNumber(item) ? static_cast<long long>(item->valuedouble) : -1;
}

// ---- The slot list, in-process ----

TEST(CloudEventList, SlotsFillInOrderAndASeventhIsRefused) {
  // The ids, states and slot counts below assume an empty list, so the case clears it first.
  cloud_storage_events_clear();
  const uint32_t now = uni_time_get_posix();
  std::vector<int> ids;
  for (int i = 0; i < CLOUD_STORAGE_EVENT_SLOTS; ++i) {
    // Slot 0 gets type 16 and the others type 0; slot i ends at now+10+i, so the stop at now+12
    // further down ends exactly slots 0, 1 and 2 (ends now+10, now+11, now+12).
    ids.push_back(__add_event_to_list(i == 0 ? 16 : 0, now, now + 10 + i, nullptr));
    ASSERT_GT(ids.back(), 0);
    if (i > 0) {
      EXPECT_EQ(ids[i], ids[i - 1] + 1) << "ids grow by one";
    }
  }
  // Both refusals are checked while every slot is taken.
  EXPECT_EQ(__add_event_to_list(0, now, now + 10, nullptr), -1) << "a seventh event";
  EXPECT_EQ(__add_event_to_list(2, now, now + 10, nullptr), -1) << "a remote event needs its ext";
  // Each filled slot is still new, so one is pending and the list is not empty.
  EXPECT_EQ(__new_event_pending(), 1);
  EXPECT_EQ(__no_event_exist(), 0);

  struct StateCase {
    const char* what;
    uint32_t id;
    int state;
  };
  // State codes as the list reports them: 3 for the no-id value, 2 for a new slot, 0 for an id no
  // slot holds; 1 appears below once a slot is running.
  const StateCase states[] = {{"no id", CLOUD_STORAGE_EVENT_NO_ID, 3},
                              {"new", static_cast<uint32_t>(ids[0]), 2},
                              {"unknown", static_cast<uint32_t>(ids.back() + 100), 0}};
  for (const StateCase& c : states) EXPECT_EQ(__get_event_state_by_id(c.id), c.state) << c.what;

  // Only the first new slot, ids[0], moves to running; the next still reads 2.
  __report_new_event();
  EXPECT_EQ(__get_event_state_by_id(static_cast<uint32_t>(ids[0])), 1) << "one slot changes per call";
  EXPECT_EQ(__get_event_state_by_id(static_cast<uint32_t>(ids[1])), 2);
  EXPECT_EQ(__new_event_pending(), 0) << "a running slot hides new ones";
  // Only the running slot counts as ongoing: type 16 matches it, and type 0 matches only new
  // slots, so the result is 0.
  EXPECT_EQ(__get_ongoing_event(16), 1);
  EXPECT_EQ(__get_ongoing_event(0), 0);
  // Retyping the running slot to 9 makes it ongoing under 9; an id no slot holds gives -2.
  EXPECT_EQ(__set_event_type(static_cast<uint32_t>(ids[0]), 9), 0);
  EXPECT_EQ(__get_ongoing_event(9), 1);
  EXPECT_EQ(__set_event_type(static_cast<uint32_t>(ids.back() + 100), 9), -2);

  // Ends not after the time stop; the rest stay.
  __stop_event_if_needed(now + 12, now + 12);
  // Slots whose end is at or before now+12 drop to state 0; slots 3 and up end at now+13 or later
  // and stay new.
  for (int i = 0; i < CLOUD_STORAGE_EVENT_SLOTS; ++i) {
    EXPECT_EQ(__get_event_state_by_id(static_cast<uint32_t>(ids[i])), i <= 2 ? 0 : 2) << "slot " << i;
  }
  // Ids are not reused: the freed slot takes one past the last id given, not the id it held
  // before.
  const int again = __add_event_to_list(0, now, now + 50, nullptr);
  EXPECT_EQ(again, ids.back() + 1) << "a freed slot takes the next id";
  // Moving the end to now and stopping at the current time ends this slot even though its end was
  // now+50.
  __set_event_end_now(static_cast<uint32_t>(again));
  __stop_event_if_needed(uni_time_get_posix(), 0);
  EXPECT_EQ(__get_event_state_by_id(static_cast<uint32_t>(again)), 0);
  // Forcing a stop clears every remaining slot, so the list reads as empty.
  __force_all_event_stop(now);
  EXPECT_EQ(__no_event_exist(), 1);
}

TEST(CloudEventList, ReportTexts) {
  // The end report carries version 2, both times and the type, and no source id.
  EXPECT_EQ(cloud_storage_end_report(100, 160, 1), R"({"v":2,"startTime":100,"endTime":160,"eventType":1})");
  struct Case {
    const char* ext;
    const char* report;
  };
  // A valid JSON ext goes into sourceId as parsed JSON, whether object or number; ext text that
  // does not parse gives an empty report.
  const Case cases[] = {
      {R"({"id":"a","n":[1,2]})", R"({"v":2,"startTime":5,"endTime":11,"eventType":2,"sourceId":{"id":"a","n":[1,2]}})"},
      {"7", R"({"v":2,"startTime":5,"endTime":11,"eventType":2,"sourceId":7})"},
      {"{broken", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud_storage_start_report(5, 11, 2, c.ext), c.report) << c.ext;
  // A long ext stays whole in the slot's start report.
  cloud_storage_events_clear();
  // About 911 bytes of ext, so the stored report must be longer than 900 bytes to hold it whole.
  const std::string ext = "{\"note\":\"" + std::string(900, 'n') + "\"}";
  const int id = __add_event_to_list(2, 5, 11, ext.c_str());
  ASSERT_GT(id, 0);
  // The events mutex is held while a slot is looked up and its report read, so the slot cannot
  // change under the pointer.
  std::lock_guard lock(g_cloud_storage.events.mutex);
  const cloud_storage_event_t* e = __find_event(static_cast<uint32_t>(id));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->report, cloud_storage_start_report(5, 11, 2, ext.c_str()));
  EXPECT_GT(e->report.size(), 900u);
}

// Declared ahead so the test below can pass it to the new-process runner before its body appears.
void before_init_every_call_refuses();

// In a new process: an earlier case of the process may have started the service.
TEST(CloudEventApi, BeforeInitEveryCallRefuses) { zubo_test::expect_in_new_process(before_init_every_call_refuses); }

// Each call is made with the service never initialized in this process; most return -1, while the
// status calls return 3 and the store type returns 2.
void before_init_every_call_refuses() {
  // A tiny picture-like buffer; sizeof counts the terminating NUL as well.
  const char pic[] = "\xff\xd8pic\xff\xd9";
  struct Case {
    const char* what;
    int got;
    int want;
  };
  const Case cases[] = {
      {"pre-record", zubo_ipc_cloud_storage_set_pre_record_time(1), -1},
      {"add", zubo_ipc_cloud_storage_event_add(pic, sizeof pic, 0, 10), -1},
      {"delete", zubo_ipc_cloud_storage_event_delete(1), -1},
      {"start", zubo_ipc_cloud_storage_event_start(pic, sizeof pic, 0), -1},
      {"stop", zubo_ipc_cloud_storage_event_stop(), -1},
      {"status", zubo_ipc_cloud_storage_get_event_status(0), 3},
      {"status by id -1", zubo_ipc_cloud_storage_get_event_status_by_id(CLOUD_STORAGE_EVENT_NO_ID), 3},
      {"notify", zubo_ipc_cloud_storage_event_notify(1, 0), -1},
      {"set type", zubo_ipc_cloud_storage_set_event_type(1, 0), -1},
      {"store type", zubo_ipc_cloud_storage_get_store_type(), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// ---- Online ----

class CloudEvents : public CloudRecTest {
 protected:
  // The ext text is pasted into the protocol 307 payload unquoted, so it must itself be valid
  // JSON.
  void trigger(const std::string& action, int duration, const std::string& ext) {
    publish(307, R"({"action":")" + action + R"(","duration":)" + std::to_string(duration) + R"(,"ext":)" + ext + "}");
  }
};

// Event mode records only around a trigger, with frames from before the trigger taken from the
// ring.
TEST_F(CloudEvents, RecordInEventModeStartsTwoSecondsBeforeTheTrigger) {
  register_device("event");
  make_source(22, 25);
  ASSERT_FALSE(HasFatalFailure());
  const std::string picture = picture_bytes(6000, 7);
  put_snapshot(picture);
  start_feeding();
  ASSERT_EQ(init_recording(), 0);
  EXPECT_EQ(zubo_ipc_cloud_storage_get_store_type(), 1);
  // 100 frames at 25 fps are four seconds in the ring, enough for a two-second pre-record before
  // the trigger.
  ASSERT_TRUE(wait_for([this] { return fed_.load() >= 100; }, 20000)) << "4 s in the ring";
  EXPECT_TRUE(slice_objects().empty()) << "nothing recorded without an event";
  const std::string ext = R"({"sourceId":"cam-7","k":[1,2]})";
  // Read before publishing, so the event's start can be checked as not earlier than this time.
  const uint32_t trigger_at = uni_time_get_posix();
  trigger("record", 6, ext);
  // notify_stop arrives once the six-second event has ended and its recording is closed.
  ASSERT_TRUE(wait_uploads("notify_stop", 1, 30000));

  // The start report with the ext as its "sourceId".
  const auto reports = uploads("report_event");
  ASSERT_EQ(reports.size(), 1u);
  const cJSON* r = reports[0].get();
  const long long start = number(r, "startTime");
  EXPECT_GE(start, trigger_at);
  // The end is the start plus the duration of 6 from the trigger.
  EXPECT_EQ(number(r, "endTime"), start + 6);
  EXPECT_EQ(number(r, "eventType"), 2);
  zubo_test::Json want(cJSON_Parse(ext.c_str()));
  // cJSON_Compare with case sensitivity on compares the whole structure, so key order and text
  // must match the ext.
  EXPECT_TRUE(cJSON_Compare(cJSON_GetObjectItemCaseSensitive(r, "sourceId"), want.get(), true));

  // The event's picture, encrypted under the cloud's picture key.
  const auto pics = object_keys(std::string(kMediaDir) + std::to_string(start) + ".jpg");
  // Exactly one picture is stored, named after the event's start second.
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(decrypt_picture(object(pics[0])), picture);

  // The group begins about two seconds before the event and ends after it.
  const std::vector<Slice> all = slices();
  ASSERT_FALSE(all.empty());
  // Pre-record and event slices all belong to a single group.
  const uint32_t group = all.front().group;
  for (const Slice& s : all) EXPECT_EQ(s.group, group);
  // Two seconds of frames back from the event's start, from the I frame there.
  EXPECT_GE(group + 4, start);
  EXPECT_LE(group + 1, start);
  ASSERT_FALSE(all.front().records.empty());
  // The group's first record is type 1, the frame the pre-record starts from.
  EXPECT_EQ(all.front().records.front().type, 1u);
  uint64_t last = 0;
  for (const Slice& s : all) {
    for (const Record& rec : s.records) {
      EXPECT_TRUE(rec.decrypted);
      // Timestamps are in milliseconds; dividing by 1000 compares whole seconds with the report's
      // times.
      last = std::max(last, rec.timestamp / 1000);
    }
  }
  // The last recorded second must be within one second of start+6, i.e. start+5 to start+7.
  EXPECT_GE(last + 1, static_cast<uint64_t>(start + 6));
  EXPECT_LE(last, static_cast<uint64_t>(start + 6 + 1)) << "recording stops after the end";
  const auto stops = uploads("notify_stop");
  // The stop notice dates the recording from the group start, which includes the pre-record.
  EXPECT_EQ(number(stops[0].get(), "startTime"), group);
  EXPECT_EQ(__no_event_exist(), 1);
  const size_t kept = slice_objects().size();
  // A 1.5 s pause shows that slices stop once the event is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(slice_objects().size(), kept) << "no more slices after the event";
}

TEST_F(CloudEvents, PicSendsTheEventMessageAndLongDurationsAreRefused) {
  register_device("alltime");
  const std::string picture = picture_bytes(5000, 3);
  put_snapshot(picture);
  ASSERT_EQ(init_recording(), 0);
  trigger("pic", 1801, R"({"id":"too-long"})");
  // 1801 s is refused before any snapshot is taken; 1800 below is accepted as the largest
  // duration.
  ASSERT_TRUE(wait_for([this] { return log_.count("duration too big 1801") == 1; }));
  EXPECT_EQ(log_.count("get one motion snapshot"), 0u);
  trigger("pic", 1800, R"({"id":"door-1"})");
  // The raw DP 185 report carries the accepted trigger's ext and none of the refused one's.
  const std::string message = next_event_message();
  EXPECT_NE(message.find("ipc_dev_link"), std::string::npos) << message;
  EXPECT_NE(message.find("door-1"), std::string::npos) << message;
  EXPECT_EQ(message.find("too-long"), std::string::npos);
  // A pic trigger sends the message and leaves the slot list empty.
  EXPECT_EQ(__no_event_exist(), 1) << "pic adds no event";
}

TEST_F(CloudEvents, RecordWithoutAnOrderAddsNothing) {
  // A store mode other than alltime or event reads back as type 2, and a record trigger then only
  // logs the type error.
  register_device("none");
  put_snapshot(picture_bytes(4000, 5));
  ASSERT_EQ(init_recording(), 0);
  EXPECT_EQ(zubo_ipc_cloud_storage_get_store_type(), 2);
  trigger("record", 5, R"({"id":"x"})");
  ASSERT_TRUE(wait_for([this] { return log_.count("cloud storage type error 2") >= 1; }));
  // The trigger runs as a task; waiting for zero tasks ensures it has finished before the list and
  // storage are checked.
  ASSERT_TRUE(wait_for([] { return cloud_storage_running_tasks() == 0; }));
  EXPECT_EQ(__no_event_exist(), 1);
  EXPECT_TRUE(object_keys(".jpg").empty());
}

TEST_F(CloudEvents, TenTriggersAtOnceRunAtMostSixTasks) {
  register_device("alltime");
  put_snapshot(picture_bytes(4000, 9));
  ASSERT_EQ(init_recording(), 0);
  // Picture uploads take a while, so that the tasks overlap.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","storage":")" + std::string(kMediaDir) +
                         R"(","kind":"delay","seconds":2,"count":10})"));
  std::atomic<int> most{0};
  std::atomic<bool> watching{true};
  // Polls every millisecond and keeps the highest running-task count seen; tasks last at least two
  // seconds, so the peak is caught.
  std::thread watcher([&] {
    while (watching) {
      most = std::max(most.load(), cloud_storage_running_tasks());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Ten direct triggers in a row; the four refusals checked below are what is left of ten after
  // the task limit.
  for (int i = 0; i < 10; ++i) __cloud_storage_iot_event_trigger_callback("record", 30, R"({"n":1})");
  EXPECT_TRUE(wait_for([] { return cloud_storage_running_tasks() == 0; }, 60000));
  watching = false;
  watcher.join();
  EXPECT_EQ(most.load(), CLOUD_STORAGE_MAX_TASKS);
  EXPECT_EQ(log_.count("event tasks running, trigger refused"), 4u);
  int events = 0;
  // Each accepted record trigger keeps one slot alive, its 30 s duration outlasting the wait, so
  // non-empty slots equal the task limit.
  for (const cloud_storage_event_t& e : g_cloud_storage.events.slots) events += e.state != 0 ? 1 : 0;
  EXPECT_EQ(events, CLOUD_STORAGE_MAX_TASKS);
}

TEST_F(CloudEvents, PublicEventApiChecks) {
  register_device("event");
  // A video ring channel is set up so the pre-record limit can be checked against it.
  ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_VIDEO, 1024, kFps, 10), 0);
  ASSERT_EQ(init_recording(), 0);
  const std::string pic = picture_bytes(3000, 11);
  const char* p = pic.c_str();
  const auto size = static_cast<uint32_t>(pic.size());
  // A type 9 event of 4000 s; the order configuration later cuts it to 300 s.
  const int added = zubo_ipc_cloud_storage_event_add(p, size, 9, 4000);
  ASSERT_GT(added, 0);
  const auto id = static_cast<uint32_t>(added);
  struct Case {
    const char* what;
    int got;
    int want;
  };
  // Elements of a braced list are evaluated in order, so the calls run as listed: the type is set
  // before the status reads and notify comes before delete.
  const Case cases[] = {
      {"pre-record negative", zubo_ipc_cloud_storage_set_pre_record_time(-1), -2},
      {"pre-record at the ring's limit", zubo_ipc_cloud_storage_set_pre_record_time(8), -2},
      {"pre-record within it", zubo_ipc_cloud_storage_set_pre_record_time(7), 0},
      {"add without snapshot", zubo_ipc_cloud_storage_event_add(nullptr, size, 0, 10), -1},
      {"add empty", zubo_ipc_cloud_storage_event_add(p, 0, 0, 10), -1},
      {"add too large", zubo_ipc_cloud_storage_event_add(p, 102401, 0, 10), -1},
      {"add type 23", zubo_ipc_cloud_storage_event_add(p, size, 23, 10), -1},
      {"start type 2", zubo_ipc_cloud_storage_event_start(p, size, 2), -2},
      {"start empty", zubo_ipc_cloud_storage_event_start(p, 0, 0), -2},
      {"notify type 23", zubo_ipc_cloud_storage_event_notify(id, 23), -2},
      {"set type 16", zubo_ipc_cloud_storage_set_event_type(id, 16), -2},
      {"set type of an unknown id", zubo_ipc_cloud_storage_set_event_type(id + 50, 3), -2},
      {"set type", zubo_ipc_cloud_storage_set_event_type(id, 3), 0},
      {"status by type", zubo_ipc_cloud_storage_get_event_status(3), 2},
      {"status by id", zubo_ipc_cloud_storage_get_event_status_by_id(id), 2},
      {"status by unknown id", zubo_ipc_cloud_storage_get_event_status_by_id(id + 50), 0},
      {"notify", zubo_ipc_cloud_storage_event_notify(id, 3), 0},
      {"delete", zubo_ipc_cloud_storage_event_delete(id), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The duration was cut to the order's longest event (300 s).
  const cloud_storage_event_t* e = nullptr;
  // The slot still holds the id after notify and delete, with its end moved to no later than now.
  for (const cloud_storage_event_t& s : g_cloud_storage.events.slots) {
    if (s.id == id) e = &s;
  }
  ASSERT_NE(e, nullptr);
  EXPECT_LE(e->end, uni_time_get_posix());
  EXPECT_EQ(log_.count("change duration from 4000 to 300 because of order config"), 1u);
  // Only the one successful add stored a picture; the refused calls uploaded nothing.
  EXPECT_EQ(object_keys(".jpg").size(), 1u);
  // The end report of the notify call.
  ASSERT_TRUE(wait_uploads("report_event", 1));
  // The end report carries the type 3 set on the event before notify.
  EXPECT_EQ(number(uploads("report_event")[0].get(), "eventType"), 3);
  // While paused, start and add are refused with different codes; resuming restores the enabled
  // state.
  zubo_ipc_cloud_storage_pause();
  EXPECT_EQ(zubo_ipc_cloud_storage_event_start(p, size, 0), -2000) << "disabled";
  EXPECT_EQ(zubo_ipc_cloud_storage_event_add(p, size, 0, 10), -1) << "disabled";
  zubo_ipc_cloud_storage_resume();
}

TEST_F(CloudEvents, AudioOffRecordsSilenceInEventMode) {
  register_device("event");
  make_source(14, 25);
  ASSERT_FALSE(HasFatalFailure());
  put_snapshot(picture_bytes(3000, 13));
  start_feeding();
  ASSERT_EQ(init_recording(), 0);
  // Audio is turned off after init but before the trigger, so every audio record of the event is
  // affected.
  zubo_ipc_cloud_storage_set_audio_stat(0);
  // 75 frames is three seconds in the ring before the trigger.
  ASSERT_TRUE(wait_for([this] { return fed_.load() >= 75; }, 20000));
  trigger("record", 4, R"({"id":"quiet"})");
  ASSERT_TRUE(wait_uploads("notify_stop", 1, 30000));
  size_t video = 0;
  size_t audio = 0;
  for (const Slice& s : slices()) {
    for (const Record& r : s.records) {
      EXPECT_TRUE(r.decrypted);
      // Records of type 3 are audio; every other type is counted as video.
      if (r.type != 3) {
        ++video;
        continue;
      }
      ++audio;
      // Each audio record is 640 zero bytes, i.e. 40 ms of silence.
      EXPECT_EQ(r.data, std::string(kAudioChunk, '\0')) << "silence in place of the audio";
    }
  }
  // At least 100 video frames, four seconds at 25 fps, for the four-second event plus its
  // pre-record.
  EXPECT_GE(video, 100u);
  // A 40 ms audio chunk matches one 40 ms frame at 25 fps, so audio and video counts stay within 5
  // of each other.
  EXPECT_NEAR(static_cast<double>(audio), static_cast<double>(video), 5.0);
}

}  // namespace
}  // namespace cloudrec_test
