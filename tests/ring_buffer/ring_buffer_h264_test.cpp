// A real H.264 stream (made by ffmpeg) put through the ring buffer by a writer
// thread and read back by a reader that joins late: what the reader gets must be
// the stream from a key frame on, and ffmpeg must decode it without a word.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/mp4/mp4_test_support.h"
#include "tests/ring_buffer/ring_reset.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

// Units are spaced 40000 µs apart in pts, so the reader turns pts back into a unit index by
// division: for example, pts 1600000 / 40000 gives unit 40.
constexpr uint64_t kFrameUs = 40000;

// Produces Annex B bytes: each NAL gets a four-byte start code. IDR units also carry the stream's
// SPS and PPS in front, so decoding can begin at any key frame.
Bytes annexb_unit(const H264Stream& stream, const AccessUnit& unit) {
  static const uint8_t kStart[] = {0, 0, 0, 1};
  Bytes out;
  auto add = [&](const Bytes& nal) {
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), nal.begin(), nal.end());
  };
  if (unit.idr) {
    add(stream.sps);
    add(stream.pps);
  }
  for (const Bytes& nal : unit.nals) add(nal);
  return out;
}

// The ring buffer is reset first, so a later test can initialise the same channel again.
struct RingBufferH264 : Mp4Fixture {
  void TearDown() override {
    reset_ring_buffer();
    Mp4Fixture::TearDown();
  }
};

TEST_F(RingBufferH264, LateReaderGetsADecodableStreamFromAKeyFrame) {
  H264Stream stream = make_stream(100, 640, 360);
  ASSERT_EQ(stream.units.size(), 100u);
  std::vector<Bytes> units;
  for (const AccessUnit& unit : stream.units) units.push_back(annexb_unit(stream, unit));
  ASSERT_EQ(zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO_SUB, 512, 25, 0, nullptr), 0);

  std::atomic<size_t> appended{0};
  // Appends one unit every 5 ms, with its type taken from the idr flag. appended counts the units
  // handed over, so the main thread can start reading only once 40 are in.
  std::thread writer([&] {
    for (size_t i = 0; i < units.size(); ++i, ++appended) {
      uint32_t type = stream.units[i].idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
      zubo_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO_SUB, units[i].data(), static_cast<uint32_t>(units[i].size()),
                                       type, i * kFrameUs);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  while (appended < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // joins late

  Bytes received;
  size_t first = units.size(), next = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Reads until the last unit has arrived or 5 s pass. A null node just means nothing new yet.
  while (next < units.size() && std::chrono::steady_clock::now() < deadline) {
    ring_buffer_node_t* node = zubo_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO_SUB, E_USER_P2P_USER, 0);
    if (node == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    size_t index = node->pts / kFrameUs;
    // The first node fixes where reading began. Every later node must be exactly the next index,
    // so a skip or a repeat fails the EXPECT below.
    if (first == units.size()) first = next = index;
    EXPECT_EQ(index, next);
    received.insert(received.end(), node->data, node->data + node->size);
    // Checked after the bytes were copied, so it covers the whole use of the node.
    EXPECT_EQ(zubo_ipc_ring_buffer_frame_intact(E_CHANNEL_VIDEO_SUB, E_USER_P2P_USER), 1);
    next = index + 1;
  }
  writer.join();
  ASSERT_EQ(next, units.size());
  EXPECT_GT(first, 0u);  // joined late
  // A late reader must have started on an IDR unit, which carries SPS and PPS.
  EXPECT_TRUE(stream.units[first].idr);
  Bytes expected;
  for (size_t i = first; i < units.size(); ++i) expected.insert(expected.end(), units[i].begin(), units[i].end());
  EXPECT_EQ(received, expected);

  write_file(path("received.h264"), received);
  // stderr is merged into the captured output and only errors are logged, so empty output with
  // status 0 means the stream decoded cleanly.
  CommandResult decode = run_command("ffmpeg -v error -f h264 -i '" + path("received.h264") + "' -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.out, "");
}

}  // namespace
