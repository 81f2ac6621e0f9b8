// Indoor station on the door bus: owns the master side of a pseudo-terminal whose
// slave side appears at SIM_DOOR_BUS_PATH below the board root.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "platform/host/sim_internal.h"
#include "platform/sim.h"

namespace fs = std::filesystem;

using Frame = std::array<uint8_t, SIM_DOOR_BUS_FRAME>;

// Shared between the pump thread and the callers. frames and the ready condition are guarded by
// mutex, while partial is touched only by the pump thread through assemble.
struct SimStation {
  int master = -1;
  int slave = -1;  // held open so the master never sees a hang-up between the unit's opens
  bool echo = true;
  SimFrameCallback on_frame = nullptr;
  void* arg = nullptr;
  std::atomic<bool> stop{false};
  std::thread pump;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Frame> frames;
  std::vector<uint8_t> partial;
};

namespace {

constexpr uint8_t kStx = 0x02;

// The master is non-blocking, so on EAGAIN the loop waits up to 100 ms for room and retries. Any
// other error or zero-byte write drops the remaining bytes without reporting.
void write_all(int fd, const uint8_t* bytes, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, bytes, len);
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return;
    bytes += n;
    len -= size_t(n);
  }
}

// Frames start at STX and are SIM_DOOR_BUS_FRAME bytes long; bytes before an
// STX are line noise and dropped.
void assemble(SimStation* st, const uint8_t* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    // Example: bytes 55 02 … drop the 55 and start the frame at 02. Once a frame has begun,
    // further STX bytes are ordinary data.
    if (st->partial.empty() && bytes[i] != kStx) continue;
    st->partial.push_back(bytes[i]);
    if (st->partial.size() < SIM_DOOR_BUS_FRAME) continue;
    Frame frame;
    std::copy(st->partial.begin(), st->partial.end(), frame.begin());
    st->partial.clear();
    uint64_t ms = sim_now_ms();
    plat_event("serial", "station rx %s", sim_hex(frame.data(), frame.size()).c_str());
    // The callback runs on the pump thread, without the mutex and before the frame is queued for
    // sim_station_recv.
    if (st->on_frame) st->on_frame(frame.data(), ms, st->arg);
    std::lock_guard lock(st->mutex);
    st->frames.push_back(frame);
    st->ready.notify_all();
  }
}

void pump(SimStation* st) {
  pthread_setname_np(pthread_self(), "sim_station");
  uint8_t buf[256];
  while (!st->stop) {
    pollfd p{st->master, POLLIN, 0};
    // The 20 ms poll timeout bounds how long sim_station_close waits for the thread to see stop.
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::read(st->master, buf, sizeof buf);
    if (n <= 0) continue;
    // With echo on, received bytes are written back to the master, so the unit reads on the slave
    // what it sent.
    if (st->echo) write_all(st->master, buf, size_t(n));
    assemble(st, buf, size_t(n));
  }
}

}  // namespace

std::string sim_hex(const uint8_t* bytes, size_t len) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < len; ++i) {
    // The first byte has no leading space: {0x02,0x1a} gives "02 1a".
    std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", bytes[i]);
    text += byte;
  }
  return text;
}

SimStation* sim_station_open(bool echo, SimFrameCallback on_frame, void* arg) {
  sim_prepare_board();
  auto* st = new SimStation;
  st->echo = echo;
  st->on_frame = on_frame;
  st->arg = arg;
  char name[128];
  st->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Each step runs only if the previous one succeeded. Fields that are still -1 and the unstarted
  // thread let sim_station_close release whatever was opened.
  if (st->master < 0 || grantpt(st->master) != 0 || unlockpt(st->master) != 0 ||
      ptsname_r(st->master, name, sizeof name) != 0 ||
      (st->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    sim_station_close(st);
    return nullptr;
  }
  termios tio{};
  tcgetattr(st->slave, &tio);
  // Raw mode makes the terminal pass bytes unchanged, with no line buffering, echo or character
  // translation of its own.
  cfmakeraw(&tio);
  tcsetattr(st->slave, TCSANOW, &tio);
  // Non-blocking mode is what write_all's EAGAIN branch relies on.
  fcntl(st->master, F_SETFL, fcntl(st->master, F_GETFL) | O_NONBLOCK);
  std::string link = plat_path(SIM_DOOR_BUS_PATH);
  std::error_code ec;
  fs::create_directories(fs::path(link).parent_path(), ec);
  // Any link left by an earlier station is replaced; the new link points at this pseudo-terminal's
  // slave name.
  fs::remove(link, ec);
  fs::create_symlink(name, link, ec);
  if (ec) {
    sim_station_close(st);
    return nullptr;
  }
  plat_event("serial", "station ready %s", name);
  // The pump starts last, after every field it reads is set.
  st->pump = std::thread(pump, st);
  return st;
}

int sim_station_send(SimStation* st, const uint8_t* bytes, size_t len) {
  if (!st || !bytes) return -1;
  plat_event("serial", "station tx %s", sim_hex(bytes, len).c_str());
  write_all(st->master, bytes, len);
  return 0;
}

int sim_station_recv(SimStation* st, uint8_t frame[SIM_DOOR_BUS_FRAME], int timeout_ms) {
  if (!st) return -1;
  std::unique_lock lock(st->mutex);
  // Returns 1 with the oldest frame, 0 when the timeout passes with none queued, and -1 for a null
  // station.
  if (!st->ready.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [st] { return !st->frames.empty(); }))
    return 0;
  std::copy(st->frames.front().begin(), st->frames.front().end(), frame);
  st->frames.pop_front();
  return 1;
}

void sim_station_close(SimStation* st) {
  if (!st) return;
  st->stop = true;
  // The thread is joined before the descriptors close, so the pump never reads a closed
  // descriptor.
  if (st->pump.joinable()) st->pump.join();
  std::error_code ec;
  if (fs::is_symlink(plat_path(SIM_DOOR_BUS_PATH), ec)) fs::remove(plat_path(SIM_DOOR_BUS_PATH), ec);
  if (st->slave >= 0) ::close(st->slave);
  if (st->master >= 0) ::close(st->master);
  delete st;
}
