// Downloads over crafted cards: what reaches the P2P service, refusals, pause,
// cancel and a playback stopped under a running download.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/stream_storage/ss_p2p_sends.h"
#include "tests/stream_storage/ss_pb_card.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace ss_pb_test {
namespace {

using zubo_test::wait_for;
// Playback slot that every download test uses; SetUp starts playback on it, and kSlot + 1 is left
// unstarted so the refusal test can check the slot-not-started code.
constexpr int kSlot = 6;

// Starts the slot's playback with the recording callbacks on top of PbCard's temporary card,
// because a download runs on a started slot: after zubo_ipc_ss_pb_stop the slot answers -2.
struct SsDownload : PbCard {
  void SetUp() override {
    PbCard::SetUp();
    ASSERT_EQ(zubo_ipc_ss_pb_start(kSlot, on_event, on_video, on_audio), 0);
  }
  // Turns every recorded download send into a Rec so it can be compared with a crafted event's
  // records, checking that each send went to kSlot and that its header size equals the payload
  // length.
  static std::vector<Rec> sent() {
    std::vector<Rec> out;
    for (const SentRecord& r : sent_records()) {
      EXPECT_EQ(r.session, kSlot);
      EXPECT_EQ(r.header.size, r.data.size());
      out.push_back({r.header.type, r.header.timestamp, r.header.pts, r.data});
    }
    return out;
  }
  // Counts the download statuses equal to 100, which these tests take as the final status of a
  // complete download; other statuses are checked for the slot but not counted.
  static int finishes() {
    int n = 0;
    for (const SentStatus& s : sent_statuses()) {
      EXPECT_EQ(s.session, kSlot);
      n += s.status == 100;
    }
    return n;
  }
  // The slot's download part is free: a new download can be prepared.
  static bool free_for(const Event& e) {
    // A successful preparation sets no status, so begin can prepare the same event again right
    // after this returns true.
    const ss_event_t ev{0, e.start, e.start + e.duration};
    return zubo_ipc_ss_donwload_pre(kSlot, &ev) == 0;
  }
  // Returns the preparation's refusal code unchanged; otherwise status 1 starts the task and its
  // result is returned.
  static int begin(const Event& e) {
    const ss_event_t ev{0, e.start, e.start + e.duration};
    const int rc = zubo_ipc_ss_donwload_pre(kSlot, &ev);
    return rc != 0 ? rc : zubo_ipc_ss_download_set_status(kSlot, 1);
  }
};

// Every slice the event's name covers, in order, then the final status.
TEST_F(SsDownload, SendsEverySliceOfTheEvent) {
  struct Case {
    const char* what;
    uint32_t duration;  // name
    std::vector<uint32_t> slices;
    // For example, "closed 30 s" with slices 0, 10, 20 and 31 covers 3, because slice 31 starts
    // after the named end.
    size_t covered;  // slices the download sends
  };
  const Case cases[] = {
      {"closed 30 s", 30, {0, 10, 20, 31}, 3},  // 0031 lies past the name
      {"never closed", 0, {0, 10, 20}, 3},      // up to its largest slice, that one included
      {"one slice", 0, {0}, 1},
  };
  // Each case starts 100 s after the previous one, so its directory name is new; its last frame is
  // at most 39 s in, so the events never overlap.
  uint32_t start = kStart;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last slice gets 8 s of frames, so no slice is empty.
    const Event e = make_event(start, c.duration, c.slices, c.slices.back() + 8);
    write(e);
    const size_t before = sent_records().size();
    const int done = finishes();
    ASSERT_EQ(begin(e), 0);
    ASSERT_TRUE(wait_for([&] { return finishes() == done + 1; }));
    std::vector<Rec> want;
    // The expected stream is the first `covered` slices' records, in order.
    for (size_t i = 0; i < c.covered; ++i) want.insert(want.end(), e.slices[i].recs.begin(), e.slices[i].recs.end());
    const std::vector<Rec> all = sent();
    EXPECT_EQ(std::vector<Rec>(all.begin() + long(before), all.end()), want);
    // The download part is cleared: the slot takes the next one.
    ASSERT_TRUE(wait_for([&] { return free_for(e); }));
    start += 100;
  }
}

// The answer refuses the sixth send (5 records taken); the task ends and frees the slot without a
// 100 status, and only the first 5 records are recorded because a refused send records nothing.
// After the answer is cleared, the same event downloads completely.
TEST_F(SsDownload, RefusedSendEndsWithoutTheFinalStatus) {
  const Event e = make_event(kStart, 10, {0}, 10);
  write(e);
  set_download_answer([](size_t taken) { return taken == 5 ? -1 : 0; });
  ASSERT_EQ(begin(e), 0);
  ASSERT_TRUE(wait_for([&] { return free_for(e); }));
  const std::vector<Rec> all = e.recs_from(0, 0);
  EXPECT_EQ(sent(), std::vector<Rec>(all.begin(), all.begin() + 5));
  EXPECT_EQ(finishes(), 0);
  set_download_answer(nullptr);
  ASSERT_EQ(begin(e), 0);  // the slot is free again
  ASSERT_TRUE(wait_for([] { return finishes() == 1; }));
}

// A client that takes data slowly.
int slow(size_t) {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

TEST_F(SsDownload, PauseHoldsAndResumeGoesOn) {
  const Event e = make_event(kStart, 10, {0}, 10);
  write(e);
  set_download_answer(slow);
  ASSERT_EQ(begin(e), 0);
  ASSERT_TRUE(wait_for([] { return sent_records().size() >= 3; }));
  // Status 3 pauses; a send already under way may still complete, hence the one-record slack
  // below.
  ASSERT_EQ(zubo_ipc_ss_download_set_status(kSlot, 3), 0);
  const size_t held = sent_records().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(sent_records().size(), held + 1) << "frames sent while paused";
  EXPECT_EQ(zubo_ipc_ss_download_set_status(kSlot, 3), -1);  // already set
  // Status 4 resumes; the whole event then arrives once and in order, so the pause lost or
  // repeated nothing.
  ASSERT_EQ(zubo_ipc_ss_download_set_status(kSlot, 4), 0);
  ASSERT_TRUE(wait_for([] { return finishes() == 1; }));
  EXPECT_EQ(sent(), e.recs_from(0, 0));
}

TEST_F(SsDownload, CancelStopsTheTask) {
  const Event e = make_event(kStart, 20, {0, 10}, 20);
  write(e);
  set_download_answer(slow);
  ASSERT_EQ(begin(e), 0);
  ASSERT_TRUE(wait_for([] { return sent_records().size() >= 3; }));
  // Status 5 cancels: fewer records than the event holds, the slot prepares again, nothing more
  // arrives, and what did arrive is an exact prefix.
  ASSERT_EQ(zubo_ipc_ss_download_set_status(kSlot, 5), 0);  // returns once the task ended
  const size_t after = sent_records().size();
  EXPECT_LT(after, e.recs_from(0, 0).size());
  EXPECT_TRUE(free_for(e));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent_records().size(), after);
  const std::vector<Rec> all = e.recs_from(0, 0);
  EXPECT_EQ(sent(), std::vector<Rec>(all.begin(), all.begin() + long(after)));
}

// Stopping the playback slot ends its download too: the sends stop short of the event, and
// afterwards the slot refuses download statuses.
TEST_F(SsDownload, StoppingThePlaybackEndsTheDownload) {
  const Event e = make_event(kStart, 20, {0, 10}, 20);
  write(e);
  set_download_answer(slow);
  ASSERT_EQ(begin(e), 0);
  ASSERT_TRUE(wait_for([] { return sent_records().size() >= 3; }));
  ASSERT_EQ(zubo_ipc_ss_pb_stop(kSlot), 0);
  const size_t after = sent_records().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent_records().size(), after);
  EXPECT_LT(after, e.recs_from(0, 0).size());
  EXPECT_EQ(zubo_ipc_ss_download_set_status(kSlot, 1), -2);  // the slot is gone
}

TEST_F(SsDownload, StatusAndPreparationRefusals) {
  const Event e = make_event(kStart, 10, {0}, 10);
  write(e);
  const ss_event_t ev{0, kStart, kStart + 10};
  // Starts one second later than the written event, so no event matches it.
  const ss_event_t missing{0, kStart + 1, kStart + 11};
  EXPECT_EQ(zubo_ipc_ss_donwload_pre(kSlot, nullptr), -1);
  EXPECT_EQ(zubo_ipc_ss_donwload_pre(kSlot, &missing), -1);
  EXPECT_EQ(zubo_ipc_ss_donwload_pre(10, &ev), -2);
  EXPECT_EQ(zubo_ipc_ss_donwload_pre(-1, &ev), -2);
  EXPECT_EQ(zubo_ipc_ss_download_set_status(10, 1), -2);
  EXPECT_EQ(zubo_ipc_ss_download_set_status(kSlot + 1, 1), -2);  // slot not started
  struct Step {
    int status;
    int rc;
  };
  // Without a running task: recorded values only.
  for (const Step& s : {Step{2, 0}, Step{2, -1}, Step{4, -1}, Step{4, -1}, Step{3, 0}, Step{4, 0}, Step{0, -1},
                        Step{6, -1}, Step{-1, -1}})
    EXPECT_EQ(zubo_ipc_ss_download_set_status(kSlot, s.status), s.rc) << s.status;
  EXPECT_EQ(zubo_ipc_ss_donwload_pre(kSlot, &ev), -2);  // a download status is set
  // Status 5 is accepted without a task and clears the recorded status, so the next preparation
  // succeeds.
  EXPECT_EQ(zubo_ipc_ss_download_set_status(kSlot, 5), 0);
  // Slow sends keep the task running while statuses 1 and 2 are set again.
  set_download_answer(slow);
  EXPECT_EQ(zubo_ipc_ss_donwload_pre(kSlot, &ev), 0);
  EXPECT_EQ(zubo_ipc_ss_download_set_status(kSlot, 1), 0);
  EXPECT_EQ(zubo_ipc_ss_download_set_status(kSlot, 1), -1);
  EXPECT_EQ(zubo_ipc_ss_download_set_status(kSlot, 2), 0);   // recorded, the task goes on
  EXPECT_EQ(zubo_ipc_ss_download_set_status(kSlot, 1), -1);  // one task per slot
  // Status 2 did not stop the task: it still finishes once with the whole event.
  ASSERT_TRUE(wait_for([] { return finishes() == 1; }));
  EXPECT_EQ(sent(), e.recs_from(0, 0));
}

// The storage never started: the application's controls answer and the card
// stays as it was.
TEST_F(SsDownload, ControlsWithoutAStorage) {
  write(make_event(kStart, 10, {0}, 10));
  // No slot is left, and an empty rootPath leaves the storage with no recording root.
  zubo_ipc_ss_pb_stop_all();
  g_ss_mgr.rootPath[0] = '\0';
  // Sorted recursive listing of the card, so any file created or removed by the controls shows up
  // as a difference.
  const auto tree = [&] {
    std::vector<std::string> names;
    for (const auto& p : std::filesystem::recursive_directory_iterator(card)) names.push_back(p.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = tree();
  const ss_event_t ev{0, kStart, kStart + 10};
  EXPECT_EQ(zubo_ipc_ss_pb_stop_all(), 0);
  for (int slot : {0, 9}) {
    EXPECT_EQ(zubo_ipc_ss_pb_set_status(slot, 0), -2);
    EXPECT_EQ(zubo_ipc_ss_pb_set_status(slot, 1), -2);
    EXPECT_EQ(zubo_ipc_ss_pb_stop(slot), 0);
    // Without a root the event cannot be found, so preparation answers -1, not the -2 given for
    // bad slots.
    EXPECT_EQ(zubo_ipc_ss_donwload_pre(slot, &ev), -1);
    for (int status = 1; status <= 5; ++status) EXPECT_EQ(zubo_ipc_ss_download_set_status(slot, status), -2);
  }
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(sent_records().empty());
  EXPECT_TRUE(sent_statuses().empty());
}

}  // namespace
}  // namespace ss_pb_test
