#pragma once
// Door-bus orders: the frames the unit builds (plain orders, coded orders with
// room and door addresses, the device-state answer, the parameter frame), the
// room address file and the dispatcher of received frames.
#include <cstdint>

#include "src/Control/DoorBus.h"

enum ComOrder : uint8_t {
  ComOrder_DeviceTriger = 0,
  ComOrder_StateQuery = 3,
  ComOrder_TakeOff = 5,
  ComOrder_Monitor = 6,
  ComOrder_TakeUp = 8,
  ComOrder_GateUnLock = 12,
  ComOrder_UnLock = 13,
  ComOrder_UnLockFeedback = 14,
  ComOrder_StateQuery2 = 16,
  ComOrder_DeviceState = 17,
  ComOrder_CodingCall = 32,
  ComOrder_CodingBusy = 35,
  ComOrder_CodingRing = 36,
  ComOrder_CodingTakeUp = 38,
  ComOrder_CodingUnLock = 40,
  ComOrder_CodingTakeOff = 42,
  ComOrder_SetRoomAddress = 44,
  ComOrder_AddressReport = 46,
  ComOrder_FloorAddress = 47,
  ComOrder_CodingTalk = 58,
};

inline constexpr uint8_t kUnitSource = 5;
inline constexpr int32_t kDoorAddressBase = 10000000;  // door addresses lie above
inline constexpr const char* kRoomInfoPath = "/DeviceInfo/RoomInfo.conf";

// Frame bodies (the ten bytes between STX and ETX).
void EncodeBase240(uint32_t number, uint8_t digits[4]);
uint32_t DecodeBase240(const uint8_t digits[4]);
void BuildTalkOrder(uint8_t body[kFrameBodySize], uint8_t order, uint8_t value1, uint8_t value2,
                    uint8_t target);
void BuildCodedOrder(uint8_t body[kFrameBodySize], uint8_t order, uint32_t a, uint32_t b);
void BuildDeviceState(uint8_t body[kFrameBodySize], uint8_t target);
void BuildParamFrame(uint8_t body[kFrameBodySize], int selector, int index);

int SendTalkOrder(uint8_t order, uint8_t value1, uint8_t value2, uint8_t target);
int SendCodedOrder(uint8_t order, uint32_t a, uint32_t b, int port = kDoorBusPort);
void SendDeviceState(uint8_t target);
int SendParamFrame(int selector, int index);
void SendUnlockOrder(int door);
void SendGateUnlockOrder();
void ComMonitorControl(int door, int on);

int RoomInfoExists();
int LoadRoomAddress(int32_t* destination);
int SaveRoomAddress(int32_t address);

// Start of ProcessTalkData: room address, parameter frame, address report.
void DoorBusStart();
// A queued order, sent as a plain or a coded frame.
void HandleQueuedOrder(const OrderMsg& msg);
// A frame from the indoor stations (0x10 removed, after the echo rule).
void DispatchFrame(const uint8_t frame[kFrameSize]);
