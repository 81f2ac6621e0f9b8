// The recorder: controls of a storage that was never started, write mode 2 end to
// end (decoded by ffmpeg), and the event cuts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/mp4/mp4_test_support.h"
#include "tests/stream_storage/card_reader.h"
#include "tests/stream_storage/ss_harness.h"
#include "tests/stream_storage/test_writer.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace fs = std::filesystem;
using namespace ss_test;

namespace {

std::string ssdump() { return std::string(ZUBO_SOURCE_DIR) + "/tools/ssdump.py"; }

// Every fed frame, in order, between two indexes of TestWriter::fed().
std::vector<Fed> slice_of(const std::vector<Fed>& fed, size_t from, size_t to) {
  return std::vector<Fed>(fed.begin() + static_cast<long>(from), fed.begin() + static_cast<long>(to));
}

// The stored records hold the fed video and the fed audio, each in order (the
// writer interleaves them as it takes them).
void expect_records_equal(const std::vector<Record>& stored, const std::vector<Fed>& fed) {
  ASSERT_EQ(stored.size(), fed.size());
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
      ASSERT_EQ(got[i]->size, want[i]->data.size());
      ASSERT_TRUE(got[i]->data == want[i]->data);
    }
  }
}

}  // namespace

// ---- A storage that was never started ----

TEST(StreamStorageUninit, ControlsRefuseAndWriteNothing) {
  const std::string dir = (fs::temp_directory_path() / ("ss-none-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  struct Row {
    const char* call;
    int (*fn)();
    int expected;
  };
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
  EXPECT_EQ(zubo_ipc_ss_get_write_mode(), 0);
  EXPECT_EQ(g_ss_mgr.initState.load(), SS_INIT_NONE);
  EXPECT_EQ(g_ss_mgr.status.load(), SS_STATUS_IDLE);
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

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
  EXPECT_EQ(zubo_ipc_ss_init(card_dir.c_str(), &g_ss_mgr.media, 10), -1);  // once only
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(750);  // 30 s
  w.drain();
  ASSERT_EQ(zubo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE), 0);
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
  expect_records_equal(ev.records(), slice_of(w.fed(), 0, 1500));
  EXPECT_NE(ev.info.find("\"version\":\t1"), std::string::npos) << ev.info;
  EXPECT_NE(ev.info.find("\"eventType\":\t0"), std::string::npos) << ev.info;
  EXPECT_NE(ev.info.find("\"codec\":\t2"), std::string::npos) << ev.info;

  // ffmpeg decodes the event that the independent dumper writes out.
  const std::string out = card_dir + "/dump";
  const CommandResult dump =
      run_command("/usr/bin/python3 " + ssdump() + " " + card_dir + " --event " + std::to_string(ev.start) + " --out " + out);
  ASSERT_EQ(dump.status, 0) << dump.out;
  const std::string h264 = out + "/" + std::to_string(ev.start) + ".h264";
  const CommandResult frames = run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                           "stream=nb_read_frames -of csv=p=0 '" + h264 + "'");
  EXPECT_EQ(frames.out, "750\n");
  const CommandResult decode = run_command("ffmpeg -v error -i '" + h264 + "' -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.out, "");
  Bytes pcm;
  for (const Fed& f : w.fed())
    if (f.type == E_AUDIO_FRAME && pcm.size() < 750u * TestWriter::kAudioBytes) pcm.insert(pcm.end(), f.data.begin(), f.data.end());
  EXPECT_TRUE(read_file(out + "/" + std::to_string(ev.start) + ".pcm") == pcm);
}
