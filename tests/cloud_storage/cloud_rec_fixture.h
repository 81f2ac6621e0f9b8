#pragma once
// Cloud recording of a device online on mosquitto, with the test cloud's API and
// its object-storage stub (port 443, host names of storage.test) in a network
// namespace of its own. A feeder thread puts an H.264 stream made by ffmpeg and an
// 8 kHz sine (16-bit PCM) into ring-buffer channels 0 and 9 in real time; the
// slices the stub keeps are read back with an independent parser and decrypted
// with OpenSSL.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/cloud_oss/oss_fixture.h"
#include "tests/support/lines.h"
#include "tests/support/md5_hex.h"
#include "tests/support/online_device.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace cloudrec_test {

inline constexpr char kMediaKey[] = "Mk7pQ2xR9tV4yN6w";
inline constexpr char kPicKey[] = "k3Y9pQ2wE5rT7uI1";
inline constexpr char kMediaDir[] = "/media/dev01/";
inline constexpr int kFps = 25;
inline constexpr uint32_t kAudioChunk = 640;  // 40 ms of 8 kHz 16-bit mono

// One access unit of the source stream.
struct SourceFrame {
  std::string bytes;
  bool key = false;
};

// One record of a slice as the cloud would read it (data decrypted).
struct Record {
  uint32_t type = 0;
  uint64_t timestamp = 0;
  uint64_t pts = 0;
  std::string data;
  bool decrypted = true;  // false: an encrypted record that did not decrypt
};

struct Slice {
  uint32_t group = 0;
  uint32_t offset = 0;
  std::vector<Record> records;
};

// A picture-like byte string (JPEG markers around random bytes).
std::string picture_bytes(size_t size, unsigned seed);
using zubo_test::md5_hex;
// Parses a slice object; encrypted records (I frames and audio) decrypted with key.
bool parse_slice(const std::string& object, const std::string& key, std::vector<Record>* out);

class CloudRecTest : public zubo_test::OnlineDeviceTest {
 protected:
  // The camera's event-message DP (raw 185).
  std::string dp_schema() const override { return R"([{"id":185,"mode":"ro","type":"raw"}])"; }
  void SetUp() override;
  void TearDown() override;

  // Registers the device: the media storage configuration with this store mode
  // ("alltime", "event", anything else), the slice limit, the media key.
  void register_device(const std::string& mode, const std::string& media_key = kMediaKey, int mtu = 3);
  // Makes the source stream: seconds of 640x360 at 25 fps with this GOP and bit rate.
  void make_source(int seconds, int gop, int kbps = 500);
  // The stream description the application would give.
  IpcMediaInfo media_info(int bitrate = 1024) const;
  // Starts the feeder: every frame of the source, in real time from now; stamps
  // start at stamp_ms (0: the wall clock). Held, it waits for release_feeding()
  // before its first frame, and its time counts from then.
  void start_feeding(uint64_t stamp_ms = 0, bool held = false);
  void release_feeding();
  void wait_fed();
  void stop_feeding();
  int init_recording(int bitrate = 1024);

  // The slices the stub keeps, by (group, offset).
  std::map<std::pair<uint32_t, uint32_t>, std::string> slice_objects();
  std::vector<Slice> slices(const std::string& key = kMediaKey);
  // Waits until at least n slices are kept.
  bool wait_slices(size_t n, int ms = 30000);
  // Bodies the cloud kept of one upload kind ("notify_start", "notify_stop", "report_event").
  std::vector<zubo_test::Json> uploads(const char* kind);
  bool wait_uploads(const char* kind, size_t n, int ms = 30000);
  // API calls of one name since the last take.
  int take_api_calls(const std::string& api);
  // Publishes a cloud message of protocol with data.
  void publish(int protocol, const std::string& data);
  // Moves the process's monotonic clock on, never back (the POSIX clock stays with
  // the host's).
  void advance_s(uint32_t seconds);
  // Decodes the video records as an Annex B stream: frame and key-frame counts by
  // ffprobe, and the framemd5 lines of the decode.
  struct Decoded {
    int frames = -1;
    int key_frames = -1;
    std::string framemd5;
  };
  Decoded decode(const std::string& annexb);

  std::string object(const std::string& key) { return cloud_->object(key); }
  // Keys of the stored objects that end with tail.
  std::vector<std::string> object_keys(const std::string& tail);
  // Puts the application's snapshot file in place.
  void put_snapshot(const std::string& picture);
  // A picture decrypted with the cloud's picture key by the independent reader.
  std::string decrypt_picture(const std::string& blob);
  // The next raw DP 185 report's bytes ("" when none came within ms).
  std::string next_event_message(int ms = 20000);

  oss_test::Provider provider_;
  std::vector<SourceFrame> video_;
  std::string pcm_;
  // The device's log lines; never destroyed, since device threads may still log
  // while a case ends.
  static zubo_test::Lines& device_log() {
    static zubo_test::Lines& lines = *new zubo_test::Lines;
    return lines;
  }
  zubo_test::Lines& log_ = device_log();
  std::atomic<size_t> fed_{0};
  std::atomic<bool> feeding_{false};
  std::atomic<bool> released_{true};
  std::thread feeder_;
};

}  // namespace cloudrec_test
