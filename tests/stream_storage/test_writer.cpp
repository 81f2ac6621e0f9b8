/*
 * Drives the ring buffer as a camera would for the stream storage tests. h264_clip encodes an
 * ffmpeg test pattern once per (frames, GOP) pair and splits it into Annex B frames. feed appends
 * each clip frame to the video channel and a sine frame with the same timestamp and pts to the
 * audio channel, keeping both in fed_. Before every pair, wait_reader holds back while the
 * storage's reader trails too far, so frames it will read are not overwritten. drain waits until
 * both channels' storage readers reach their heads and the last fed audio frame ends the storage's
 * write buffer. Both waits stop after 20 s or once the storage leaves its recording states.
 */
#include "tests/stream_storage/test_writer.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/mp4/mp4_test_support.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace ss_test {

namespace {

constexpr uint32_t kFrameMs = 40;
constexpr uint32_t kMaxLag = 20;  // frames the storage's reader may trail
constexpr uint32_t kMaxReanchorLag = 100;
// 320 samples of 16 bits give the 640 audio bytes per 40 ms frame at 8000 Hz.
constexpr int kSamplesPerFrame = 320;

Bytes annexb_of(const H264Stream& s, const AccessUnit& u) {
  static const uint8_t kStart[] = {0, 0, 0, 1};
  Bytes out;
  auto put = [&](const Bytes& nal) {
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), nal.begin(), nal.end());
  };
  if (u.idr) {
    put(s.sps);
    put(s.pps);
  }
  for (const Bytes& nal : u.nals) put(nal);
  return out;
}

Bytes sine_frame(uint64_t index) {
  Bytes out(TestWriter::kAudioBytes);
  for (int k = 0; k < kSamplesPerFrame; ++k) {
    // The sample index runs on across frames, e.g. frame 2 starts at n = 640, so the 440 Hz tone
    // has no break; samples are stored low byte first.
    const double n = static_cast<double>(index * kSamplesPerFrame + static_cast<uint64_t>(k));
    const auto v = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * n / 8000.0));
    out[2 * k] = static_cast<uint8_t>(v & 0xFF);
    out[2 * k + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  }
  return out;
}

bool recording() {
  const uint32_t st = g_ss_mgr.status.load();
  return st == SS_STATUS_START || st == SS_STATUS_RECORDING || st == SS_STATUS_RESTART;
}

}  // namespace

const Clip& h264_clip(int frames, int gop) {
  // Clips are cached per (frames, GOP) and returned by reference; std::map does not move its
  // elements on insert, so earlier references stay valid.
  static std::map<std::pair<int, int>, Clip> clips;
  Clip& clip = clips[{frames, gop}];
  if (!clip.frames.empty()) return clip;
  const std::string out = "/tmp/ss-clip-" + std::to_string(getpid()) + "-" + std::to_string(gop) + ".h264";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -frames:v " +
                          std::to_string(frames) + " -pix_fmt yuv420p -c:v libx264 -g " + std::to_string(gop) +
                          " -keyint_min " + std::to_string(gop) +
                          " -sc_threshold 0 -bf 0 -x264-params repeat-headers=1 -f h264 '" + out + "'";
  EXPECT_EQ(run_command(cmd).status, 0) << cmd;
  const H264Stream s = split_annexb(read_file(out));
  unlink(out.c_str());
  for (const AccessUnit& u : s.units) {
    clip.frames.push_back(annexb_of(s, u));
    clip.idr.push_back(u.idr);
  }
  EXPECT_EQ(clip.frames.size(), static_cast<size_t>(frames));
  EXPECT_TRUE(!clip.idr.empty() && clip.idr[0]);
  return clip;
}

uint64_t TestWriter::next_timestamp() const {
  // The sum is done signed so that a negative offset from jump moves timestamps back, e.g. startMs
  // 1000, index 3 and offset -50 give 1070.
  return static_cast<uint64_t>(static_cast<int64_t>(startMs_ + index_ * kFrameMs) + offsetMs_);
}

void TestWriter::align_to_idr() {
  while (!clip_.idr[clipPos_]) clipPos_ = (clipPos_ + 1) % clip_.frames.size();
}

void TestWriter::wait_reader() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const ring_buffer_channel_t& ch = g_ringBufferChannels[E_CHANNEL_VIDEO];
  while (recording() && std::chrono::steady_clock::now() < until) {
    const uint32_t head = ch.seqNo;
    const uint32_t read = ch.users[E_USER_STREAM_STORAGE].seqNo;
    // A read position of 0 means the storage's reader has no place yet; up to 20 frames are let in
    // for it to anchor on.
    if (read == 0 && head < kMaxLag) return;  // not anchored yet: the first frames go in
    // A reader placed before re-anchors on a later I frame: it needs new frames,
    // though never so many that the ring buffer drops the ones it will read.
    const uint32_t lag = g_ss_mgr.status.load() == SS_STATUS_START ? kMaxReanchorLag : kMaxLag;
    // Unsigned subtraction gives the reader's lag even after the sequence numbers wrap.
    if (read != 0 && head - read <= lag) return;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

// The last record in the writer's buffer is the last fed audio frame (the writer
// reads a frame before it stores it).
bool last_audio_stored(const std::vector<Fed>& fed) {
  const ss_mgr_t& m = g_ss_mgr;
  const uint32_t fill = m.bufFill;
  const size_t record = SS_RECORD_HEADER_SIZE + TestWriter::kAudioBytes;
  // With no frame fed or fewer bytes buffered than one audio record, the last fed audio frame
  // cannot be stored yet.
  if (fed.empty() || m.buf == nullptr || fill < record) return false;
  const media_frame_header_t h = ss_record_decode(m.buf + fill - record);
  return h.type == E_AUDIO_FRAME && h.timestamp == fed.back().timestamp;
}

void TestWriter::drain() {
  const ring_buffer_channel_t& ch = g_ringBufferChannels[E_CHANNEL_VIDEO];
  // The audio head is taken once, since nothing is fed while drain runs.
  const uint32_t audio_head = g_ringBufferChannels[E_CHANNEL_AUDIO].seqNo;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recording() && std::chrono::steady_clock::now() < until &&
         (ch.users[E_USER_STREAM_STORAGE].seqNo != ch.seqNo ||
          g_ringBufferChannels[E_CHANNEL_AUDIO].users[E_USER_STREAM_STORAGE].seqNo != audio_head ||
          !last_audio_stored(fed_)))
    std::this_thread::sleep_for(std::chrono::microseconds(300));
}

void TestWriter::feed(int n) {
  for (int i = 0; i < n; ++i) {
    wait_reader();
    const uint64_t ts = next_timestamp();
    // pts follows the frame count only, e.g. frame 3 gets 120000, so a jump never breaks it.
    const uint64_t pts = index_ * kFrameMs * 1000;
    const Bytes& frame = clip_.frames[clipPos_];
    const uint32_t type = clip_.idr[clipPos_] ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
    ASSERT_EQ(zubo_ipc_ring_buffer_append_data_with_timestamp(E_CHANNEL_VIDEO, frame.data(),
                                                              static_cast<uint32_t>(frame.size()), type, pts, ts),
              0);
    fed_.push_back({type, ts, pts, frame});
    Bytes audio = sine_frame(index_);
    ASSERT_EQ(zubo_ipc_ring_buffer_append_data_with_timestamp(E_CHANNEL_AUDIO, audio.data(), kAudioBytes,
                                                              E_AUDIO_FRAME, pts, ts),
              0);
    fed_.push_back({E_AUDIO_FRAME, ts, pts, std::move(audio)});
    ++index_;
    // The clip position wraps, so 750 frames over a 50-frame clip loop it 15 times.
    clipPos_ = (clipPos_ + 1) % clip_.frames.size();
  }
}

}  // namespace ss_test
