#pragma once
// Test writer: feeds the ring buffer's channel 0 with an ffmpeg-made H.264 clip
// (looped) and channel 9 with a 16-bit PCM sine, one 40 ms audio frame beside
// every video frame, on synthetic timestamps that may run faster than real time.
// It keeps what it fed, and holds back while the stream storage's reader lags.
#include <cstdint>
#include <string>
#include <vector>

namespace ss_test {

using Bytes = std::vector<uint8_t>;

// One access unit in Annex B form (parameter sets before every IDR).
struct Clip {
  std::vector<Bytes> frames;
  std::vector<bool> idr;
};
// testsrc at 25 fps, 160x120, the given GOP, no B frames (made once per process and GOP).
const Clip& h264_clip(int frames, int gop);

// A fed frame.
struct Fed {
  uint32_t type;  // 0 P, 1 I, 3 audio
  uint64_t timestamp;
  uint64_t pts;
  Bytes data;
};

class TestWriter {
 public:
  // Video frame i gets timestamp startMs + i * 40 and pts i * 40000 (the same
  // for its audio frame).
  TestWriter(const Clip& clip, uint64_t startMs) : clip_(clip), startMs_(startMs) {}
  // Feeds n more frame pairs.
  void feed(int n);
  // Waits until the storage's reader has taken every fed video frame (while it records).
  void drain();
  // Moves the timestamps of later frames by deltaMs (a clock set forward or back);
  // pts stay continuous.
  void jump(int64_t deltaMs) { offsetMs_ += deltaMs; }
  // Skips frames of the clip so that the next video frame is an I frame.
  void align_to_idr();
  uint64_t next_timestamp() const;
  const std::vector<Fed>& fed() const { return fed_; }
  static constexpr uint32_t kAudioBytes = 640;  // 40 ms at 8000 Hz, 16 bits

 private:
  void wait_reader();
  const Clip& clip_;
  uint64_t startMs_;
  int64_t offsetMs_ = 0;
  uint64_t index_ = 0;  // frames fed
  size_t clipPos_ = 0;
  std::vector<Fed> fed_;
};

}  // namespace ss_test
