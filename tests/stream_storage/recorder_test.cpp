// The recorder: controls of a storage that was never started, write mode 2 end to
// end (decoded by ffmpeg), and the event cuts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/mp4/mp4_test_support.h"
#include "tests/stream_storage/card_reader.h"
#include "tests/stream_storage/ss_harness.h"
#include "tests/stream_storage/test_writer.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace fs = std::filesystem;
using namespace ss_test;

namespace {

// The dumper script is found under the source tree given by ZUBO_SOURCE_DIR, so the end-to-end
// check reads the card with a tool other than read_card.
std::string ssdump() { return std::string(ZUBO_SOURCE_DIR) + "/tools/ssdump.py"; }

// Every fed frame, in order, between two indexes of TestWriter::fed().
std::vector<Fed> slice_of(const std::vector<Fed>& fed, size_t from, size_t to) {
  // Requires from <= to <= fed.size(). Since each feed step adds a video and an audio entry,
  // slice_of(fed, 0, 1500) keeps the 750 pairs of the first 30 s and drops the two pairs fed after
  // write mode 0.
  return std::vector<Fed>(fed.begin() + static_cast<long>(from), fed.begin() + static_cast<long>(to));
}

// The stored records hold the fed video and the fed audio, each in order (the
// writer interleaves them as it takes them).
void expect_records_equal(const std::vector<Record>& stored, const std::vector<Fed>& fed) {
  // The totals must agree before the split by kind; otherwise a record of one kind could hide a
  // missing record of the other.
  ASSERT_EQ(stored.size(), fed.size());
  // Video is checked in the first pass and audio in the second, so the interleaving the writer
  // picks cannot fail the comparison; only the order within each kind counts.
  for (const bool audio : {false, true}) {
    std::vector<const Record*> got;
    std::vector<const Fed*> want;
    for (const Record& r : stored)
      if ((r.type == E_AUDIO_FRAME) == audio) got.push_back(&r);
    for (const Fed& f : fed)
      if ((f.type == E_AUDIO_FRAME) == audio) want.push_back(&f);
    ASSERT_EQ(got.size(), want.size()) << (audio ? "audio" : "video");
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(std::string(audio ? "audio " : "video ") + std::to_string(i));
      EXPECT_EQ(got[i]->type, want[i]->type);
      EXPECT_EQ(got[i]->timestamp, want[i]->timestamp);
      EXPECT_EQ(got[i]->pts, want[i]->pts);
      // The size is asserted before the bytes, so a length mismatch ends the check at this frame
      // instead of comparing ranges of different lengths.
      ASSERT_EQ(got[i]->size, want[i]->data.size());
      ASSERT_TRUE(got[i]->data == want[i]->data);
    }
  }
}

}  // namespace

// ---- A storage that was never started ----

TEST(StreamStorageUninit, ControlsRefuseAndWriteNothing) {
  // The process id keeps the folder apart from other runs; the test then checks that none of the
  // refused calls wrote anything into it.
  const std::string dir = (fs::temp_directory_path() / ("ss-none-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  struct Row {
    const char* call;
    int (*fn)();
    int expected;
  };
  // Each lambda is captureless, so it converts to the plain function pointer fn. Most calls expect
  // -1. trigger_event(10) gets -2 because its limit is 0 before init, and delete_oldest_event
  // answers with its own refusal code.
  const Row rows[] = {
      {"set_write_mode 0", [] { return zubo_ipc_ss_set_write_mode(0); }, -1},
      {"set_write_mode 2", [] { return zubo_ipc_ss_set_write_mode(2); }, -1},
      {"start_event", [] { return zubo_ipc_ss_start_event(); }, -1},
      {"stop_event", [] { return zubo_ipc_ss_stop_event(); }, -1},
      {"start_event_by_type", [] { return zubo_ipc_ss_start_event_by_type(3); }, -1},
      {"stop_event_by_type", [] { return zubo_ipc_ss_stop_event_by_type(3); }, -1},
      {"trigger_event 0", [] { return zubo_ipc_ss_trigger_event(0); }, -1},
      {"trigger_event 10 (limit 0 before init)", [] { return zubo_ipc_ss_trigger_event(10); }, -2},
      {"set_pre_record_time", [] { return zubo_ipc_ss_set_pre_record_time(3); }, -1},
      {"set_max_event_duration", [] { return zubo_ipc_ss_set_max_event_duration(300); }, -1},
      {"delete_oldest_event", [] { return zubo_ipc_ss_delete_oldest_event(); }, SS_DELETE_REFUSED},
      {"delete_all_files", [] { return zubo_ipc_ss_delete_all_files(); }, -1},
  };
  for (const Row& row : rows) EXPECT_EQ(row.fn(), row.expected) << row.call;
  // After every refused call the mode, init state and status must still be what an untouched
  // storage reports.
  EXPECT_EQ(zubo_ipc_ss_get_write_mode(), 0);
  EXPECT_EQ(g_ss_mgr.initState.load(), SS_INIT_NONE);
  EXPECT_EQ(g_ss_mgr.status.load(), SS_STATUS_IDLE);
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

// Init rejects a null path, an empty path and an unaccepted codec value with -2, and leaves the
// init state at none.
TEST(StreamStorageUninit, InitArgumentsChecked) {
  IpcMediaInfo media = media_info();
  EXPECT_EQ(zubo_ipc_ss_init(nullptr, &media, 10), -2);
  EXPECT_EQ(zubo_ipc_ss_init("", &media, 10), -2);
  media.video_codec[0] = 99;
  EXPECT_EQ(zubo_ipc_ss_init("/tmp", &media, 10), -2);
  EXPECT_EQ(g_ss_mgr.initState.load(), SS_INIT_NONE);
}

// ---- Recording ----

struct RecorderTest : StorageFixture {};

TEST_F(RecorderTest, WriteModeAllStoresEveryFedFrame) {
  card().storageMode = SS_WRITE_MODE_ALL;
  start_storage(media_info(25));
  ASSERT_TRUE(zubo_test::wait_for([] { return zubo_ipc_ss_get_write_mode() == SS_WRITE_MODE_ALL; }));
  // A second init is refused with -1, even with the media info the storage already holds.
  EXPECT_EQ(zubo_ipc_ss_init(card_dir.c_str(), &g_ss_mgr.media, 10), -1);  // once only
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  // 750 pairs at 25 fps make 30 s. That gives the name suffix "_0030" and, with 10 s slices,
  // slices numbered 0, 10 and 20.
  w.feed(750);  // 30 s
  w.drain();
  ASSERT_EQ(zubo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE), 0);
  // Two more pairs after write mode 0 let the writer see the mode change and close the event.
  w.feed(2);
  ASSERT_TRUE(wait_status(SS_STATUS_IDLE));

  const std::vector<Event> events = read_card(root);
  ASSERT_EQ(events.size(), 1u);
  const Event& ev = events[0];
  EXPECT_EQ(ev.day, "2023/11/14");
  EXPECT_EQ(ev.name, std::to_string(kBaseTime) + "_0030");
  ASSERT_EQ(ev.slices.size(), 3u);
  for (size_t i = 0; i < ev.slices.size(); ++i) {
    const Slice& s = ev.slices[i];
    EXPECT_EQ(s.number, 10 * i);
    EXPECT_FALSE(s.torn);
    ASSERT_FALSE(s.records.empty());
    EXPECT_EQ(s.records[0].type, E_VIDEO_I_FRAME);
    EXPECT_EQ(s.records[0].timestamp / 1000, ev.start + s.number);
  }
  // 1500 fed entries are 750 video and 750 audio frames.
  expect_records_equal(ev.records(), slice_of(w.fed(), 0, 1500));
  EXPECT_NE(ev.info.find("\"version\":\t1"), std::string::npos) << ev.info;
  EXPECT_NE(ev.info.find("\"eventType\":\t0"), std::string::npos) << ev.info;
  EXPECT_NE(ev.info.find("\"codec\":\t2"), std::string::npos) << ev.info;

  // ffmpeg decodes the event that the independent dumper writes out.
  const std::string out = card_dir + "/dump";
  // The dumper writes <start>.h264 and <start>.pcm for the chosen event into out, which the next
  // checks decode and compare.
  const CommandResult dump = run_command("/usr/bin/python3 " + ssdump() + " " + card_dir + " --event " +
                                         std::to_string(ev.start) + " --out " + out);
  ASSERT_EQ(dump.status, 0) << dump.out;
  const std::string h264 = out + "/" + std::to_string(ev.start) + ".h264";
  const CommandResult frames = run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                           "stream=nb_read_frames -of csv=p=0 '" + h264 + "'");
  // ffprobe must count exactly the 750 fed video frames, and ffmpeg must decode them without a
  // single error line.
  EXPECT_EQ(frames.out, "750\n");
  const CommandResult decode = run_command("ffmpeg -v error -i '" + h264 + "' -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.out, "");
  Bytes pcm;
  // Only audio up to 750 frames' worth is collected, matching the 30 s the event holds; the pairs
  // fed after the stop are left out.
  for (const Fed& f : w.fed())
    if (f.type == E_AUDIO_FRAME && pcm.size() < 750u * TestWriter::kAudioBytes)
      pcm.insert(pcm.end(), f.data.begin(), f.data.end());
  EXPECT_TRUE(read_file(out + "/" + std::to_string(ev.start) + ".pcm") == pcm);
}

namespace {

// Waits until the monitor has applied the card's storage mode, since the mode does not take effect
// at start_storage itself.
void start_in_mode(StorageFixture& f, int mode, int gop = 25) {
  card().storageMode = mode;
  f.start_storage(media_info(gop));
  ASSERT_TRUE(zubo_test::wait_for([mode] { return zubo_ipc_ss_get_write_mode() == mode; }));
}

// Feeds until the storage has taken everything, stops recording with write mode 0
// and feeds one more pair, at which the writer closes the event.
void stop_recording(TestWriter& w) {
  w.drain();
  ASSERT_EQ(zubo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE), 0);
  w.feed(1);
  ASSERT_TRUE(StorageFixture::wait_status(SS_STATUS_IDLE));
}

// Joins day and name as "YYYY/MM/DD/<name>" so a whole card can be compared in one expectation.
std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.day + "/" + e.name);
  return out;
}

// Same format as the recorder's folder names: a 10-digit start and a 4-digit duration, so
// (1700006390, 10) gives "1700006390_0010".
std::string event_name(uint32_t start, uint32_t duration) {
  char buf[32];
  snprintf(buf, sizeof buf, "%010u_%04u", start, duration);
  return buf;
}

// The video records of the events, in order.
std::vector<Record> video_of(const std::vector<Event>& events) {
  std::vector<Record> out;
  for (const Event& e : events)
    for (const Record& r : e.records())
      if (r.type != E_AUDIO_FRAME) out.push_back(r);
  return out;
}

// Consecutive pts 40 ms apart across every event and slice: nothing lost or doubled.
void expect_video_continuous(const std::vector<Event>& events, size_t expected) {
  const std::vector<Record> video = video_of(events);
  ASSERT_EQ(video.size(), expected);
  // At 25 fps, consecutive frames differ by 40000 in pts, which is 40 ms in microseconds; any gap
  // or repeat at an event or slice border fails here.
  for (size_t i = 1; i < video.size(); ++i) ASSERT_EQ(video[i].pts, video[i - 1].pts + 40000) << "frame " << i;
}

}  // namespace

// Slices follow the GOP: GOP / fps seconds, below 6 made 10, 6..9 doubled.
struct SliceRow {
  // GOP in frames; the clip runs at 25 fps, so gop 150 gives 6 s, which is doubled to the expected
  // 12.
  int gop;
  uint32_t slice;
};
void PrintTo(const SliceRow& row, std::ostream* os) { *os << "gop " << row.gop; }
struct SliceTest : StorageFixture, ::testing::WithParamInterface<SliceRow> {};

TEST_P(SliceTest, SlicesStartAtTheirSecondWithAnIFrame) {
  start_in_mode(*this, SS_WRITE_MODE_ALL, GetParam().gop);
  EXPECT_EQ(g_ss_mgr.sliceDuration, GetParam().slice);
  // The buffer capacity is the same for every GOP row.
  EXPECT_EQ(g_ss_mgr.bufCap, 786432u + 96000u);
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(25 * 45);
  stop_recording(w);
  const std::vector<Event> events = read_card(root);
  ASSERT_EQ(names(events), std::vector<std::string>{"2023/11/14/" + event_name(kBaseTime, 45)});
  std::vector<uint32_t> numbers, expected;
  // The expected slice numbers step by the slice length below 45 s. For a 12 s slice they are 0,
  // 12, 24 and 36.
  for (uint32_t n = 0; n < 45; n += GetParam().slice) expected.push_back(n);
  for (const Slice& s : events[0].slices) {
    numbers.push_back(s.number);
    ASSERT_FALSE(s.records.empty());
    EXPECT_EQ(s.records[0].type, E_VIDEO_I_FRAME) << s.number;
    // A slice starts exactly at the second its number names after the event start.
    EXPECT_EQ(s.records[0].timestamp, (uint64_t{kBaseTime} + s.number) * 1000) << s.number;
  }
  EXPECT_EQ(numbers, expected);
  expect_video_continuous(events, 25 * 45);
}

INSTANTIATE_TEST_SUITE_P(Gop, SliceTest,
                         ::testing::Values(SliceRow{25, 10}, SliceRow{150, 12}, SliceRow{250, 10}, SliceRow{500, 20}),
                         [](const auto& info) { return "gop" + std::to_string(info.param.gop); });

// Event boundaries.
TEST_F(RecorderTest, NewLocalDayCutsAtTheFirstIFrameAfterMidnight) {
  const uint32_t start = 1700006390;  // 2023-11-14 23:59:50 UTC
  set_clock(start);
  start_in_mode(*this, SS_WRITE_MODE_ALL);
  TestWriter w(h264_clip(50, 25), uint64_t{start} * 1000);
  w.feed(25 * 20);
  stop_recording(w);
  const std::vector<Event> events = read_card(root);
  EXPECT_EQ(names(events), (std::vector<std::string>{"2023/11/14/" + event_name(start, 10),
                                                     "2023/11/15/" + event_name(start + 10, 10)}));
  expect_video_continuous(events, 25 * 20);
}

TEST_F(RecorderTest, AllTimeEventsSplitAtTheMaximumDuration) {
  start_in_mode(*this, SS_WRITE_MODE_ALL);
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  // 610 s gives a 600 s event and a 10 s one. With 10 s slices, the last slice of the first event
  // is number 590.
  w.feed(25 * 610);
  stop_recording(w);
  const std::vector<Event> events = read_card(root);
  EXPECT_EQ(names(events), (std::vector<std::string>{"2023/11/14/" + event_name(kBaseTime, 600),
                                                     "2023/11/14/" + event_name(kBaseTime + 600, 10)}));
  expect_video_continuous(events, 25 * 610);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].slices.back().number, 590u);
}

TEST_F(RecorderTest, EventModeStartsWithPreRecordAndStopStoresTheNextVideoFrame) {
  start_in_mode(*this, SS_WRITE_MODE_EVENT);
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(25 * 5);  // nothing stored: no event yet
  EXPECT_TRUE(read_card(root).empty());
  ASSERT_EQ(zubo_ipc_ss_start_event(), 0);
  EXPECT_EQ(zubo_ipc_ss_start_event(), -1);  // one at a time
  // Started after 5 s and run for 4 s more. With 2 s of pre-record the event starts at base + 3 s
  // and lasts 6 s, which is 150 frames plus the one after the stop.
  w.feed(25 * 4);
  w.drain();
  ASSERT_EQ(zubo_ipc_ss_stop_event(), 0);
  w.feed(1);
  ASSERT_TRUE(wait_status(SS_STATUS_IDLE));
  EXPECT_EQ(zubo_ipc_ss_stop_event(), -1);  // none running

  const std::vector<Event> events = read_card(root);
  ASSERT_EQ(events.size(), 1u);
  // Two seconds of pre-record: from the I frame 50 frames before the start.
  const uint64_t first_ms = uint64_t{kBaseTime} * 1000 + 3000;
  const std::vector<Record> video = video_of(events);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video.front().timestamp, first_ms);
  EXPECT_EQ(video.back().timestamp, w.fed().back().timestamp);  // the frame after the stop
  expect_video_continuous(events, 25 * 6 + 1);
  EXPECT_EQ(events[0].name, event_name(kBaseTime + 3, 6));
}

TEST_F(RecorderTest, TriggersAddUpToTheEventLength) {
  start_in_mode(*this, SS_WRITE_MODE_EVENT);
  ASSERT_EQ(zubo_ipc_ss_set_pre_record_time(0), 0);
  // 0 s of pre-record is accepted and 10 s is refused with -1.
  EXPECT_EQ(zubo_ipc_ss_set_pre_record_time(10), -1);
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(25);
  ASSERT_EQ(zubo_ipc_ss_trigger_event(4), 0);
  // 4 s plus 3 s make a 7 s event. 601 exceeds the limit and returns -2. The 12 s fed afterwards
  // let the event end by itself, with no stop call.
  ASSERT_EQ(zubo_ipc_ss_trigger_event(3), 0);  // while it runs: 7 s
  EXPECT_EQ(zubo_ipc_ss_trigger_event(601), -2);
  w.feed(25 * 12);
  ASSERT_TRUE(wait_status(SS_STATUS_IDLE));
  const std::vector<Event> events = read_card(root);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].duration, 7u);
}

TEST_F(RecorderTest, ZeroDurationEventKeepsItsRecordingName) {
  start_in_mode(*this, SS_WRITE_MODE_EVENT);
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(25 * 3);
  w.drain();
  ASSERT_EQ(zubo_ipc_ss_start_event(), 0);
  // Start and stop come before any new frame, so the event keeps duration 0 in its name and its
  // start is posted in the sequence with ending 26.
  ASSERT_EQ(zubo_ipc_ss_stop_event(), 0);  // limit 0 before the first frame
  w.feed(2);
  ASSERT_TRUE(wait_status(SS_STATUS_IDLE));
  const std::vector<Event> events = read_card(root);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name.substr(10), "_0000");
  ASSERT_TRUE(zubo_test::wait_for([&] { return seq_ended_with(26, std::to_string(events[0].start)); }));
}

TEST_F(RecorderTest, ClockSetBackClosesTheEventAndOpensTheNext) {
  start_in_mode(*this, SS_WRITE_MODE_ALL);
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(25 * 20);
  // Time jumps back one hour after 20 s; back is the first second after the jump.
  w.jump(-3600 * 1000);
  const uint32_t back = static_cast<uint32_t>(w.next_timestamp() / 1000);
  w.feed(25 * 10);
  stop_recording(w);
  const std::vector<Event> events = read_card(root);
  // Never a negative duration: the event before the jump keeps "_0000".
  EXPECT_EQ(names(events), (std::vector<std::string>{"2023/11/14/" + event_name(back, 10),
                                                     "2023/11/14/" + event_name(kBaseTime, 0)}));
  ASSERT_TRUE(zubo_test::wait_for([&] { return seq_ended_with(40, std::to_string(back)); }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(video_of({events[1]}).size(), 25u * 20);
  EXPECT_EQ(video_of({events[0]}).size(), 25u * 10);
  // Slice numbers stay within four digits, even across the backward jump.
  for (const Event& e : events)
    for (const Slice& s : e.slices) EXPECT_LE(s.number, 9999u);
}

TEST_F(RecorderTest, EventTypeGoesIntoTheNextInfo) {
  start_in_mode(*this, SS_WRITE_MODE_ALL);
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(25 * 3);
  w.drain();
  // Returns -1 in all-time mode, yet it still cuts a new event of type 7. Stopping by type cuts
  // again, so three events carry the types 0, 7 and 0.
  EXPECT_EQ(zubo_ipc_ss_start_event_by_type(7), -1);  // all-time mode: a forced split
  w.feed(25 * 3);
  w.drain();
  EXPECT_EQ(zubo_ipc_ss_stop_event_by_type(7), 0);  // restart, type back to 0
  w.feed(25 * 3);
  stop_recording(w);
  const std::vector<Event> events = read_card(root);
  ASSERT_EQ(events.size(), 3u);
  const char* types[] = {"\"eventType\":\t0", "\"eventType\":\t7", "\"eventType\":\t0"};
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(events[i].info.find(types[i]), std::string::npos) << events[i].info;
  expect_video_continuous(events, 25 * 9);
}

// Data mode 0 keeps audio records but stores them as zeros of the fed size. 5 s gives 125 audio
// frames beside 125 video frames.
TEST_F(RecorderTest, DataModeZeroStoresSilentAudioOfTheSameSize) {
  start_in_mode(*this, SS_WRITE_MODE_ALL);
  ASSERT_EQ(zubo_ipc_ss_set_data_mode(0), 0);
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(25 * 5);
  stop_recording(w);
  const std::vector<Event> events = read_card(root);
  ASSERT_EQ(events.size(), 1u);
  size_t audio = 0;
  for (const Record& r : events[0].records()) {
    if (r.type != E_AUDIO_FRAME) continue;
    ++audio;
    ASSERT_EQ(r.size, TestWriter::kAudioBytes);
    ASSERT_EQ(r.data, std::vector<uint8_t>(TestWriter::kAudioBytes, 0));
  }
  EXPECT_EQ(audio, 125u);
  expect_video_continuous(events, 125);
}
