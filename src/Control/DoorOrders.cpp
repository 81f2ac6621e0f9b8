/*
 * Builds the ten-byte frame bodies sent to the indoor stations and acts on the frames received
 * from them. Plain orders (numbers up to 31) carry the order, two values and the address bytes,
 * each raised by kFiller. Coded orders carry two base-240 addresses, one for the door and one for
 * the room. DispatchFrame passes coded orders to HandleCodedFrame. It filters plain ones by
 * target, and on floor models also by the room-address digits, before the handlers move the main
 * state, timers, monitor and push. The room address is kept as decimal text in kRoomInfoPath;
 * DoorBusStart loads it, then sends the parameter frame and an address report.
 */
#include "src/Control/DoorOrders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/board_root.h"
#include "src/Common/AppLog.h"
#include "src/Common/FileUtil.h"
#include "src/Control/CallState.h"
#include "src/Control/DoorbellPush.h"
#include "src/Control/DpHandler.h"
#include "src/Control/Gpio.h"
#include "src/Control/LedStatus.h"
#include "src/Media/osd_overlay.h"

namespace {

constexpr uint8_t kFiller = kFrameOffset;
constexpr size_t kRoomAddressRead = 32;
constexpr uint16_t kRingHoldOffBus = 500;
constexpr uint16_t kRingHoldOffCoded = 300;
constexpr uint16_t kParamHoldOff = 100;
constexpr uint16_t kUnlockEndTicks = 500;
constexpr uint16_t kTakeUpCallTimeout = 200;
constexpr uint16_t kCodedTakeUpTicks = 200;
constexpr int kParamValues[] = {50, 350, 850, 1850, 2850, 3850, 4850};

bool Talking() { return GetSystemMainState() == kStateTalking; }

// Bytes 6 to 8 of a plain body: target and source, on floor models with the
// room address's last four digits.
void AddressBytes(uint8_t* body, uint8_t target) {
  // Every byte carries kFiller on top of its value. Example on a floor model with CodingAddress
  // 1234 and target 0: byte 6 is 0x10 + filler, byte 7 is 0x23 + filler, and byte 8 is 0x45 +
  // filler, with kUnitSource 5 in its low nibble.
  body[6] = uint8_t(target + kFiller);
  body[7] = kFiller;
  body[8] = uint8_t(kUnitSource + kFiller);
  if (!FloorModel) return;
  int32_t addr = CodingAddress;
  body[6] = uint8_t((addr % 10000) / 1000 * 16 + target + kFiller);
  body[7] = uint8_t((addr % 1000) / 100 * 16 + (addr % 100) / 10 + kFiller);
  body[8] = uint8_t((addr % 10) * 16 + kUnitSource + kFiller);
}

// On a floor model a frame is for this room only when its address nibbles
// carry the room address's last four digits.
bool ForThisRoom(const uint8_t* frame) {
  int32_t addr = CodingAddress;
  // A received frame holds each body byte one index later, so these are body bytes 8, 7 and 6.
  // Bytes 9 and 7 are compared on their high nibbles only, because their low nibbles hold source
  // and target.
  return (frame[9] & 0xF0) == (addr % 10) * 16 &&
         frame[8] == (addr % 1000) / 100 * 16 + (addr % 100) / 10 &&
         (frame[7] & 0xF0) == (addr % 10000) / 1000 * 16;
}

uint16_t RingingState(int door) { return uint16_t(kStateRinging | (door + 1)); }

void HandleCodedFrame(const uint8_t* frame) {
  uint8_t order = frame[1];
  // a comes from body bytes 1 to 4 and b from bytes 5 to 8, each a base-240 number; which is the
  // room and which the door depends on the order.
  int32_t a = int32_t(DecodeBase240(frame + 2));
  int32_t b = int32_t(DecodeBase240(frame + 6));
  switch (order) {
    case ComOrder_CodingCall:
      // A call is taken only when a is this room's address; a floor model also needs b to be a
      // door address, above kDoorAddressBase.
      if (FloorModel && b < kDoorAddressBase) return;
      if (a != CodingAddress) return;
      gDeviceState.DoorAddress = b;
      std::printf("Com Order ComOrder_CodingCall %d\n", int(gCurrentDoor));
      if (PushReady) StartPushWorker();
      return;
    case ComOrder_CodingBusy:
      if (a != CodingAddress) return;
      StopTimer(kIdrRequestTimer);
      std::printf("[ComOrder_CodingBusy] %d\n", a);
      SetSystemMainState(kStateLineBusy);
      return;
    case ComOrder_CodingRing:
      // A ring from a door to this room pulses the ring output at most once per 300-tick hold-off
      // and sets the ringing state of gCurrentDoor.
      if (a == CodingAddress && b > kDoorAddressBase) {
        if (TimerStopped(kRingOutputHoldOff)) {
          RingOutputPulse();
          SetTimer(kRingOutputHoldOff, kRingHoldOffCoded);
        }
        SetSystemMainState(RingingState(gCurrentDoor));
        gDeviceState.VideoActive = 1;
      }
      // Any coded ring rearms this timer while the coded monitor is active, whatever the
      // addresses.
      if (gDeviceState.CodedMonitorActive) SetTimer(kCodedTakeUpTimer, kCodedTakeUpTicks);
      return;
    case ComOrder_CodingTakeOff:
      std::printf("[ComOrder_CodingTakeOff] %d\n", TimerValue(kCallTimeout));
      APP_LOG_INFO("MyADDR(%d) ADDR(%d) CodingAddress(%d) GetSystemMainState(%d)", b, a,
                   int(CodingAddress), GetSystemMainState());
      // Here the roles swap: b must be this room and a a door, and the main state must read
      // kStateRinging.
      if (b == CodingAddress && a > kDoorAddressBase && GetSystemMainState() == kStateRinging) {
        SendOrderMsg(ComOrder_TakeOff, 0, 0, 0);
        SetSystemMainState(kStateIdle);
      }
      return;
    case ComOrder_SetRoomAddress: {
      if (!FloorModel || !AddressLearnMode) return;
      SaveRoomAddress(b);
      int32_t stored = 0;
      // CodingAddress takes what the file holds after the save. If the reload fails it keeps its
      // old value, yet learning still ends and the report still goes out.
      if (LoadRoomAddress(&stored) == 0) CodingAddress = stored;
      StopTimer(kKeyLedTimer);
      AddressLearnMode = 0;
      SetLedStatus(0);
      SendCodedOrder(ComOrder_AddressReport, 0, uint32_t(CodingAddress.load()));
      return;
    }
    case ComOrder_FloorAddress:
      // A nonzero frame[2] turns the floor model on; nothing here turns it off.
      if (frame[2] != 0) FloorModel = 1;
      if (FloorModel) {
        // Example: CodingAddress 1234 with frame[2] 3 and frame[3] 5 gives CodingAddress 51234 and
        // DoorAddress 3 * 10000000 + 50000 + 1 = 30050001.
        CodingAddress = frame[3] * 10000 + CodingAddress % 10000;
        gDeviceState.DoorAddress = frame[2] * kDoorAddressBase + frame[3] * 10000 + 1;
      }
      APP_LOG_INFO("RecvBuffer[2] %d   RecvBuffer[3] %d", frame[2], frame[3]);
      APP_LOG_INFO("CodingAddress %d   gDeviceState.DoorAddress %d", int(CodingAddress),
                   int(gDeviceState.DoorAddress));
      return;
    default:
      return;
  }
}

void HandleTrigger(uint8_t door, uint8_t type) {
  APP_LOG_INFO("Trigger(%d)  SystemMainState(%#x), gTriggerType(%d)", door,
               unsigned(gDeviceState.SystemMainState), type);
  // Only doors 0 and 1 exist; while talking, a trigger only moves gCurrentDoor.
  if (door > 1) return;
  if (Talking()) {
    gCurrentDoor = door;
    APP_LOG_INFO("Taking phone");
    return;
  }
  // However many triggers arrive, the ring output pulses at most once per 500-tick hold-off.
  if (TimerStopped(kRingOutputHoldOff)) {
    RingOutputPulse();
    SetTimer(kRingOutputHoldOff, kRingHoldOffBus);
  }
  gCurrentDoor = door;
  SetSystemMainState(RingingState(door));
  gDeviceState.VideoActive = 1;
  // A floor model pushes only for door 1, and neither model pushes unless PushReady is set. Only
  // non-floor models report the ring DP.
  if (FloorModel && door != 1) return;
  std::printf("Com Order ComOrder_DeviceTriger %d\n", door);
  if (!PushReady) return;
  StartPushWorker();
  if (!FloorModel) ResponedDoorbell(door, 0);
}

void HandleTakeOff(uint8_t source) {
  APP_LOG_INFO("ComOrder_TakeOff TakeUpRoom(%d)  uSource(%d)", int(gDeviceState.TakeUpRoom), source);
  // Only the room that took up the call can end it. The ring ends only if it is active and no
  // unlock is still timing out, so a take-off during the unlock window leaves the monitor on.
  if (source == gDeviceState.TakeUpRoom) {
    ResetDoorbellState();
    gDeviceState.TakeUpRoom = kNoTakeUpRoom;
    if (DoorRingActive == 1 && TimerStopped(kUnlockEndTimer)) {
      DoorRingActive = 0;
      SetSystemMainState(kStateIdle);
      DoorMonitorSwitch(gCurrentDoor, 0);
      if (MotionHandlingAllowed()) ResumeMotionWatch();
    }
  } else if (gDeviceState.TakeUpRoom == kNoTakeUpRoom && source == 1) {
    ResetDoorbellState();
  }
}

void HandleTakeUp(uint8_t source) {
  // The push is cancelled first, even when the take-up then turns into a monitor request.
  CancelPendingPush();
  if (!DoorRingActive) SetTimer(kCallTimeout, kTakeUpCallTimeout);
  // With app viewers the take-up becomes a monitor order for the current door. TakeUpRoom stays
  // unchanged, so later take-offs and unlocks from that room do not match.
  if (gDeviceState.P2pViewerCount > 0) {
    SendTalkOrder(ComOrder_Monitor, gCurrentDoor, 0, 0);
    return;
  }
  gDeviceState.TakeUpRoom = source;
  std::printf("Com Order ComOrder_TakeUp %d\n", source);
}

void HandleUnlock(uint8_t source) {
  APP_LOG_INFO("ComOrder_UnLock TakeUpRoom(%d)  uSource(%d)", int(gDeviceState.TakeUpRoom), source);
  if (source != gDeviceState.TakeUpRoom) return;
  // The end timer also keeps HandleTakeOff from ending the ring for 500 ticks.
  SetTimer(kUnlockEndTimer, kUnlockEndTicks);
  ReportDoorUnlockState(gCurrentDoor, 1);
  DoorUnlock();
  OsdPictureShow(0, 50, 400);
}

}  // namespace

void EncodeBase240(uint32_t number, uint8_t digits[4]) {
  // Digits are stored least significant first. Example: 1000 = 4 * 240 + 40 gives {40, 4, 0, 0};
  // numbers of 240^4 or more lose their top part.
  for (int i = 0; i < 4; ++i) {
    digits[i] = uint8_t(number % 240);
    number /= 240;
  }
}

uint32_t DecodeBase240(const uint8_t digits[4]) {
  return ((uint32_t(digits[3]) * 240 + digits[2]) * 240 + digits[1]) * 240 + digits[0];
}

void BuildTalkOrder(uint8_t body[kFrameBodySize], uint8_t order, uint8_t value1, uint8_t value2,
                    uint8_t target) {
  // Bytes not written below keep kFiller, the same byte a value of 0 produces.
  std::memset(body, kFiller, kFrameBodySize);
  body[0] = uint8_t(order + kFiller);
  body[1] = uint8_t(value1 + kFiller);
  body[2] = uint8_t(value2 + kFiller);
  AddressBytes(body, target);
  body[9] = FrameChecksum(body);
}

void BuildCodedOrder(uint8_t body[kFrameBodySize], uint8_t order, uint32_t a, uint32_t b) {
  // There is no memset: the two encodes fill bytes 1 to 8, then kFiller is added to each.
  body[0] = uint8_t(order + kFiller);
  EncodeBase240(a, body + 1);
  EncodeBase240(b, body + 5);
  for (int i = 1; i <= 8; ++i) body[i] = uint8_t(body[i] + kFiller);
  body[9] = FrameChecksum(body);
}

void BuildDeviceState(uint8_t body[kFrameBodySize], uint8_t target) {
  // Example: talking on door 1 gives 0x502, sent as nibbles 0, 5, 0, 2 in bytes 1 to 4, each with
  // kFiller. Any other state sends 0x200.
  uint16_t state = Talking() ? uint16_t(0x501 + gCurrentDoor) : uint16_t(0x200);
  std::memset(body, kFiller, kFrameBodySize);
  body[0] = ComOrder_DeviceState + kFiller;
  body[1] = uint8_t((state >> 12) + kFiller);
  body[2] = uint8_t(((state >> 8) & 0x0F) + kFiller);
  body[3] = uint8_t(((state >> 4) & 0x0F) + kFiller);
  body[4] = uint8_t((state & 0x0F) + kFiller);
  AddressBytes(body, target);
  body[9] = FrameChecksum(body);
}

void BuildParamFrame(uint8_t body[kFrameBodySize], int selector, int index) {
  // Indices outside 0..6, such as the 255 that DoorBusStart passes, give 0, which stays 0.
  // Example: index 1 gives 350 + 150 = 500 = 0x1F4, so byte 2 is 1 and byte 3 is 0xF4. Index 2
  // gives 1000, which sends 4 in byte 2.
  int value = index >= 0 && index <= 6 ? kParamValues[index] : 0;
  if (value != 0) value += 150;
  body[0] = 0x01;
  body[1] = selector == 1 ? 0x22 : selector == 0 ? 0x33 : 0x00;
  body[2] = value == 1000 ? 4 : uint8_t(value >> 8);
  body[3] = uint8_t(value & 0xFF);
  // Byte 4 is the low 8 bits of the sum of bytes 1 to 3. This frame uses no kFiller in bytes 0 to
  // 5 and no FrameChecksum.
  body[4] = uint8_t(body[1] + body[2] + body[3]);
  body[5] = 0x55;
  std::memset(body + 6, kFiller, 4);
}

int SendTalkOrder(uint8_t order, uint8_t value1, uint8_t value2, uint8_t target) {
  uint8_t body[kFrameBodySize];
  BuildTalkOrder(body, order, value1, value2, target);
  APP_LOG_INFO("uOrder(%#x)  uVal1(%#x) uVal2(%#x) uTarget(%d)", order, value1, value2, target);
  if (FloorModel)
    APP_LOG_INFO("CodingAddress(%d)  uTempOrderArray[6](%#x)  uTempOrderArray[7](%#x)  uTempOrderArray[8](%#x)",
                 int(CodingAddress), body[6], body[7], body[8]);
  return SerialSendFrame(body, kDoorBusPort);
}

int SendCodedOrder(uint8_t order, uint32_t a, uint32_t b, int port) {
  uint8_t body[kFrameBodySize];
  BuildCodedOrder(body, order, a, b);
  return SerialSendFrame(body, port);
}

void SendDeviceState(uint8_t target) {
  APP_LOG_INFO("SendDeviceState");
  uint8_t body[kFrameBodySize];
  BuildDeviceState(body, target);
  SerialSendFrame(body, kDoorBusPort);
}

int SendParamFrame(int selector, int index) {
  uint8_t body[kFrameBodySize];
  BuildParamFrame(body, selector, index);
  int rc = SerialSendFrame(body, kDoorBusPort);
  // The hold-off starts whatever the send returned.
  SetTimer(kParamFrameHoldOff, kParamHoldOff);
  return rc;
}

void SendUnlockOrder(int door) {
  if (!FloorModel) {
    SendOrderMsg(ComOrder_UnLock, uint8_t(door), 0, 0);
  } else if (gCurrentDoor == 1) {
    SendOrderMsg(ComOrder_UnLock, 1, 0, 0);
  } else {
    SendCodedOrderMsg(ComOrder_CodingUnLock, Talking() || gDeviceState.P2pViewerCount > 0 ? 1 : 0);
  }
}

void SendGateUnlockOrder() { SendOrderMsg(ComOrder_GateUnLock, gCurrentDoor, 0, 0); }

void ComMonitorControl(int door, int on) {
  if (on) {
    SendOrderMsg(ComOrder_Monitor, uint8_t(door), 0, 0);
    return;
  }
  if (gDeviceState.CodedMonitorActive) {
    APP_LOG_INFO("%#x", unsigned(gDeviceState.SystemMainState));
    gDeviceState.CodedMonitorActive = 0;
    // The coded take-off is skipped when the line was busy, yet the plain take-off below always
    // goes out.
    if (gDeviceState.SystemMainState != kStateLineBusy) SendCodedOrderMsg(ComOrder_CodingTakeOff, 1);
  }
  SendOrderMsg(ComOrder_TakeOff, 0, 0, 0);
}

int RoomInfoExists() {
  FILE* file = plat_fopen(kRoomInfoPath, "r");
  if (!file) return -1;
  std::fclose(file);
  return 0;
}

int LoadRoomAddress(int32_t* destination) {
  // The buffer is one byte longer than the read and zero-filled, so the text is terminated. atoi
  // turns text without digits into 0.
  char text[kRoomAddressRead + 1] = {};
  if (ReadFileBytes(kRoomInfoPath, text, kRoomAddressRead) < 0) return -1;
  *destination = std::atoi(text);
  return 0;
}

int SaveRoomAddress(int32_t address) {
  char text[16];
  // 16 bytes hold any int32_t in decimal with its sign and terminator.
  int n = std::snprintf(text, sizeof text, "%d", address);
  std::printf("addr is %s\n", text);
  return WriteFileAtomic(kRoomInfoPath, text, size_t(n));
}

void DoorBusStart() {
  int32_t address = 0;
  if (RoomInfoExists() == 0 && LoadRoomAddress(&address) == 0) {
    CodingAddress = address;
    std::printf("\33[34m[%s] %d \n\n\33[0m", "ProcessTalkData", address);
  }
  SendParamFrame(0, 255);
  SendCodedOrder(ComOrder_AddressReport, 0, 0);
}

void HandleQueuedOrder(const OrderMsg& msg) {
  if (msg.order <= 31) {
    SendTalkOrder(msg.order, msg.value1, msg.value2, msg.target);
    return;
  }
  APP_LOG_ERR("CodingAddress(%d)", int(CodingAddress));
  int32_t room = CodingAddress;
  // Example: with target 0 and room 51234 the door address is 50000 + 10000000 + 1 = 10050001. A
  // nonzero target uses the door address learned from a coded call.
  int32_t door = msg.target ? gDeviceState.DoorAddress.load() : room / 10000 * 10000 + kDoorAddressBase + 1;
  SendCodedOrder(msg.order, uint32_t(door), uint32_t(room));
}

void DispatchFrame(const uint8_t frame[kFrameSize]) {
  uint8_t order = frame[1];
  APP_LOG_ERR("FloorModel(%d) %#x", int(FloorModel), order);
  // Orders from 32 up are coded and skip the target checks below.
  if (order >= ComOrder_CodingCall) {
    HandleCodedFrame(frame);
    return;
  }
  uint8_t target = frame[7];
  // The source is the low nibble of body byte 8. On a floor model the target is the low nibble of
  // byte 6, since the high nibbles hold address digits.
  uint8_t source = frame[9] & 0x0F;
  if (FloorModel) {
    if (!ForThisRoom(frame)) return;
    target = frame[7] & 0x0F;
  }
  // Only frames for target 0 or this unit's source 5 go on.
  if (target != 0 && target != kUnitSource) return;
  switch (order) {
    case ComOrder_DeviceTriger: HandleTrigger(frame[2], frame[3]); break;
    case ComOrder_StateQuery:
    case ComOrder_StateQuery2: SendDeviceState(source); break;
    case ComOrder_TakeOff: HandleTakeOff(source); break;
    case ComOrder_TakeUp: HandleTakeUp(source); break;
    case ComOrder_UnLock: HandleUnlock(source); break;
    case ComOrder_UnLockFeedback:
      std::printf("Com Order ComOrder_UnLockFeedback %d\n", frame[2]);
      // Example: a feedback value of 3 arms the unlock-end timer for 300 ticks.
      SetTimer(kUnlockEndTimer, uint16_t(frame[2] * 100));
      break;
    default: break;
  }
}
