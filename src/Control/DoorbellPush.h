#pragma once
// Doorbell push: the snapshot after a press and the doorbell notification
// with it once the push delay has run out.

inline constexpr const char* kLogoPath = "/customer/res/logo.jpg";

// Takes the snapshot and arms the push (blocks at least 1 s). 0, or -1 when a
// push started within the last 2 s is still waiting.
int PushMsgTrigger();
// PushMsgTrigger on a thread of its own, for threads that must not block; a
// request while one is being prepared is dropped.
void StartPushWorker();
// A press or trigger starts a push cycle: a take-up from here on cancels its
// push, even one arriving before the push worker has run.
void BeginPushCycle();
// A station answered: the push of the current cycle is not sent, even when its
// timer is not armed yet.
void CancelPendingPush();
// Sends the snapshot (or the logo) with the doorbell notification.
void StartSendImageThread();
