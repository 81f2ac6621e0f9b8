// WiFi sniffer: monitor mode on wlan0 and the capture thread that hands each
// 802.11 frame, without its radiotap header, to the SDK's callback.
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/packet.h"
#include "src/Control/LedThread.h"
#include "src/Control/WifiHooks.h"

namespace {

constexpr size_t kFrameMax = 4096;       // whole 802.11 frames with their radio header
constexpr size_t kRadioHeaderMax = 512;
constexpr int kReceiveTimeoutMs = 100;  // how long switching off may wait for the thread

struct Sniffer {
  std::mutex mutex;  // serialises switching on and off
  std::atomic<bool> on{false};
  std::atomic<bool> left{false};  // switched off since the last station connect
  std::thread thread;
};

Sniffer gSniffer;

// Radiotap length: the little-endian 16-bit field at byte 2.
size_t RadiotapLength(const uint8_t* frame) { return size_t(frame[2]) | size_t(frame[3]) << 8; }

void SnifferThread(SnifferCallback cb) {
  pthread_setname_np(pthread_self(), "hwl_wf_sniffer");
  std::puts("Sniffer Thread Create\r");
  int fd = plat_packet_socket("wlan0");
  if (fd < 0) {
    std::printf("Sniffer Socket Alloc Fails %d \r\n", errno);
    return;
  }
  timeval timeout{0, kReceiveTimeoutMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  uint8_t frame[kFrameMax];
  while (gSniffer.on && cb != nullptr) {
    ssize_t n = ::recv(fd, frame, sizeof frame, 0);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kReceiveTimeoutMs));
      continue;
    }
    if (n < 4) continue;
    size_t header = RadiotapLength(frame);
    if (header < kRadioHeaderMax && header < size_t(n)) cb(frame + header, uint16_t(size_t(n) - header));
  }
  ::close(fd);
  std::puts("Sniffer Proc Finish\r");
}

}  // namespace

int hwl_wf_sniffer_set(bool en, SnifferCallback cb) {
  std::lock_guard lock(gSniffer.mutex);
  if (en == gSniffer.on) {
    std::printf("Already in status %d\r\n", en ? 1 : 0);
    return 0;
  }
  if (en) {
    IPC_APP_status_event(1);
    std::puts("Enable Sniffer\r");
    hwl_wf_wk_mode_set(WWM_SNIFFER);
    gSniffer.on = true;
    gSniffer.thread = std::thread(SnifferThread, cb);
  } else {
    std::puts("Disable Sniffer\r");
    gSniffer.on = false;
    if (gSniffer.thread.joinable()) gSniffer.thread.join();
    hwl_wf_wk_mode_set(WWM_STATION);
    gSniffer.left = true;
  }
  return 0;
}

bool TakeSnifferLeft() { return gSniffer.left.exchange(false); }
