/*
 * Drives the door bus on serial port 2 from the ProcessTalkData thread, which repeats
 * TalkDataPass: take one order from a System V message queue, wait up to 10 ms for input, feed
 * each byte to the receiver, age the sent frames, then fetch one complete frame and dispatch it
 * unless it is the unit's own echo. Sent frames are stored stripped of the 0x10 offset with byte 0
 * set to zero, the form a fetched frame has, so the echo check is a byte compare. The sent-frame
 * ring is guarded by gTxMutex; the received ring is touched only by the talk thread.
 */
#include "src/Control/DoorBus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/msg.h>
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/device.h"
#include "platform/system.h"
#include "src/Common/AppLog.h"
#include "src/Control/AppThread.h"
#include "src/Control/CallData.h"
#include "src/Control/DoorOrders.h"
#include "src/Control/Gpio.h"

const char SerialDeviceTable[kSerialDevices][15] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2"};
int SerialFds[kSerialDevices] = {-1, -1, -1};

namespace {

constexpr size_t kOrderMsgText = 4;
// Counted in passes that read bytes, not in time: SerialLinkTick runs only after a read.
constexpr int kEchoWaitTicks = 900;  // link ticks a sent frame awaits its echo
constexpr int kPollMs = 10;
// Byte 0 of a received slot marks it full; fetching clears it.
constexpr uint8_t kSlotOccupied = 2;

// A sent frame awaiting its echo, kept as a fetched frame would look.
struct TxSlot {
  uint8_t frame[kFrameSize];
  int ticksLeft;
};

struct SerialLinkState {
  // Sent frames; guarded by txMutex (senders on several threads).
  TxSlot tx[kRingSlots];
  uint8_t txWrite;
  // Receiver, run by ProcessTalkData alone.
  uint8_t rx[kRingSlots][kFrameSize];
  uint8_t rxBuffer[kFrameSize];
  uint8_t rxIndex;
  uint8_t inFrame;
  uint8_t rxWrite;
  uint8_t rxRead;
};

SerialLinkState gLink[kSerialDevices];
std::mutex gTxMutex;

bool ValidPort(int port) { return port >= 0 && port < kSerialDevices; }

// A frame as the receiver hands it on: 0x10 taken off every byte of 0x10 or more.
void StripOffset(const uint8_t* in, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = in[i] >= kFrameOffset ? in[i] - kFrameOffset : in[i];
}

// The special frame (byte 1 = 0x01) carries its own check: byte 5 is the sum
// of bytes 2 to 4 and byte 6 is 0x55. It opens the gate when byte 3 or 4 is set.
bool GateFrame(const uint8_t* raw) {
  return raw[1] == 0x01 && raw[6] == 0x55 && raw[5] == uint8_t(raw[2] + raw[3] + raw[4]) &&
         (raw[3] != 0 || raw[4] != 0);
}

void FrameEnd(SerialLinkState& link) {
  link.inFrame = 0;
  // ETX is not yet stored, so a whole frame leaves rxIndex at 11: STX at 0 and the body at 1 to
  // 10.
  if (link.rxIndex != kFrameSize - 1) return;  // STX lost: not a whole frame
  const uint8_t* raw = link.rxBuffer;
  // Checked on the raw bytes before the checksum, so the gate pulses even when byte 10 does not
  // match.
  if (GateFrame(raw)) GateRelayPulse();
  if (FrameChecksum(raw + 1) != raw[10]) return;
  uint8_t* slot = link.rx[link.rxWrite];
  // A full ring drops the new frame rather than overwrite an unread one.
  if (slot[0] == kSlotOccupied) return;  // ring full
  StripOffset(raw + 1, slot + 1, kFrameBodySize);
  slot[kFrameSize - 1] = kFrameEtx;
  slot[0] = kSlotOccupied;
  link.rxWrite = uint8_t((link.rxWrite + 1) % kRingSlots);
}

void ProcessTalkData() {
  APP_LOG_THREAD_START();
  // Cleared before the bus starts, so only this run's frames can set it.
  FloorModel = 0;
  OrderQueue();
  DoorBusStart();
  while (AppThreadsRunning()) TalkDataPass();
}

}  // namespace

int OrderQueue() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Orders left by an earlier run (a queued unlock) are never replayed.
    key_t key = plat_ipc_key("./", 127);
    if (key != IPC_PRIVATE) {
      int old = msgget(key, 0);
      if (old >= 0) msgctl(old, IPC_RMID, nullptr);
    }
    gDeviceState.OrderQueueId = msgget(key, IPC_CREAT | 0666);
    if (gDeviceState.OrderQueueId < 0) APP_LOG_ERR("msgget fail");
  });
  return gDeviceState.OrderQueueId;
}

void RemoveOrderQueue() {
  // The exchange removes the queue only once, even when this is called twice.
  const int id = gDeviceState.OrderQueueId.exchange(-1);
  if (id >= 0) msgctl(id, IPC_RMID, nullptr);
}

int SerialOpen(int index) {
  if (!ValidPort(index)) return -1;
  int fd = plat_dev_open(SerialDeviceTable[index], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) std::printf("HiSerial Can't Open Serial HiSerDevice\n");
  return fd;
}

int SerialConfigure() {
  int fd = SerialOpen(kDoorBusPort);
  if (fd < 0) return -1;
  termios tio{};
  tcgetattr(fd, &tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  // Sets 8 data bits, no parity, one stop bit and no flow control, with the modem lines ignored.
  tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CREAD | CLOCAL;
  tio.c_iflag = (tio.c_iflag & ~(IXON | IXOFF | IXANY | INPCK | ISTRIP | ICRNL | INLCR | IGNCR)) | IGNPAR;
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG | IEXTEN);
  int rc = tcsetattr(fd, TCSANOW, &tio);
  // This descriptor only sets the line; StartTalkProcess opens the port again for use.
  plat_dev_close(fd);
  return rc;
}

void SerialLinkInit(int port) {
  if (!ValidPort(port)) return;
  std::lock_guard lock(gTxMutex);
  gLink[port] = SerialLinkState{};
}

int SerialWrite(int port, const uint8_t frame[kFrameSize]) {
  ssize_t n = ValidPort(port) ? plat_dev_write(SerialFds[port], frame, kFrameSize) : -1;
  if (n != ssize_t(kFrameSize)) {
    std::printf("s32Ret=%#x,fuc:%s,line:%d\n", unsigned(n), "SerialWrite", 144);
    return 255;
  }
  std::printf("SerialWrite 0x%x\n", frame[1]);
  return 0;
}

int SerialRead(int port, uint8_t buffer[kFrameSize]) {
  if (!ValidPort(port)) return -1;
  ssize_t n = plat_dev_read(SerialFds[port], buffer, kFrameSize);
  return n < 0 ? -1 : int(n);
}

uint8_t FrameChecksum(const uint8_t* body) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 9; ++i) sum = uint8_t(sum + body[i]);
  // E.g. a sum of 0x13 gives 0x93; the top bit keeps the checksum apart from STX and ETX.
  return sum | 0x80;
}

int SerialSendFrame(const uint8_t body[kFrameBodySize], int port) {
  if (!ValidPort(port)) return -1;
  uint8_t wire[kFrameSize];
  wire[0] = kFrameStx;
  std::memcpy(wire + 1, body, kFrameBodySize);
  wire[kFrameSize - 1] = kFrameEtx;
  std::lock_guard lock(gTxMutex);
  SerialLinkState& link = gLink[port];
  TxSlot& slot = link.tx[link.txWrite];
  slot.frame[0] = 0;
  // Copies the ten body bytes and ETX; ETX is below 0x10 and so stays unchanged.
  StripOffset(wire + 1, slot.frame + 1, kFrameSize - 1);
  slot.ticksLeft = kEchoWaitTicks;
  // Slots are reused in turn: the eleventh send overwrites the first, whether it was echoed or
  // not.
  link.txWrite = uint8_t((link.txWrite + 1) % kRingSlots);
  // Written under the lock, so frames from different threads do not interleave on the line.
  return SerialWrite(port, wire);
}

void SerialRecvByte(int port, uint8_t byte) {
  if (!ValidPort(port)) return;
  SerialLinkState& link = gLink[port];
  // STX restarts the frame at any point, dropping a partial one.
  if (byte == kFrameStx) {
    link.rxIndex = 0;
    link.inFrame = 1;
  } else if (byte == kFrameEtx && link.inFrame) {
    FrameEnd(link);
  }
  link.rxBuffer[link.rxIndex] = byte;
  // Wraps at 12, so bytes that arrive without STX never run past the buffer.
  link.rxIndex = uint8_t((link.rxIndex + 1) % kFrameSize);
}

void SerialLinkTick(int port) {
  if (!ValidPort(port)) return;
  std::lock_guard lock(gTxMutex);
  for (TxSlot& slot : gLink[port].tx)
    if (slot.ticksLeft > 0) --slot.ticksLeft;
}

int SerialFetchFrame(uint8_t buffer[kFrameSize], int port) {
  if (!ValidPort(port)) return 0;
  SerialLinkState& link = gLink[port];
  uint8_t* slot = link.rx[link.rxRead];
  if (slot[0] != kSlotOccupied) return 0;
  std::memcpy(buffer, slot, kFrameSize);
  // Cleared so the copy matches the form kept in TxSlot.
  buffer[0] = 0;
  slot[0] = 0;
  link.rxRead = uint8_t((link.rxRead + 1) % kRingSlots);
  return 1;
}

bool TakeOwnEcho(const uint8_t frame[kFrameSize]) {
  std::lock_guard lock(gTxMutex);
  for (TxSlot& slot : gLink[kDoorBusPort].tx) {
    // Bytes 0 to 10 are compared, with ETX left out; only the first live match is released, so two
    // equal sends absorb two echoes.
    if (slot.ticksLeft > 0 && std::memcmp(slot.frame, frame, kFrameSize - 1) == 0) {
      slot.ticksLeft = 0;
      return true;
    }
  }
  return false;
}

int SendOrderMsg(uint8_t order, uint8_t value1, uint8_t value2, uint8_t target) {
  OrderMsg msg{kOrderMsgType, order, value1, value2, target};
  // With flag 0 the send waits while the queue is full; 0 is returned in every case.
  msgsnd(OrderQueue(), &msg, kOrderMsgText, 0);
  return 0;
}

int SendCodedOrderMsg(uint8_t order, uint8_t flag) { return SendOrderMsg(order, 0, 0, flag); }

void TalkDataPass() {
  OrderMsg msg{};
  // Type 0 takes any message; at most one order is handled per pass.
  if (msgrcv(OrderQueue(), &msg, kOrderMsgText, 0, IPC_NOWAIT) == ssize_t(kOrderMsgText))
    HandleQueuedOrder(msg);
  int fd = SerialFds[kDoorBusPort];
  if (fd < 0) {
    // Orders are still taken while the port is closed; the sleep keeps each pass paced.
    AppSleepMs(kPollMs);
    return;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kPollMs) <= 0) return;
  if (!(p.revents & POLLIN)) {  // hung up or failed: keep the pace
    AppSleepMs(kPollMs);
    return;
  }
  uint8_t bytes[kFrameSize];
  int n = SerialRead(kDoorBusPort, bytes);
  for (int i = 0; i < n; ++i) SerialRecvByte(kDoorBusPort, bytes[i]);
  SerialLinkTick(kDoorBusPort);
  uint8_t frame[kFrameSize];
  if (SerialFetchFrame(frame, kDoorBusPort) && !TakeOwnEcho(frame)) DispatchFrame(frame);
}

int StartTalkProcess() {
  SerialConfigure();
  SerialFds[kDoorBusPort] = SerialOpen(kDoorBusPort);
  SerialLinkInit(kDoorBusPort);
  StartAppThread("ProcessTalkData", ProcessTalkData);
  return 0;
}
