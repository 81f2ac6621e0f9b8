// One writer and six readers on a video channel at once. Readers join at
// staggered times, hold every frame for a random time and check it after use.
// Also built with ThreadSanitizer (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "tests/ring_buffer/frame_payload.h"
#include "tests/ring_buffer/ring_reset.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

constexpr int kReaders = 6;
constexpr uint32_t kGop = 25;

struct WriterPace {
  const char* name;
  int channel;        // its own channel, so the cases can share one process
  int intervalMs;     // between two frames
  uint32_t minSize;   // P frame bytes
  uint32_t maxSize;   // I frames take the upper end
  int holdMaxMs;      // longest a reader holds a frame
  bool expectDrops;   // the writer outruns the pool while readers hold frames
};

// Real time: 25 fps near the nominal 1024 kbit/s. Flood: about 500 frames of up
// to 190 KB a second (~50 times the nominal rate), wrapping the pool every ~30 ms.
const WriterPace kPaces[] = {
    {"RealTime", E_CHANNEL_VIDEO, 40, 3000, 12000, 30, false},
    {"Flood", E_CHANNEL_VIDEO_SUB, 2, 40000, 190000, 20, true},
};

struct ReaderStats {
  int delivered = 0;
  int dropped = 0;     // found overwritten after use, as the contract says
  int torn = 0;        // said intact but the bytes are not one whole frame
  int gapsNotOnI = 0;  // resumed after a gap on something else than an I frame
  int gaps = 0;
  bool firstWasI = false;
};

void read_frames(int user, const WriterPace& pace, const std::atomic<bool>& stop, ReaderStats& stats,
                 std::atomic<int>& readersDelivering) {
  std::mt19937 rng(static_cast<uint32_t>(user) * 7919u);
  std::uniform_int_distribution<int> hold(0, pace.holdMaxMs);
  int64_t last = -1;
  while (!stop.load()) {
    ring_buffer_node_t* node = zubo_ipc_ring_buffer_get_video_frame(pace.channel, user, 0);
    if (node == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const uint8_t* data = node->data;
    uint32_t size = node->size;
    uint32_t type = node->type;
    std::this_thread::sleep_for(std::chrono::milliseconds(hold(rng)));
    int64_t counter = payload_counter(data, size);  // the use
    if (!zubo_ipc_ring_buffer_frame_intact(pace.channel, user)) {
      ++stats.dropped;
      continue;
    }
    if (counter < 0) {
      ++stats.torn;
      continue;
    }
    bool isI = counter % kGop == 0;
    if (type != (isI ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME)) ++stats.torn;
    if (last < 0) stats.firstWasI = isI;
    if (last >= 0 && counter != last + 1) {
      ++stats.gaps;
      if (!isI) ++stats.gapsNotOnI;
    }
    last = counter;
    if (stats.delivered++ == 0) ++readersDelivering;
  }
}

void PrintTo(const WriterPace& pace, std::ostream* out) { *out << pace.name; }

class RingBufferStress : public ::testing::TestWithParam<WriterPace> {
  void TearDown() override { reset_ring_buffer(); }
};

TEST_P(RingBufferStress, ReadersNeverUseTornFramesAndResumeOnKeyFrames) {
  const WriterPace& pace = GetParam();
  ASSERT_EQ(zubo_ipc_ring_buffer_init(pace.channel, 1024, 25, 0, nullptr), 0);

  // Frames made beforehand so the writer only appends.
  std::mt19937 rng(42);
  std::uniform_int_distribution<uint32_t> size(pace.minSize, pace.maxSize);
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < 2 * kGop; ++i) frames.push_back(make_payload(i, i % kGop == 0 ? pace.maxSize : size(rng)));

  std::atomic<bool> stop{false};
  std::atomic<int> readersDelivering{0};
  std::vector<ReaderStats> stats(kReaders);
  std::vector<std::thread> readers;
  std::thread writer([&] {
    // Ends with a whole group of pictures, so no reader is left waiting for a key frame.
    for (uint32_t counter = 0; !stop.load() || counter % kGop != 1; ++counter) {
      std::vector<uint8_t>& frame = frames[counter % frames.size()];
      renumber_payload(frame, counter);
      uint32_t type = counter % kGop == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
      ASSERT_EQ(zubo_ipc_ring_buffer_append_data(pace.channel, frame.data(), static_cast<uint32_t>(frame.size()),
                                                 type, counter * 40000ull),
                0);
      std::this_thread::sleep_for(std::chrono::milliseconds(pace.intervalMs));
    }
  });
  for (int user = 0; user < kReaders; ++user) {
    // Late joiners: each reader starts 100 ms after the one before.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    readers.emplace_back(read_frames, user, std::cref(pace), std::cref(stop), std::ref(stats[user]),
                         std::ref(readersDelivering));
  }
  // Run at least 1.5 s, and on a slow machine until every late joiner has reached
  // a key frame (bounded).
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500) ||
         (readersDelivering.load() < kReaders &&
          std::chrono::steady_clock::now() - start < std::chrono::seconds(15)))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();

  int dropped = 0;
  int delivered = 0;
  for (int user = 0; user < kReaders; ++user) {
    const ReaderStats& s = stats[user];
    SCOPED_TRACE(user);
    EXPECT_GT(s.delivered, 0);
    EXPECT_TRUE(s.firstWasI);
    EXPECT_EQ(s.torn, 0);
    EXPECT_EQ(s.gapsNotOnI, 0);
    if (!pace.expectDrops) {
      EXPECT_EQ(s.dropped, 0);
      EXPECT_EQ(s.gaps, 0);
    }
    dropped += s.dropped;
    delivered += s.delivered;
  }
  EXPECT_GT(delivered, 20);
  if (pace.expectDrops) {
    EXPECT_GT(dropped, 0) << "the writer never overran a held frame";
  }
}

INSTANTIATE_TEST_SUITE_P(Paces, RingBufferStress, ::testing::ValuesIn(kPaces),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
