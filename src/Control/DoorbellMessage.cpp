/*
 * Runs the leave-message doorbell as a small state machine over DoorbellMsgState. The SDK's status
 * callback and the timer's thread share it under gDoorbellMutex. An accept after a press moves
 * idle to talking with a 30 s timer, which heartbeats restart and stop disarms. Each expiry moves
 * the state on: from idle to a 6 s wait for a message, and from the other states back to idle.
 * Notices are chosen under the lock and sent after it is released.
 */
#include "src/Control/DoorbellMessage.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "zubo_ipc_sdk/zubo_ipc_api.h"

DoorbellMsgRecord DoorbellMsgState{};

namespace {

constexpr int kTalkTimeoutMs = 30000;
constexpr int kLeaveMessageMs = 6000;

std::mutex gDoorbellMutex;  // the record against the timer thread

// A notification decided under the lock, sent after it.
struct Notice {
  int event = -1;
  std::string picture;
};

Notice NoticeOf(int event) {
  const DoorbellMsgRecord& r = DoorbellMsgState;
  // A size outside 1..kSnapshotLimit sends an empty picture.
  const int size = r.snapshotSize > 0 && r.snapshotSize <= kSnapshotLimit ? r.snapshotSize : 0;
  return {event, std::string(r.snapshot, size_t(size))};
}

void Send(const Notice& n) {
  // An event of -1 means nothing was decided, so nothing is sent.
  if (n.event < 0) return;
  zubo_ipc_notify_with_event(n.picture.data(), int(n.picture.size()), NOTIFICATION_CONTENT_JPEG, n.event);
}

void ArmTimer(int ms) {
  DoorbellMsgRecord& r = DoorbellMsgState;
  // The timer is made on first arming. If that fails it is tried again at the next arming, and
  // nothing is started meanwhile.
  if (!r.timerCreated) r.timerCreated = DoorbellTimerCreate(DoorbellTimerCallback, &r.timer) == 0;
  if (r.timerCreated) DoorbellTimerStart(r.timer, ms);
}

void DisarmTimer() {
  if (DoorbellMsgState.timerCreated) DoorbellTimerStop(DoorbellMsgState.timer);
}

}  // namespace

int IPC_APP_doorbell_status_changed(const char* status) {
  int event = kDoorbellAccept;
  // A null status counts as accept, like any text other than these two.
  if (status != nullptr && std::strncmp(status, "stop", 4) == 0) event = kDoorbellStop;
  if (status != nullptr && std::strncmp(status, "heartbeat", 9) == 0) event = kDoorbellHeartbeat;
  DoorbellStatusHandle(event);
  return 0;
}

void DoorbellStatusHandle(int event) {
  Notice notice;
  {
    std::lock_guard lock(gDoorbellMutex);
    DoorbellMsgRecord& r = DoorbellMsgState;
    // Accept connects only from idle after a press.
    if (r.state == kDoorbellIdle && r.pressed != 0 && event == kDoorbellAccept) {
      notice = NoticeOf(NOTIFICATION_NAME_CONNECTED);
      ArmTimer(kTalkTimeoutMs);
      r.state = kDoorbellTalking;
    } else if (r.state == kDoorbellTalking && event == kDoorbellStop) {
      r.pressed = 0;
      DisarmTimer();
      r.state = kDoorbellIdle;
    } else if (r.state == kDoorbellTalking && event == kDoorbellHeartbeat) {
      ArmTimer(kTalkTimeoutMs);
    }
  }
  Send(notice);
}

void DoorbellTimerCallback(union sigval) {
  Notice notice;
  {
    std::lock_guard lock(gDoorbellMutex);
    DoorbellMsgRecord& r = DoorbellMsgState;
    switch (r.state) {
      case kDoorbellIdle:
        std::printf("##############LEAVE msg?\n");
        r.pressed = 0;
        // In idle the expiry clears the press, opens a 6 s wait for a message and sends the
        // unconnected notice.
        ArmTimer(kLeaveMessageMs);
        notice = NoticeOf(NOTIFICATION_NAME_UNCONNECTED);
        r.state = kDoorbellWaiting;
        break;
      case kDoorbellWaiting:
        std::printf("no message leave\n");
        r.state = kDoorbellIdle;
        break;
      case kDoorbellRecording:
        std::printf("upload message\n");
        r.state = kDoorbellIdle;
        break;
      case kDoorbellTalking:
        std::printf("talking timeout ,reset doorbell ms\n");
        r.pressed = 0;
        r.state = kDoorbellIdle;
        break;
      default:
        break;
    }
  }
  Send(notice);
}

int DoorbellTimerCreate(void (*callback)(union sigval), timer_t* timer) {
  sigevent ev{};
  // SIGEV_THREAD runs the callback on a new thread at each expiry, and CLOCK_MONOTONIC is not
  // moved by clock changes.
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = callback;
  if (timer_create(CLOCK_MONOTONIC, &ev, timer) != 0) {
    std::printf(" fail to timer create\n");
    return -1;
  }
  return 0;
}

int DoorbellTimerStart(timer_t timer, int ms) {
  itimerspec spec{};
  spec.it_value.tv_sec = ms / 1000;
  // Example: 1500 ms gives 1 s and 500000000 ns. it_interval stays zero, so the timer fires once.
  spec.it_value.tv_nsec = long(ms % 1000) * 1000000L;
  if (timer_settime(timer, 0, &spec, nullptr) != 0) {
    std::printf("fail to timer settime\n");
    return -1;
  }
  return 0;
}

void DoorbellTimerStop(timer_t timer) {
  // An all-zero value disarms the timer.
  itimerspec spec{};
  timer_settime(timer, 0, &spec, nullptr);
}
