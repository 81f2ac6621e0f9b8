// The application's side of the P2P events.
#include <utility>

#include "src/Control/CallState.h"
#include "src/Control/Gpio.h"
#include "src/Control/SdkGlue.h"
#include "tests/ipc_sdk_double/ipc_sdk_double.h"
#include "tests/sdk_glue/board_fixture.h"
#include "tests/support/order_queue.h"

namespace {

using ipc_double::rec;
using Calls = std::vector<std::pair<int, int>>;

// Each test owns the order queue because talk-back events send door-bus orders. raise hands an
// event and its record straight to the application's P2P callback. ssCalls copies the double's
// stream-storage log under its mutex, so the test compares a snapshot.
class P2pEvents : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    zubo_test::own_order_queue();  // talk-back sends door-bus orders
  }
  static int raise(p2p_transfer_event_e event, void* args) { return __ZUBO_APP_p2p_event_cb(event, args); }
  static Calls ssCalls() {
    std::lock_guard lock(rec().mutex);
    return rec().ssCalls;
  }
};

// Only 0 and 1 are clarities; the query answers the kept one.
TEST_F(P2pEvents, ClarityKeepsOnlyZeroOrOne) {
  struct Step {
    uint32_t set, kept;
  };
  // Steps run in order and each depends on the last: set 2 after 1 leaves 1, and set 7 after 0
  // leaves 0. The query starts at 99, so a query left unanswered fails.
  for (const Step& s : {Step{1, 1}, Step{2, 1}, Step{0, 0}, Step{7, 0}, Step{1, 1}}) {
    TransferEventClarity set{s.set};
    EXPECT_EQ(raise(TRANS_LIVE_VIDEO_CLARITY_SET, &set), 0);
    TransferEventClarity query{99};
    EXPECT_EQ(raise(TRANS_LIVE_VIDEO_CLARITY_QUERY, &query), 0);
    EXPECT_EQ(query.clarity, s.kept) << "after set " << s.set;
  }
}

TEST_F(P2pEvents, PlaybackAndDownloadControlsReachTheStreamStorage) {
  struct Case {
    p2p_transfer_event_e event;
    Calls calls;  // (session, status) of the stream-storage controls
  };
  // Mute and stop send status 0 and unmute sends 1. Download start sends 0 then 1, and stop,
  // pause, resume and cancel send 2 to 5. Live audio start, playback pause and the unknown event
  // 50 reach no control, yet still return 0.
  const Case cases[] = {
      {TRANS_PLAYBACK_MUTE, {{3, 0}}},        {TRANS_PLAYBACK_UNMUTE, {{3, 1}}},
      {TRANS_PLAYBACK_STOP, {{3, 0}}},        {TRANS_DOWNLOAD_START, {{3, 0}, {3, 1}}},
      {TRANS_DOWNLOAD_STOP, {{3, 2}}},        {TRANS_DOWNLOAD_PAUSE, {{3, 3}}},
      {TRANS_DOWNLOAD_RESUME, {{3, 4}}},      {TRANS_DOWNLOAD_CANCLE, {{3, 5}}},
      {TRANS_LIVE_AUDIO_START, {}},           {TRANS_PLAYBACK_PAUSE, {}},
      {p2p_transfer_event_e(50), {}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(rec().mutex);
      // Cleared per case so each event's calls are compared alone.
      rec().ssCalls.clear();
    }
    TransferEventDownload args{3, 1700000000, 1700000600};  // the session slot comes first in every record
    EXPECT_EQ(raise(c.event, &args), 0) << c.event;
    EXPECT_EQ(ssCalls(), c.calls) << "event " << c.event;
  }
}

// The download is prepared with the phone's range as an event record.
TEST_F(P2pEvents, DownloadStartHandsTheRangeAsAnEvent) {
  TransferEventDownload args{4, 1700000123, 1700000456};
  EXPECT_EQ(raise(TRANS_DOWNLOAD_START, &args), 0);
  std::lock_guard lock(rec().mutex);
  ASSERT_EQ(rec().ssDownloads.size(), 1u);
  const ss_event_t& e = rec().ssDownloads[0];
  // Type 0, with the phone's start and end passed through unchanged.
  EXPECT_EQ(e.type, 0u);
  EXPECT_EQ(e.start, 1700000123u);
  EXPECT_EQ(e.end, 1700000456u);
}

TEST_F(P2pEvents, AbilityQueryAnswersSeven) {
  TransferEventQuery query{5, 0};
  EXPECT_EQ(raise(TRANS_ABILITY_QUERY, &query), 0);
  EXPECT_EQ(query.ability, 7u);
  // word0 is left as the phone sent it.
  EXPECT_EQ(query.word0, 5u);
}

// No recording holds the asked fragment: the phone is told playback finished.
TEST_F(P2pEvents, FailedPlaybackStartIsFinishedAtOnce) {
  TransferEventPbStart start{2, 1700000000, 1700000060, 1700000010};
  EXPECT_EQ(raise(TRANS_PLAYBACK_START_TS, &start), 0);
  EXPECT_EQ(ipc_double::count("zubo_ipc_playback_send_finish"), 1u);
}

// Talk-back: the amplifier (active low) and the talking state.
TEST_F(P2pEvents, SpeakerEventsSwitchTheAmplifierAndStartTalking) {
  GpioExport(kGpioSpeakerAmp);
  // The pin is exported and made an output first, so the handler's writes can be read back.
  GpioSetDirection(kGpioSpeakerAmp, kGpioOut);
  TransferEventSession source{0};
  EXPECT_EQ(raise(TRANS_SPEAKER_START, &source), 0);
  EXPECT_EQ(GpioGetValue(kGpioSpeakerAmp), 0);
  EXPECT_EQ(GetSystemMainState(), kStateTalking);
  EXPECT_EQ(raise(TRANS_SPEAKER_STOP, &source), 0);
  EXPECT_EQ(GpioGetValue(kGpioSpeakerAmp), 1);
}

TEST_F(P2pEvents, MissingRecordIsRefused) {
  // A null record is refused with -1 before anything reaches stream storage.
  EXPECT_EQ(raise(TRANS_ABILITY_QUERY, nullptr), -1);
  EXPECT_EQ(raise(TRANS_DOWNLOAD_STOP, nullptr), -1);
  EXPECT_TRUE(ssCalls().empty());
}

}  // namespace
