/*
 * Turns phone viewing, cloud streaming and talk requests into call-state changes, door camera
 * switching and door orders. ViewStart and ViewStop serve both viewers and differ only where
 * Viewer is tested: only the phone drives the speaker amplifier and the reader restart.
 * gCurrentDoor picks the door throughout. ViewStop acts only when the last live session ends, then
 * resets gCurrentDoor to door 0.
 */
#include "src/Control/PhoneReactions.h"

#include <cstdio>

#include "src/Control/CallState.h"
#include "src/Control/DoorOrders.h"
#include "src/Control/Gpio.h"
#include "src/Control/ShiftReg.h"
#include "src/Media/audio.h"
#include "src/Media/osd_overlay.h"
#include "src/Media/video_analysis.h"
#include "src/Media/video_pipeline.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

constexpr uint16_t kIdrDelayTicks = 200;
constexpr uint16_t kTalkAudioTicks = 50;
constexpr int kRingBufferUsers = 16;
constexpr int kVideoChannels = 2;

enum class Viewer { Phone, Streamer };

// The door index plus one goes into the low bits of the main state: index 1 gives main | 2.
uint16_t DoorState(uint16_t main) { return uint16_t(main | (gCurrentDoor + 1)); }

// A negative count from the SDK is treated as no sessions.
int AliveSessions() {
  int count = zubo_ipc_get_alive_session_cnt();
  return count < 0 ? 0 : count;
}

void ViewStart(Viewer viewer) {
  int state = GetSystemMainState();
  bool ringing = state == kStateRinging;
  if (viewer == Viewer::Phone) {
    SpeakerAmpEnable(1);
    // The key frame is requested after kIdrDelayTicks only when video is not already running and
    // no call is ringing. A streamer start cancels any pending request.
    if (!gDeviceState.VideoActive && !ringing) SetTimer(kIdrRequestTimer, kIdrDelayTicks);
  } else {
    StopTimer(kIdrRequestTimer);
  }
  gDeviceState.P2pViewerCount = AliveSessions();
  // Ringing and talking states are kept; otherwise the state becomes monitoring of the current
  // door.
  if (!ringing && state != kStateTalking) SetSystemMainState(DoorState(kStateMonitoring));
  if (viewer == Viewer::Phone) RestartVideoReaders();
  // A streamer that starts during ringing leaves the door monitor as it is.
  if (viewer == Viewer::Phone || !ringing) DoorMonitorSwitch(gCurrentDoor, 1);
  StopTimer(kCallTimeout);
  gDeviceState.VideoActive = 1;
}

void ViewStop(Viewer viewer) {
  // One fewer than the SDK's alive sessions; while that is above zero another viewer remains, so
  // nothing is torn down.
  int remaining = AliveSessions() - 1;
  gDeviceState.P2pViewerCount = remaining < 0 ? 0 : remaining;
  if (remaining > 0) return;
  bool motion;
  if (viewer == Viewer::Phone) {
    SpeakerAmpEnable(0);
    std::printf("\33[34m[%s] MotionAlarmAllowed(%d)  MotionRecordAllowed(%d)\n\33[0m",
                "Zubo_VideoStop", MotionAlarmAllowed(), MotionRecordAllowed());
    motion = MotionHandlingAllowed();
  } else {
    motion = MotionAlarmAllowed() || MotionRecordAllowed();
  }
  // With motion handling allowed, door 0's camera stays on in monitoring state and VideoActive
  // stays set. Otherwise everything goes idle and VideoActive is cleared.
  if (motion) {
    if (gCurrentDoor == 0) {
      SetSystemMainState(kStateMonitoring | 1);
    } else {
      SetSystemMainState(kStateIdle);
      DoorMonitorSwitch(1, 0);
      DoorMonitorSwitch(0, 1);
    }
    StopTimer(kIdrRequestTimer);
    gDeviceState.P2pViewerCount = 0;
    gCurrentDoor = 0;
    ZuboMDMsgHandle(1);
  } else {
    SetSystemMainState(kStateIdle);
    DoorMonitorSwitch(gCurrentDoor, 0);
    StopTimer(kIdrRequestTimer);
    OsdPictureHide(0);
    gDeviceState.P2pViewerCount = 0;
    gCurrentDoor = 0;
    gDeviceState.VideoActive = 0;
  }
  ResetDoorbellState();
  gDeviceState.TakeUpRoom = kNoTakeUpRoom;
}

}  // namespace

void RestartVideoReaders() {
  for (int channel = 0; channel < kVideoChannels; ++channel)
    for (int user = 0; user < kRingBufferUsers; ++user)
      zubo_ipc_ring_buffer_clean_user_state_and_buffer(channel, user);
  VencRequestIdr();
}

void Zubo_VideoStart() { ViewStart(Viewer::Phone); }
void Zubo_VideoStop() { ViewStop(Viewer::Phone); }
void Zubo_StreamingStart() { ViewStart(Viewer::Streamer); }
void Zubo_StreamingStop() { ViewStop(Viewer::Streamer); }

void Zubo_TalkStart() {
  StopPromptPlayback();
  if (gDeviceState.TakeUpRoom == kNoTakeUpRoom) gDeviceState.TakeUpRoom = kPhoneTakeUpRoom;
  bool ringing = GetSystemMainState() == kStateRinging;
  int door = gCurrentDoor;
  // Talk volume is 1 only for the floor model at door 0, else 0. It is applied both before and
  // after the audio path switch.
  int volume = FloorModel && door == 0 ? 1 : 0;
  SetTalkVolume(volume);
  SetTimer(kTalkAudioHold, kTalkAudioTicks);
  bool codedTakeUp = false;
  if (FloorModel) {
    gDeviceState.CodedMonitorActive = 1;
    if (door == 0 && gDeviceState.DoorAddress > kDoorAddressBase) {
      codedTakeUp = ringing;
      if (ringing) SendCodedOrderMsg(ComOrder_CodingTakeUp, 1);
      else SendCodedOrderMsg(ComOrder_CodingTalk, 0);
    }
  }
  // Example: floor model, door 0, coded address and not ringing sends only ComOrder_CodingTalk;
  // when ringing it sends only ComOrder_CodingTakeUp. Without FloorModel, ComOrder_TakeUp is
  // always sent.
  if (!codedTakeUp && (!FloorModel || ringing || door == 1))
    SendOrderMsg(ComOrder_TakeUp, uint8_t(door), 1, 0);
  SelectAudioPath(door);
  SetSystemMainState(DoorState(kStateTalking));
  SetTalkVolume(volume);
}

void Zubo_TalkStop() {}
