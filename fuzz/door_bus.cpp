// Bytes on the door bus, as an indoor station (or noise on the shared line)
// sends them, through the unit's receive pass: the serial port is one end of a
// socket pair, the input's bytes arrive at its other end, and each pass reads,
// frames, checks the echo and dispatches as the talk thread does. The first
// byte of the input picks the floor model.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/Control/CallData.h"
#include "src/Control/DoorBus.h"
#include "src/Control/DoorOrders.h"
#include "src/Control/Gpio.h"
#include "src/Control/I2c.h"
#include "tests/support/order_queue.h"

namespace {

struct Bus {
  int unit = -1;
  int station = -1;
};

const Bus& bus() {
  static const Bus b = [] {
    fuzz::board_root();
    I2cInit();
    GpioInit();
    zubo_test::own_order_queue();
    int fds[2];
    fuzz::check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "no socket pair");
    for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SerialFds[kDoorBusPort] = fds[0];
    SerialLinkInit(kDoorBusPort);
    return Bus{fds[0], fds[1]};
  }();
  return b;
}

int unread(int fd) {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// What the unit sent is taken off the line, so its writes never block.
void drain_station(int fd) {
  uint8_t sink[512];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

void dispatch_received() {
  uint8_t frame[kFrameSize];
  while (SerialFetchFrame(frame, kDoorBusPort)) {
    fuzz::check(frame[0] == 0, "fetched frame without its cleared first byte");
    if (!TakeOwnEcho(frame)) DispatchFrame(frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bus& b = bus();
  if (size == 0) return 0;
  FloorModel = data[0] & 1;
  ++data;
  --size;
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = write(b.station, data + sent, size - sent);
    if (n > 0) sent += static_cast<size_t>(n);
    while (unread(b.unit) > 0) {
      TalkDataPass();
      drain_station(b.station);
    }
  }
  dispatch_received();
  // Orders the frames queued are sent as the talk thread would.
  OrderMsg msg{};
  while (msgrcv(OrderQueue(), &msg, 4, 0, IPC_NOWAIT) == 4) {
    HandleQueuedOrder(msg);
    drain_station(b.station);
  }
  return 0;
}
