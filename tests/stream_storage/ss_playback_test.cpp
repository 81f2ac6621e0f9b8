// Playback slots over crafted cards: seek, frames, pacing, mute, pause and
// resume, contiguous events, fragment and play ends, oversized records.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/stream_storage/ss_p2p_sends.h"
#include "tests/stream_storage/ss_pb_card.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace ss_pb_test {
namespace {

using zubo_test::wait_for;
constexpr uint32_t kPlaybackI = 0x100;  // H.265 mark on a video type

struct SsPlayback : PbCard {
  void SetUp() override {
    PbCard::SetUp();
    ASSERT_EQ(zubo_ipc_ss_pb_accelerate_send_frame(50), 0);  // no pauses unless a case asks
  }
  static void start(int index) { ASSERT_EQ(zubo_ipc_ss_pb_start(index, on_event, on_video, on_audio), 0); }
  // Index of the first record with the timestamp.
  static size_t at(const Slice& s, uint64_t timestampMs) {
    for (size_t i = 0; i < s.recs.size(); ++i)
      if (s.recs[i].timestamp == timestampMs) return i;
    ADD_FAILURE() << "no record at " << timestampMs;
    return 0;
  }
  // Waits for the fragment end of the slot.
  static bool fragment_ended(size_t n = 1) {
    return wait_for([&] { return sent_fragments().size() >= n; });
  }
};

// Slices 0, 16, 17 and 30 of a 40 s event; I frames every 2 s from each slice start.
TEST_F(SsPlayback, SeekStartsAtTheLastIFrameBeforeTheSecond) {
  const Event e = make_event(kStart, 40, {0, 16, 17, 30}, 40);
  write(e);
  ASSERT_EQ(query_day(0, kStart).size(), 1u);
  struct Case {
    uint32_t offset;  // seconds into the event
    size_t slice;     // where playback starts
    uint32_t second;  // and the second of its first frame
  };
  const Case cases[] = {
      {0, 0, 0},    {4, 0, 2},    {5, 0, 4},    {9, 0, 8},  // at an I frame: the one before it
      {10, 1, 16},  // slices 1..15 missing: the next one found in the folder
      {14, 1, 16},  // slice 5 onwards: 16 is among the 15 tried
      {25, 1, 16},  // searching from slice 16
      {26, 2, 25},  {30, 3, 30},  {33, 3, 32}, {39, 3, 38},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seek +" << c.offset);
    // Each case on a fresh slot, playing to the end of the event.
    zubo_ipc_ss_pb_stop_all();
    const size_t before = played().size();
    const size_t fragments = sent_fragments().size();
    query_day(index, kStart);
    start(index);
    const ss_event_t ev{0, kStart, kStart + 40};
    ASSERT_EQ(zubo_ipc_ss_pb_seek(index, &ev, kStart + c.offset), 0);
    ASSERT_TRUE(fragment_ended(fragments + 1));
    const std::vector<Rec> all = played_recs();
    const std::vector<Rec> got(all.begin() + long(before), all.end());
    const Slice& s = e.slices[c.slice];
    EXPECT_EQ(got, e.recs_from(c.slice, at(s, (uint64_t(kStart) + c.second) * 1000)));
    index = (index + 1) % SS_PB_SLOTS;
  }
}

TEST_F(SsPlayback, SeekRefusals) {
  const Event e = make_event(kStart, 20, {0, 10}, 20);
  write(e);
  const ss_event_t ev{0, kStart, kStart + 20};
  EXPECT_EQ(zubo_ipc_ss_pb_seek(0, &ev, kStart), -2);  // not started
  start(0);
  struct Case {
    int index;
    ss_event_t event;
    uint32_t time;
    int rc;
  };
  const Case cases[] = {
      {0, ev, kStart - 1, -1},
      {0, ev, kStart + 21, -1},
      {0, {0, kStart + 1, kStart + 21}, kStart + 5, -1},   // no such event
      {0, {0, kStart + 86400, kStart + 86420}, kStart + 86400, -1},
      {-1, ev, kStart, -2},
      {10, ev, kStart, -2},
      {0, ev, kStart + 3, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zubo_ipc_ss_pb_seek(c.index, &c.event, c.time), c.rc) << c.index << " " << c.time;
  EXPECT_EQ(zubo_ipc_ss_pb_seek(0, nullptr, kStart), -2);
}

// A record larger than a seek scans is never jumped over: the seek fails.
TEST_F(SsPlayback, SeekIntoASliceWithAHugeRecordFails) {
  Event e = make_event(kStart, 20, {0, 10}, 20);
  e.slices[1].recs.insert(e.slices[1].recs.begin() + 4, frame(E_VIDEO_PB_FRAME, (kStart + 11) * 1000ull, 512001));
  write(e);
  start(0);
  const ss_event_t ev{0, kStart, kStart + 20};
  EXPECT_EQ(zubo_ipc_ss_pb_seek(0, &ev, kStart + 12), -1);  // slice 10
  EXPECT_EQ(zubo_ipc_ss_pb_seek(0, &ev, kStart + 5), 0);    // slice 0
}

// Playing on from one event into the next that starts where it ends; then the
// client hears of the fragment's end.
TEST_F(SsPlayback, ContiguousEventsPlayOnThenTheFragmentEnds) {
  Event first = make_event(kStart, 20, {0, 10}, 20);
  Event second = make_event(kStart + 20, 10, {0}, 10);
  second.codec = 4;
  Event apart = make_event(kStart + 31, 10, {0}, 10);
  for (const Event* e : {&first, &second, &apart}) write(*e);
  ASSERT_EQ(query_day(3, kStart).size(), 3u);
  start(3);
  const ss_event_t ev{0, kStart, kStart + 20};
  ASSERT_EQ(zubo_ipc_ss_pb_seek(3, &ev, kStart + 13), 0);
  ASSERT_TRUE(fragment_ended());
  std::vector<Rec> want = first.recs_from(1, at(first.slices[1], (kStart + 12) * 1000ull));
  for (Rec r : second.recs_from(0, 0)) {
    if (r.type != E_AUDIO_FRAME) r.type |= kPlaybackI;
    want.push_back(r);
  }
  EXPECT_EQ(played_recs(), want);
  const auto f = sent_fragments();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].session, 3);
  EXPECT_EQ(f[0].start, kStart + 20);
  EXPECT_EQ(f[0].end, kStart + 30);
  EXPECT_EQ(finished(3), 0);
}

// The day's latest end is where playback stops: that frame is still sent, the
// event callback follows, and the slot waits for the next seek.
TEST_F(SsPlayback, PlayEndStopsAtTheDaysLatestEnd) {
  Event e = make_event(kStart, 10, {0}, 12);  // frames run 2 s past the named end
  write(e);
  ASSERT_EQ(query_day(4, kStart).size(), 1u);
  start(4);
  const ss_event_t ev{0, kStart, kStart + 10};
  ASSERT_EQ(zubo_ipc_ss_pb_seek(4, &ev, kStart), 0);
  const std::vector<Rec> all = e.recs_from(0, 0);
  const size_t last = at(e.slices[0], (kStart + 10) * 1000ull);
  ASSERT_TRUE(wait_for([&] { return finished(4) == 1 && played().size() == last + 1; }));
  EXPECT_EQ(played_recs(), std::vector<Rec>(all.begin(), all.begin() + long(last) + 1));
  EXPECT_TRUE(sent_fragments().empty());
  // A new seek plays again.
  ASSERT_EQ(zubo_ipc_ss_pb_seek(4, &ev, kStart + 8), 0);
  ASSERT_TRUE(wait_for([] { return finished(4) == 2; }));
}

// A record too large for the frame buffer is skipped with everything up to the
// next I frame.
TEST_F(SsPlayback, OversizedRecordSkipsToTheNextIFrame) {
  Event e = make_event(kStart, 20, {0, 10}, 20, 500, false);
  std::vector<Rec>& r = e.slices[1].recs;  // I P P P I P P P ...
  r[2] = frame(E_VIDEO_PB_FRAME, r[2].timestamp, 600000);
  write(e);
  query_day(0, kStart);
  start(0);
  const ss_event_t ev{0, kStart, kStart + 20};
  ASSERT_EQ(zubo_ipc_ss_pb_seek(0, &ev, kStart), 0);
  ASSERT_TRUE(fragment_ended());
  std::vector<Rec> want = e.slices[0].recs;
  want.insert(want.end(), r.begin(), r.begin() + 2);
  want.insert(want.end(), r.begin() + 4, r.end());
  EXPECT_EQ(played_recs(), want);
}

TEST_F(SsPlayback, MuteKeepsAudioBackUntilUnmuted) {
  const Event e = make_event(kStart, 6, {0}, 6);
  write(e);
  query_day(0, kStart);
  start(0);
  const ss_event_t ev{0, kStart, kStart + 6};
  struct Case {
    std::vector<int> statuses;
    bool audio;
  };
  for (const Case& c : {Case{{0}, false}, Case{{0, 1}, true}, Case{{1}, true}, Case{{1, 0}, false}}) {
    const size_t before = played().size();
    const size_t fragments = sent_fragments().size();
    for (int status : c.statuses) EXPECT_EQ(zubo_ipc_ss_pb_set_status(0, status), 0);
    ASSERT_EQ(zubo_ipc_ss_pb_seek(0, &ev, kStart), 0);
    ASSERT_TRUE(fragment_ended(fragments + 1));
    const std::vector<Rec> all = played_recs();
    std::vector<Rec> want;
    for (const Rec& r : e.recs_from(0, 0))
      if (c.audio || r.type != E_AUDIO_FRAME) want.push_back(r);
    EXPECT_EQ(std::vector<Rec>(all.begin() + long(before), all.end()), want) << c.statuses.back();
  }
}

// Pausing keeps the byte position of the slice; resuming goes on from it.
std::mutex g_gateMutex;
std::condition_variable g_gate;
bool g_reached = false, g_go = false;

TEST_F(SsPlayback, PauseAndResumeGoOnAtTheSameByte) {
  const Event e = make_event(kStart, 20, {0, 10}, 20);
  write(e);
  query_day(0, kStart);
  set_video_hook([](int, const MediaFrame* f) {
    if (f->timestamp != (kStart + 3) * 1000ull) return;
    std::unique_lock lock(g_gateMutex);
    g_reached = true;
    g_gate.notify_all();
    g_gate.wait(lock, [] { return g_go; });
  });
  start(0);
  const ss_event_t ev{0, kStart, kStart + 20};
  ASSERT_EQ(zubo_ipc_ss_pb_seek(0, &ev, kStart), 0);
  {
    std::unique_lock lock(g_gateMutex);
    ASSERT_TRUE(g_gate.wait_for(lock, std::chrono::seconds(15), [] { return g_reached; }));
  }
  EXPECT_EQ(zubo_ipc_ss_pb_set_status(0, 2), 0);  // the slot sits in the frame at 3 s
  {
    std::lock_guard lock(g_gateMutex);
    g_go = true;
    g_gate.notify_all();
  }
  const auto upTo3s = [] {
    const auto p = played_recs();
    return !p.empty() && p.back().timestamp == (kStart + 3) * 1000ull && p.back().type != E_AUDIO_FRAME;
  };
  ASSERT_TRUE(wait_for(upTo3s));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(upTo3s()) << "frames while paused";
  EXPECT_EQ(zubo_ipc_ss_pb_set_status(0, 3), 0);
  ASSERT_TRUE(fragment_ended());
  EXPECT_EQ(played_recs(), e.recs_from(0, 0));
  const auto f = sent_fragments();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].start, kStart);  // the fragment is still the paused event
  EXPECT_EQ(f[0].end, kStart + 20);
}

// The card monitor keeps away from an event whose slice a started slot holds open.
std::atomic<bool> g_hold{false};

TEST_F(SsPlayback, EventInUseWhileItsSliceIsOpen) {
  const Event e = make_event(kStart, 20, {0, 10}, 20);
  const Event other = make_event(kStart + 20, 10, {0}, 10);
  write(e);
  write(other);
  query_day(7, kStart);
  g_hold = true;
  set_video_hook([](int, const MediaFrame*) {
    while (g_hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  const std::string day = day_path(kStart);
  const auto in_use = [&](const std::string& dayPath, const Event& ev) {
    return __ss_pb_event_in_use(dayPath.c_str(), ev.name().c_str());
  };
  EXPECT_FALSE(in_use(day, e));
  start(7);
  EXPECT_FALSE(in_use(day, e));  // started, nothing open
  const ss_event_t ev{0, kStart, kStart + 20};
  ASSERT_EQ(zubo_ipc_ss_pb_seek(7, &ev, kStart), 0);
  struct Step {
    int status;  // -1: none
    bool played, otherEvent, otherDay;
  };
  for (const Step& st : {Step{-1, true, false, false}, Step{2, false, false, false}, Step{3, true, false, false}}) {
    if (st.status >= 0) {
      ASSERT_EQ(zubo_ipc_ss_pb_set_status(7, st.status), 0);
    }
    EXPECT_EQ(in_use(day, e), st.played) << st.status;
    EXPECT_EQ(in_use(day, other), st.otherEvent) << st.status;
    EXPECT_EQ(in_use(root + "/2023/11/15", e), st.otherDay) << st.status;
  }
  g_hold = false;
  ASSERT_EQ(zubo_ipc_ss_pb_stop(7), 0);
  EXPECT_FALSE(in_use(day, e));
}

TEST_F(SsPlayback, PacePauseTable) {
  struct Case {
    uint64_t ts, prev, sendStart, sendEnd;
    int32_t accel;
    uint32_t pause;
  };
  const Case cases[] = {
      {1040, 1000, 500, 505, 8, 27},   // 40 ms frames, 5 ms send
      {1040, 1000, 500, 500, 8, 32},   {1040, 1000, 500, 505, -10, 45}, {1040, 1000, 500, 505, 50, 0},
      {3000, 1000, 500, 505, 8, 0},    // a 2 s gap: no pause at all
      {1088, 1000, 500, 500, 8, 80},   {1089, 1000, 500, 500, 8, 0},    {1000, 1000, 500, 500, 8, 0},
      {990, 1000, 500, 500, -10, 0},   // audio just before the previous video frame
      {1040, 1000, 500, 600, 8, 0},    // a send slower than the gap
  };
  for (const Case& c : cases)
    EXPECT_EQ(ss_pb_pace_ms(c.ts, c.prev, c.sendStart, c.sendEnd, c.accel), c.pause)
        << c.ts - c.prev << " ms gap, send " << c.sendEnd - c.sendStart << ", accel " << c.accel;
}

TEST_F(SsPlayback, AccelerationRange) {
  for (auto [ms, rc] : {std::pair{-11, -1}, {-10, 0}, {0, 0}, {50, 0}, {51, -1}})
    EXPECT_EQ(zubo_ipc_ss_pb_accelerate_send_frame(ms), rc) << ms;
}

// 40 ms frames and a 5 ms send: 27 ms of pause, so a frame every 32 ms; a 2 s
// gap in the recording is not waited for.
TEST_F(SsPlayback, FramesArePacedByTheirTimestamps) {
  ASSERT_EQ(zubo_ipc_ss_pb_accelerate_send_frame(8), 0);
  Event e{kStart, 5, 0, 2, {{0, {}}}};
  for (int i = 0; i < 40; ++i) e.slices[0].recs.push_back(frame(i % 25 ? 0 : 1, kStart * 1000ull + uint64_t(i) * 40));
  e.slices[0].recs.push_back(frame(0, kStart * 1000ull + 39 * 40 + 2000));
  write(e);
  query_day(0, kStart);
  set_video_hook([](int, const MediaFrame*) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  static std::vector<std::chrono::steady_clock::time_point> times;
  static std::mutex timesMutex;
  ASSERT_EQ(zubo_ipc_ss_pb_start(0, on_event, [](int index, MediaFrame* f, uint64_t ts) {
    {
      std::lock_guard lock(timesMutex);
      times.push_back(std::chrono::steady_clock::now());
    }
    on_video(index, f, ts);
  }, on_audio), 0);
  const ss_event_t ev{0, kStart, kStart + 5};
  ASSERT_EQ(zubo_ipc_ss_pb_seek(0, &ev, kStart), 0);
  ASSERT_TRUE(fragment_ended());
  std::lock_guard lock(timesMutex);
  ASSERT_EQ(times.size(), 41u);
  const double paced = std::chrono::duration<double, std::milli>(times[39] - times[0]).count() / 39;
  EXPECT_GE(paced, 31.0);  // 5 ms send + 27 ms pause, less timer slack
  const double gap = std::chrono::duration<double, std::milli>(times[40] - times[39]).count();
  EXPECT_LT(gap, 1000.0);
}

TEST_F(SsPlayback, SlotLifecycle) {
  const Event e = make_event(kStart, 6, {0}, 6);
  write(e);
  // Never started: the controls the application calls.
  EXPECT_EQ(zubo_ipc_ss_pb_set_status(5, 0), -2);
  EXPECT_EQ(zubo_ipc_ss_pb_stop(5), 0);
  EXPECT_EQ(zubo_ipc_ss_pb_set_status(10, 0), -2);
  EXPECT_EQ(zubo_ipc_ss_pb_set_status(-1, 0), -2);
  EXPECT_EQ(zubo_ipc_ss_pb_stop(10), -2);
  EXPECT_EQ(zubo_ipc_ss_pb_start(-1, on_event, on_video, on_audio), -2);
  start(5);
  EXPECT_EQ(zubo_ipc_ss_pb_set_status(5, 7), 0);  // unknown status: nothing happens
  start(5);                                       // again: already started
  EXPECT_EQ(zubo_ipc_ss_pb_stop(5), 0);
  EXPECT_EQ(zubo_ipc_ss_pb_set_status(5, 0), -2);
  const ss_event_t ev{0, kStart, kStart + 6};
  EXPECT_EQ(zubo_ipc_ss_pb_seek(5, &ev, kStart), -2);
  // Started again after a stop, it plays.
  query_day(5, kStart);
  start(5);
  ASSERT_EQ(zubo_ipc_ss_pb_seek(5, &ev, kStart), 0);
  ASSERT_TRUE(fragment_ended());
  EXPECT_EQ(played_recs(), e.recs_from(0, 0));
  EXPECT_EQ(zubo_ipc_ss_pb_stop_all(), 0);
}

}  // namespace
}  // namespace ss_pb_test
