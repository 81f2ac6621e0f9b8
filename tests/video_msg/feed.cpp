#include "tests/video_msg/feed.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/media_cache.h"
#include "tests/support/ring_feed.h"
#include "tests/support/text_io.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace vmsg_test {

namespace {

constexpr int kLoopFrames = 100;  // the streams loop every 4 s

// The ffmpeg command line writing one media file to out.
std::string command_for(const std::string& name, const std::string& out) {
  const std::string x264 =
      " -c:v libx264 -preset veryfast -profile:v baseline -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0"
      " -bf 0 -x264-params repeat-headers=1 -frames:v " + std::to_string(kLoopFrames) + " -f h264 ";
  if (name == "main.h264") return "-f lavfi -i testsrc=size=1280x720:rate=25 -b:v 1M" + x264 + out;
  if (name == "sub.h264") return "-f lavfi -i testsrc2=size=640x360:rate=25 -b:v 400k" + x264 + out;
  return "-f lavfi -i testsrc=size=640x360:rate=1 -frames:v 1 -f image2 " + out;
}

}  // namespace

IpcMediaInfo media_info(int main_kbps) {
  IpcMediaInfo m{};
  m.channel_enable[E_CHANNEL_VIDEO] = 1;
  m.channel_enable[E_CHANNEL_VIDEO_SUB] = 1;
  m.channel_enable[E_CHANNEL_AUDIO] = 1;
  const int widths[] = {1280, 640};
  const int heights[] = {720, 360};
  const int kbps[] = {main_kbps, 512};
  for (int c = 0; c < 2; ++c) {
    m.video_fps[c] = kFps;
    m.video_gop[c] = kFps;
    m.video_bitrate[c] = kbps[c];
    m.video_width[c] = widths[c];
    m.video_height[c] = heights[c];
    m.video_freq[c] = 90000;
    m.video_codec[c] = MEDIA_CODEC_VIDEO_H264;
  }
  m.audio_codec[E_CHANNEL_AUDIO] = MEDIA_CODEC_AUDIO_PCM;
  m.audio_fps[E_CHANNEL_AUDIO] = kFps;
  m.audio_sample[E_CHANNEL_AUDIO] = kAudioRate;
  m.audio_databits[E_CHANNEL_AUDIO] = 16;
  m.audio_channel[E_CHANNEL_AUDIO] = 0;
  return m;
}

std::string media_file(const std::string& name) {
  return zubo_test::cached_media("video_msg_" + name,
                                 "ffmpeg -nostdin -hide_banner -loglevel error -y " + command_for(name, "{}"));
}

bool Feed::start() {
  const std::string main = media_file("main.h264");
  const std::string sub = media_file("sub.h264");
  if (main.empty() || sub.empty()) return false;
  main_ = h264_units::split(zubo_test::file_text(main));
  sub_ = h264_units::split(zubo_test::file_text(sub));
  if (main_.size() != kLoopFrames || sub_.size() != kLoopFrames || !main_[0].key) return false;
  if (zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO, 1024, kFps, 10, nullptr) != 0 ||
      zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO_SUB, 512, kFps, 10, nullptr) != 0 ||
      zubo_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 128, kFps, 10, nullptr) != 0) {
    return false;
  }
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void Feed::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

std::string Feed::video(uint64_t pts) const {
  if (pts % kFrameUs != 0 || pts / kFrameUs >= ticks_.load()) return "";
  return main_[pts / kFrameUs % kLoopFrames].bytes;
}

bool Feed::key(uint64_t pts) const { return main_[pts / kFrameUs % kLoopFrames].key; }

std::string Feed::audio(uint64_t pts) const {
  if (pts % kFrameUs != 0 || pts / kFrameUs >= ticks_.load()) return "";
  std::string out;
  const uint64_t first = pts / kFrameUs * kAudioFrameSamples;
  for (uint64_t k = first; k < first + kAudioFrameSamples; ++k) {
    const auto v = static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 440.0 * double(k) / kAudioRate)));
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return out;
}

void Feed::run() {
  auto next = std::chrono::steady_clock::now();
  for (uint64_t n = 0; running_; ++n) {
    const uint64_t pts = n * kFrameUs;
    ticks_ = n + 1;  // published before the frames, so a reader finds them known
    const std::string pcm = audio(pts);
    zubo_test::append_av(main_[n % kLoopFrames], sub_[n % kLoopFrames],
                         {reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()}, pts);
    next += std::chrono::microseconds(kFrameUs);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace vmsg_test
