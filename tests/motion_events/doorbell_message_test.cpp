// The leave-message doorbell: the SDK's status texts, the state table and its timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "src/Control/DoorbellMessage.h"
#include "tests/ipc_sdk_double/ipc_sdk_double.h"
#include "tests/support/wait.h"

namespace {

// Seconds left on the record's timer, 0 when not armed.
double ArmedSeconds() {
  // timer_gettime gives the time left on an armed timer and zero on a disarmed one, so 0 means not
  // armed.
  const DoorbellMsgRecord& r = DoorbellMsgState;
  if (!r.timerCreated) return 0;
  itimerspec left{};
  timer_gettime(r.timer, &left);
  return double(left.it_value.tv_sec) + double(left.it_value.tv_nsec) / 1e9;
}

// Stopping the timer first keeps an earlier case's expiry from changing the state during the next
// case.
void Reset(int32_t state, int32_t pressed) {
  DoorbellMsgRecord& r = DoorbellMsgState;
  if (r.timerCreated) DoorbellTimerStop(r.timer);
  r.state = state;
  r.pressed = pressed;
}

// While talking, each text acts as the event its first characters name.
TEST(DoorbellMessage, StatusTextsAreJudgedOnTheirFirstCharacters) {
  struct Case {
    const char* text;
    int32_t state;
    int32_t pressed;
    bool armed;
  };
  // Matching is on a whole prefix. "stopped" and "heartbeats" act like "stop" and "heartbeat",
  // while "sto" and "heart" are too short and change nothing. "accept" while already talking is
  // ignored.
  const Case cases[] = {
      {"stop", kDoorbellIdle, 0, false},     {"stopped", kDoorbellIdle, 0, false},
      {"heartbeat", kDoorbellTalking, 1, true}, {"heartbeats", kDoorbellTalking, 1, true},
      {"accept", kDoorbellTalking, 1, false},  {"heart", kDoorbellTalking, 1, false},
      {"sto", kDoorbellTalking, 1, false},     {"", kDoorbellTalking, 1, false},
      {nullptr, kDoorbellTalking, 1, false},
  };
  for (const Case& c : cases) {
    Reset(kDoorbellTalking, 1);
    // Every text, including an empty one and null, is answered with 0.
    EXPECT_EQ(IPC_APP_doorbell_status_changed(c.text), 0);
    const char* name = c.text ? c.text : "(null)";
    EXPECT_EQ(DoorbellMsgState.state, c.state) << name;
    EXPECT_EQ(DoorbellMsgState.pressed, c.pressed) << name;
    // Only a heartbeat re-arms the talk timer, for about 30 s.
    if (c.armed) {
      EXPECT_NEAR(ArmedSeconds(), 30.0, 1.0) << name;
    } else {
      EXPECT_EQ(ArmedSeconds(), 0.0) << name;
    }
  }
  // Leaves the record idle and disarmed for the next test, since the record is global.
  Reset(kDoorbellIdle, 0);
}

// A pressed doorbell that the phone accepts: "connected" with the snapshot and
// 30 s of talk; without a press (this unit never makes one) nothing happens.
TEST(DoorbellMessage, AcceptAfterAPressStartsTalking) {
  Reset(kDoorbellIdle, 0);
  IPC_APP_doorbell_status_changed("accept");
  EXPECT_EQ(DoorbellMsgState.state, kDoorbellIdle);
  EXPECT_TRUE(ipc_double::notifications().empty());

  // The snapshot is set before Reset because Reset touches only the state, the press flag and the
  // timer. The size is given explicitly, so no terminator is needed.
  std::memcpy(DoorbellMsgState.snapshot, "JPEGDATA", 8);
  DoorbellMsgState.snapshotSize = 8;
  Reset(kDoorbellIdle, 1);
  IPC_APP_doorbell_status_changed("accept");
  EXPECT_EQ(DoorbellMsgState.state, kDoorbellTalking);
  const auto sent = ipc_double::notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].call, "event");
  EXPECT_EQ(sent[0].kind, NOTIFICATION_NAME_CONNECTED);
  // The notification must carry the stored snapshot bytes unchanged.
  EXPECT_EQ(sent[0].picture, "JPEGDATA");
  EXPECT_NEAR(ArmedSeconds(), 30.0, 1.0);
  Reset(kDoorbellIdle, 0);
}

TEST(DoorbellMessage, TimerExpiryMovesTheStateOn) {
  struct Case {
    int32_t state;
    int32_t next;
    int notified;  // event type, -1 none
    double armed;  // seconds
  };
  // Only expiry while idle notifies, sending the unconnected event and re-arming for about 6 s in
  // the waiting state. Every other state returns to idle with the timer left disarmed.
  const Case cases[] = {
      {kDoorbellIdle, kDoorbellWaiting, NOTIFICATION_NAME_UNCONNECTED, 6.0},
      {kDoorbellWaiting, kDoorbellIdle, -1, 0},
      {kDoorbellRecording, kDoorbellIdle, -1, 0},
      {kDoorbellTalking, kDoorbellIdle, -1, 0},
  };
  for (const Case& c : cases) {
    Reset(c.state, 1);
    const size_t before = ipc_double::notifications().size();
    // The callback is called directly on the test thread with an empty argument, so no real expiry
    // is involved.
    DoorbellTimerCallback(sigval{});
    EXPECT_EQ(DoorbellMsgState.state, c.next) << c.state;
    // The press flag is checked only for cases that leave from idle or talking.
    if (c.state != kDoorbellWaiting && c.state != kDoorbellRecording) {
      EXPECT_EQ(DoorbellMsgState.pressed, 0) << c.state;
    }
    const auto sent = ipc_double::notifications();
    if (c.notified < 0) {
      EXPECT_EQ(sent.size(), before) << c.state;
    } else {
      ASSERT_EQ(sent.size(), before + 1) << c.state;
      EXPECT_EQ(sent.back().kind, c.notified);
    }
    EXPECT_NEAR(ArmedSeconds(), c.armed, 0.5) << c.state;
  }
  Reset(kDoorbellIdle, 0);
}

// A global atomic, because the captureless lambda must convert to a plain callback and runs on the
// timer's thread.
std::atomic<int> gFired{0};

TEST(DoorbellMessage, TimerFiresOnceOnItsOwnThread) {
  timer_t timer{};
  ASSERT_EQ(DoorbellTimerCreate([](union sigval) { ++gFired; }, &timer), 0);
  ASSERT_EQ(DoorbellTimerStart(timer, 50), 0);
  // Waits up to 2 s for the 50 ms timer; the following 150 ms of quiet shows it does not repeat.
  EXPECT_TRUE(zubo_test::wait_for([] { return gFired.load() == 1; }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(gFired.load(), 1) << "one-shot";
  // Re-armed and stopped at once; 250 ms is well past the 100 ms it was set to.
  ASSERT_EQ(DoorbellTimerStart(timer, 100), 0);
  DoorbellTimerStop(timer);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(gFired.load(), 1) << "a stopped timer does not fire";
  // The timer was created outside the record, so the test deletes it itself.
  timer_delete(timer);
}

}  // namespace
