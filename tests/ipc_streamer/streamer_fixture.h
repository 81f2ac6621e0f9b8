#pragma once
// The cloud streamer of a device online on mosquitto with the test cloud, in a
// network namespace of its own: ring channels 0, 1 and 9 fed in real time with
// ffmpeg-made H.264 (1280x720, 640x360, 25 fps) and an 8 kHz sine, the gateway
// stub (tools/testcloud/gateway.py) on loopback, and a fake application that
// records the streamer's events and talk-back audio.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/lines.h"
#include "tests/support/md5_hex.h"
#include "tests/support/online_device.h"
#include "tests/support/testcloud.h"
#include "zubo_ipc_sdk/TStreamer/tstreamer.h"

namespace streamer_test {

inline constexpr char kMediaKey[] = "m3diaK3ym3diaK3y";
inline constexpr char kUser[] = "gw-user-01";
inline constexpr char kPassword[] = "Gw-Pass-0123456789";
inline constexpr char kSession[] = "sess-0001";
inline constexpr int kSineHz = 1000;
inline constexpr int kFrameUs = 40000;

using zubo_test::md5_hex;

// What the fake application received.
struct TalkRecord {
  std::string data;
  uint32_t codec, rate, bits, channels;
  int context;
};
struct App {
  std::mutex lock;
  std::vector<int> events;  // event ids; each argument record's first word was 3 (else -1 is recorded)
  std::vector<TalkRecord> talk;
  std::vector<int> event_list() {
    std::lock_guard g(lock);
    return events;
  }
  size_t talk_count() {
    std::lock_guard g(lock);
    return talk.size();
  }
};
App& app();

// The gateway stub and its control port.
class Gateway {
 public:
  explicit Gateway(const std::string& out_dir);
  ~Gateway();
  bool ready() const { return fd_ >= 0; }
  int port() const { return port_; }
  // One control command; its answer, null when none came or it was refused.
  zubo_test::Json command(const std::string& json);
  bool ok(const std::string& json) { return command(json) != nullptr; }
  // "state" members.
  int connections();
  int authed();
  std::vector<std::string> errors();
  std::vector<int> connection_ms();
  // Frame log entries from since on.
  zubo_test::Json frames(size_t since = 0);

 private:
  zubo_test::ChildProcess child_;
  int fd_ = -1;
  int port_ = 0;
  std::string pending_;
};

// A frame the gateway logged.
struct Seen {
  int type, stream;
  uint32_t seq;
  uint64_t pts;
  int size;
  int conn;  // 1 for the gateway's first connection
};
std::vector<Seen> seen(const zubo_test::Json& frames);

class StreamerTest : public zubo_test::OnlineDeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Whether the P2P transfer service starts the streamer (else the test does).
  virtual bool via_transfer() const { return false; }

  // Publishes a "wg" request as the cloud does; extra members replace defaults.
  void request(const std::string& session, int stream_type, const std::string& user = kUser,
               int port = -1, const std::string& key_md5 = md5_hex(kMediaKey));
  void stop(const std::string& session);
  // Publishes a marker and waits until the device handled it (every earlier
  // message was handled then).
  void sync_mqtt();
  uint32_t sessions();
  bool wait_event_count(int event, size_t n, int ms = 20000);
  size_t event_count(int event);
  // Frames the gateway logged of a stream bit.
  size_t frame_count(int stream);
  // Waits until the gateway holds at least n more frames of every stream in mask.
  bool wait_frames(int mask, size_t n, int ms = 20000);
  std::string out_file(const std::string& name) const { return out_ + "/" + name; }

  std::unique_ptr<Gateway> gw_;
  IpcMediaInfo media_{};
  TStreamer* streamer_ = nullptr;
  std::string out_;
  zubo_test::Lines log_;
  int markers_ = 0;

 private:
  void feed();
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
  std::vector<std::string> main_, sub_;
  std::vector<bool> main_key_, sub_key_;
};

}  // namespace streamer_test
