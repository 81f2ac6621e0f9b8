#pragma once
// Door-bus link layer: the serial line shared with the indoor stations (9600
// 8N1), the 12-byte frame, the receiver with its ring of complete frames, the
// frames awaiting their echo, and the order queue through which any thread asks
// ProcessTalkData to send a frame.
#include <cstddef>
#include <cstdint>

inline constexpr int kSerialDevices = 3;
inline constexpr int kDoorBusPort = 2;
inline constexpr size_t kFrameSize = 12;
inline constexpr size_t kFrameBodySize = 10;  // bytes between STX and ETX
inline constexpr uint8_t kFrameStx = 0x02;
inline constexpr uint8_t kFrameEtx = 0x03;
inline constexpr uint8_t kFrameOffset = 0x10;
inline constexpr int kRingSlots = 10;
inline constexpr long kOrderMsgType = 1239;

extern const char SerialDeviceTable[kSerialDevices][15];
extern int SerialFds[kSerialDevices];

// One message of the order queue (text length 4).
struct OrderMsg {
  long type;  // kOrderMsgType
  uint8_t order;
  uint8_t value1;
  uint8_t value2;
  uint8_t target;  // coded orders (order > 31): the flag
};

// The order queue, created (empty) on first use.
int OrderQueue();
// Removes the order queue from the system (at program end).
void RemoveOrderQueue();

int StartTalkProcess();
int SerialOpen(int index);
int SerialConfigure();
void SerialLinkInit(int port);
int SerialWrite(int port, const uint8_t frame[kFrameSize]);
int SerialRead(int port, uint8_t buffer[kFrameSize]);
// Sends STX, the ten body bytes and ETX; the frame then awaits its echo.
int SerialSendFrame(const uint8_t body[kFrameBodySize], int port);
// Sum of the first nine body bytes, OR 0x80.
uint8_t FrameChecksum(const uint8_t* body);
void SerialRecvByte(int port, uint8_t byte);
void SerialLinkTick(int port);
// 1 when a received frame (0x10 removed, byte 0 = 0) was taken, else 0.
int SerialFetchFrame(uint8_t buffer[kFrameSize], int port);
// Echo rule: true (and the sent frame released) when the fetched frame is the
// unit's own frame heard back on the shared line.
bool TakeOwnEcho(const uint8_t frame[kFrameSize]);

int SendOrderMsg(uint8_t order, uint8_t value1, uint8_t value2, uint8_t target);
int SendCodedOrderMsg(uint8_t order, uint8_t flag);

// One pass of ProcessTalkData after its start: one queued order, then up to
// 10 ms waiting for the port and the received bytes.
void TalkDataPass();
