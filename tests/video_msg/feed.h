#pragma once
// Media for the video-message tests: ffmpeg-made H.264 (channel 0 1280x720, channel
// 1 640x360, 25 fps, a key frame every second) and a 440 Hz sine in 8 kHz 16-bit
// PCM (channel 9, 40 ms frames), appended to the ring buffer in real time by a
// thread of the feed. Frame n carries pts n x 40 ms, so a recorded frame names
// the bytes it must hold.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tools/p2pcall/h264_units.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace vmsg_test {

inline constexpr int kFps = 25;
inline constexpr uint64_t kFrameUs = 1000000 / kFps;
inline constexpr int kAudioRate = 8000;
inline constexpr int kAudioFrameSamples = kAudioRate / kFps;

// The application's stream description with channel 0 at main_kbps.
IpcMediaInfo media_info(int main_kbps = 1024);

// A file of the test media, made once per build tree: "main.h264", "sub.h264",
// "picture.jpg" ("" when ffmpeg failed).
std::string media_file(const std::string& name);

class Feed {
 public:
  ~Feed() { stop(); }
  // Loads the streams, inits ring channels 0, 1 and 9 and starts appending.
  bool start();
  void stop();
  // The bytes appended with that pts ("" for a pts never appended).
  std::string video(uint64_t pts) const;
  std::string audio(uint64_t pts) const;
  // Whether the frame of that pts is a key frame.
  bool key(uint64_t pts) const;
  uint64_t ticks() const { return ticks_.load(); }

 private:
  void run();
  std::vector<h264_units::Unit> main_, sub_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> ticks_{0};
};

}  // namespace vmsg_test
