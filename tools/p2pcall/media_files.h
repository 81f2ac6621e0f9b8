#pragma once
// Media of a WebRTC call from and to files: an Annex-B H.264 file sent at 25 frames
// a second and a PCMU (mu-law, 8 kHz) file sent in 20 ms frames, both in real time
// from the moment they start; received audio appended to a file as it comes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "p2p/src/zubo_rtc.h"
#include "tools/p2pcall/h264_units.h"

namespace media_files {

using Say = std::function<void(const std::string&)>;

inline std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One frame pushed; false when the session's media lists are closed or gone.
inline bool push(int handle, const std::string& bytes, int type, uint64_t at_us) {
  rtc_frame_t f{};
  f.data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
  f.length = static_cast<int32_t>(bytes.size());
  f.pts = at_us;
  f.timestamp = at_us / 1000;
  f.type = type;
  return zubo_p2p_rtc_send_frame(handle, &f) >= 0;
}

// Sends the file's access units, one every 40 ms from start; says "video-sent N".
inline void send_video(int handle, const std::string& path, std::chrono::steady_clock::time_point start,
                       const Say& say) {
  constexpr uint64_t kFrameUs = 40000;
  int sent = 0;
  for (const h264_units::Unit& u : h264_units::split(read_all(path))) {
    const uint64_t at_us = static_cast<uint64_t>(sent) * kFrameUs;
    std::this_thread::sleep_until(start + std::chrono::microseconds(at_us));
    if (!push(handle, u.bytes, u.key ? 2 : 1, at_us)) break;
    ++sent;
  }
  say("video-sent " + std::to_string(sent));
}

// Sends the file in 160-byte frames, one every 20 ms from start; says "audio-sent N".
inline void send_audio(int handle, const std::string& path, std::chrono::steady_clock::time_point start,
                       const Say& say) {
  constexpr size_t kFrame = 160;
  constexpr uint64_t kFrameUs = 20000;
  const std::string data = read_all(path);
  int sent = 0;
  for (size_t at = 0; at + kFrame <= data.size(); at += kFrame) {
    const uint64_t at_us = static_cast<uint64_t>(sent) * kFrameUs;
    std::this_thread::sleep_until(start + std::chrono::microseconds(at_us));
    if (!push(handle, data.substr(at, kFrame), 0, at_us)) break;
    ++sent;
  }
  say("audio-sent " + std::to_string(sent));
}

// Appends every received audio frame to the file and says "audio LENGTH PTS" for each,
// until the session's lists close or the session goes.
inline void save_audio(int handle, const std::string& path, const Say& say) {
  std::ofstream out(path, std::ios::binary);
  uint8_t buf[512];
  for (;;) {
    rtc_frame_t f{};
    f.data = buf;
    f.capacity = sizeof(buf);
    const int n = zubo_p2p_rtc_recv_frame(handle, &f);
    if (n < 0) return;
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    out.write(reinterpret_cast<const char*>(buf), f.length);
    out.flush();
    say("audio " + std::to_string(f.length) + " " + std::to_string(f.pts));
  }
}

}  // namespace media_files
