// Motion events to the cloud and the snapshot reader.
#include <chrono>
#include <cstring>

#include "src/Control/CallData.h"
#include "src/Control/MotionEvents.h"
#include "src/Control/UserSettings.h"
#include "src/Media/video_analysis.h"
#include "src/Media/video_pipeline.h"
#include "tests/ipc_sdk_double/ipc_sdk_double.h"
#include "tests/sdk_glue/board_fixture.h"

namespace {

// The alarm is switched on and the human filter off for each test, so only the cases change them.
class MotionEvents : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    AlarmSettings.alarmOnOff = 1;
    AlarmSettings.humanFilter = 0;
  }
};

TEST_F(MotionEvents, EventIsSentWithTheSnapshotThenHeldOff) {
  struct Case {
    const char* what;
    int alarm, humanFilter;
    const char* call;  // notification expected, or null
    int kind;
  };
  // A plain motion alarm goes out as "motion" with no event kind, shown as -1. With the filter on
  // it goes out as an "event" of the person kind. With the alarm switch off nothing is sent.
  const Case cases[] = {
      {"motion alarm", 1, 0, "motion", -1},
      {"person under the human filter", 1, 1, "event", NOTIFICATION_NAME_HUMAN},
      {"alarm switch off", 0, 0, nullptr, 0},
  };
  const std::string picture = PatternBytes(5000);
  for (const Case& c : cases) {
    write(kSnapshotPath, picture);
    // Stopping the hold-off left by the previous case keeps its event from being dropped.
    StopTimer(kMotionEventHoldOff);
    AlarmSettings.alarmOnOff = uint8_t(c.alarm);
    AlarmSettings.humanFilter = c.humanFilter;
    const size_t before = ipc_double::notifications().size();
    MotionEventFlag = 1;
    MotionEventPoll();
    const auto sent = ipc_double::notifications();
    if (c.call == nullptr) {
      EXPECT_EQ(sent.size(), before) << c.what;
    } else {
      ASSERT_EQ(sent.size(), before + 1) << c.what;
      EXPECT_EQ(sent.back().call, c.call) << c.what;
      EXPECT_EQ(sent.back().kind, c.kind) << c.what;
      EXPECT_EQ(sent.back().picture, picture) << c.what;
      EXPECT_EQ(sent.back().pictureType, NOTIFICATION_CONTENT_JPEG) << c.what;
    }
    // Even when nothing is sent, the flag is cleared and the hold-off restarted.
    EXPECT_EQ(MotionEventFlag, 0) << c.what;
    EXPECT_EQ(TimerValue(kMotionEventHoldOff), 6000) << c.what << ": 60 s hold-off";
  }
}

// Within the hold-off, or without an event, nothing is captured or sent.
TEST_F(MotionEvents, EventsWithinTheHoldOffAreDropped) {
  write(kSnapshotPath, PatternBytes(5000));
  SetTimer(kMotionEventHoldOff, 2500);
  MotionEventFlag = 1;
  const auto start = std::chrono::steady_clock::now();
  MotionEventPoll();
  // A dropped event returns at once, without the snapshot reads and their waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(MotionEventFlag, 0);
  EXPECT_TRUE(ipc_double::notifications().empty());
  EXPECT_EQ(TimerValue(kMotionEventHoldOff), 2500) << "the hold-off is not restarted";
  // With the hold-off stopped and the flag already cleared, a poll sends nothing and leaves the
  // hold-off stopped.
  StopTimer(kMotionEventHoldOff);
  MotionEventPoll();
  EXPECT_TRUE(ipc_double::notifications().empty());
  EXPECT_TRUE(TimerStopped(kMotionEventHoldOff));
}

// A snapshot at the limit reads as empty six times, 1 s apart: the event is
// dropped, and the hold-off starts all the same.
TEST_F(MotionEvents, OversizedSnapshotIsNeverSent) {
  write(kSnapshotPath, PatternBytes(size_t(kSnapshotLimit)));
  MotionEventFlag = 1;
  const auto start = std::chrono::steady_clock::now();
  MotionEventPoll();
  const auto waited = std::chrono::steady_clock::now() - start;
  // The window leaves room for scheduling delay on top of the waits between reads.
  EXPECT_GE(waited, std::chrono::milliseconds(5900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
  EXPECT_TRUE(ipc_double::notifications().empty());
  // The hold-off starts even though nothing was sent.
  EXPECT_EQ(TimerValue(kMotionEventHoldOff), 6000);
}

TEST_F(MotionEvents, SnapshotReaderCopiesOnlyWholeSmallPictures) {
  struct Case {
    const char* what;
    long fileSize;  // -1: no file
    int cap;
    int expected;
  };
  // A file of 102400 bytes or more reads as empty, as does one larger than the caller's buffer. A
  // file exactly filling the buffer is copied. A missing or empty file gives 0.
  const Case cases[] = {
      {"small", 5000, 1 << 20, 5000},        {"just below the limit", 102399, 1 << 20, 102399},
      {"at the limit", 102400, 1 << 20, 0},  {"larger than the buffer", 5000, 4999, 0},
      {"exactly the buffer", 5000, 5000, 5000}, {"empty file", 0, 1 << 20, 0},
      {"no file", -1, 1 << 20, 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(board(kSnapshotPath));
    const std::string picture = c.fileSize >= 0 ? PatternBytes(size_t(c.fileSize)) : std::string();
    if (c.fileSize >= 0) write(kSnapshotPath, picture);
    // Sixteen guard bytes of 'x' past the capacity reveal any write beyond it.
    std::vector<char> buffer(size_t(c.cap) + 16, 'x');
    // Starting at -5 shows the reader sets the size on every path, including the failing ones.
    int size = -5;
    ReadMotionSnapshot(buffer.data(), c.cap, &size);
    EXPECT_EQ(size, c.expected) << c.what;
    if (size > 0) {
      EXPECT_EQ(std::string(buffer.data(), size_t(size)), picture) << c.what;
    }
    EXPECT_EQ(buffer[size_t(c.cap)], 'x') << c.what << ": nothing beyond the capacity";
    // The recorder's entry point takes the capacity in through the same variable that brings the
    // size back.
    int inOut = c.cap;
    IPC_APP_get_snapshot(buffer.data(), &inOut);
    EXPECT_EQ(inOut, c.expected) << c.what << " (recorder's call, capacity in)";
  }
}

TEST_F(MotionEvents, HumanFilterStateForTheAnalysis) {
  AlarmSettings.humanFilter = 0;
  // With the filter off the state is 2 whatever the person result is.
  EXPECT_EQ(GetHumanFliterState(), 2);
  AlarmSettings.humanFilter = 1;
  SetHumanFliterResult(0);
  EXPECT_EQ(GetHumanFliterState(), 0);
  // With the filter on, the state follows the debounced result.
  SetHumanFliterResult(1);
  ASSERT_NE(GetHumanFliterResult(), 0);
  EXPECT_EQ(GetHumanFliterState(), 1);
}

}  // namespace
