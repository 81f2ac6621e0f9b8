// Frame intake in-process, on a slice buffer set up the way start-up leaves it:
// P frames before the first I frame, oversized frames, and frames overwritten in
// the ring buffer while they were taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/cloud_storage/cloud_rec_fixture.h"
#include "tests/support/new_process.h"
#include "zubo_ipc_sdk/cloud_storage/cloud_storage.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_base/uni_time.h"

namespace cloudrec_test {
namespace {

constexpr uint32_t kT0 = 1700049600;  // 12:00 UTC

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_storage_ctx_t& c = g_cloud_storage;
    // The key is the same one buffered() decrypts with, so each kept record must come back with
    // decrypted set.
    memcpy(c.key, kMediaKey, sizeof c.key);
    static constexpr uint8_t kIv[16] = {0x9b, 0x27, 0xe0, 0x4c, 0x5a, 0x13, 0xd8, 0xf6,
                                        0xe1, 0xc0, 0x7b, 0x45, 0xa2, 0x96, 0x8d, 0x3f};
    memcpy(c.iv, kIv, sizeof c.iv);
    c.enc_cap = 1024;
    c.enc_buf = static_cast<uint8_t*>(malloc(c.enc_cap + 16));
    // All records kept below take 120 + 656 + 1008 + 130 + 512 + 32 = 2458 bytes, well inside
    // 8192, so no step is refused for a full buffer.
    c.buf_cap = 8192;
    c.buf = static_cast<uint8_t*>(malloc(c.buf_cap));
    c.buf_used = 0;
    c.slice_secs = 60;
    // Frame timestamps are built from kT0 below, so every frame falls in the first seconds of this
    // 60-second slice.
    c.group_start = c.slice_start = kT0;
  }
  void TearDown() override {
    free(g_cloud_storage.buf);
    free(g_cloud_storage.enc_buf);
    // The context is a process-wide global, so the pointers are cleared to keep a later test from
    // seeing freed memory.
    g_cloud_storage.buf = g_cloud_storage.enc_buf = nullptr;
  }
  void frame_overwritten_while_taken();
  // Each call parses all buf_used bytes again, so every step sees the whole buffer, not only its
  // own record.
  std::vector<Record> buffered() {
    std::vector<Record> out;
    EXPECT_TRUE(parse_slice(std::string(reinterpret_cast<char*>(g_cloud_storage.buf), g_cloud_storage.buf_used),
                            kMediaKey, &out));
    return out;
  }
};

TEST_F(Intake, PFramesWaitForAnIFrameAndOversizedFramesAreDropped) {
  struct Step {
    const char* what;
    uint32_t type;
    uint32_t size;
    bool kept;
  };
  const Step steps[] = {
      {"P before any I frame", E_VIDEO_PB_FRAME, 100, false},
      {"audio before the I frame", E_AUDIO_FRAME, 640, true},
      {"P still before the I frame", E_VIDEO_PB_FRAME, 120, false},
      {"I frame", E_VIDEO_I_FRAME, 1000, true},
      {"P after it", E_VIDEO_PB_FRAME, 130, true},
      {"I frame larger than the encryption buffer", E_VIDEO_I_FRAME, 2000, false},
      {"P after the dropped I frame", E_VIDEO_PB_FRAME, 140, false},
      {"next I frame", E_VIDEO_I_FRAME, 500, true},
      {"audio of 16 bytes (a whole padding block)", E_AUDIO_FRAME, 16, true},
  };
  std::vector<Record> want;
  uint64_t pts = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::string data(s.size, '\0');
    // The fill depends on the size, so frames of different sizes hold different bytes and a
    // swapped record shows up in the data check.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + s.size);
    pts += 40000;
    // The timestamp is in milliseconds: the first step has pts 40000, so its timestamp is kT0 *
    // 1000 + 40.
    const MediaFrame f{s.type, reinterpret_cast<uint8_t*>(data.data()), s.size, pts, uint64_t{kT0} * 1000 + pts / 1000};
    // Channel -1 is passed here, whereas the ring-buffer case below passes E_CHANNEL_VIDEO.
    EXPECT_EQ(__upload_media_frame(&f, -1), 0);
    if (s.kept) want.push_back(Record{s.type, f.timestamp, pts, data, true});
    // Checking after each step ties a wrong keep or drop to that step's trace.
    const std::vector<Record> got = buffered();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, want[i].type);
      EXPECT_EQ(got[i].pts, want[i].pts);
      EXPECT_EQ(got[i].timestamp, want[i].timestamp);
      EXPECT_TRUE(got[i].decrypted);
      EXPECT_EQ(got[i].data, want[i].data);
    }
  }
  // Encrypted records carry whole blocks: 640 + 16, 1000 + 8, 500 + 12, 16 + 16 bytes.
  EXPECT_EQ(g_cloud_storage.buf_used, 24u * 5 + 656 + 1008 + 130 + 512 + 32);
}

// A small ring of its own: in a new process, since the process's online cases set
// channel 0 up larger.
TEST_F(Intake, FrameOverwrittenWhileTakenIsTakenBackOut) {
  zubo_test::expect_in_new_process([this] { frame_overwritten_while_taken(); });
}

void Intake::frame_overwritten_while_taken() {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO, 64, 25, 2, nullptr), 0);
  // The ring buffer hands out recent frames only.
  const uint64_t t0_ms = uni_time_get_posix_ms();
  // Group and slice start are set from the current second, so frames stamped with t0_ms fall
  // inside the slice.
  g_cloud_storage.group_start = g_cloud_storage.slice_start = static_cast<uint32_t>(t0_ms / 1000);
  std::string frame(1000, 'v');
  struct Case {
    const char* what;
    bool overwrite;
    int want;
  };
  const Case cases[] = {{"intact", false, 0}, {"overwritten", true, CLOUD_STORAGE_ERR_TORN}};
  uint64_t pts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pts += 40000;
    ASSERT_EQ(zubo_ipc_ring_buffer_append_data_with_timestamp(E_CHANNEL_VIDEO,
                                                              reinterpret_cast<const uint8_t*>(frame.data()), 1000,
                                                              E_VIDEO_I_FRAME, pts, t0_ms + pts / 1000),
              0);
    // The node's data points into the ring, so appends that lap the pool can overwrite it in
    // place.
    ring_buffer_node_t* node = zubo_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO, CLOUD_STORAGE_USER, 0);
    ASSERT_NE(node, nullptr);
    if (c.overwrite) {
      // The writer laps the whole pool while the frame is held.
      for (int i = 0; i < 40; ++i) {
        pts += 40000;
        zubo_ipc_ring_buffer_append_data_with_timestamp(E_CHANNEL_VIDEO, reinterpret_cast<const uint8_t*>(frame.data()),
                                                        1000, E_VIDEO_PB_FRAME, pts, t0_ms + pts / 1000);
      }
    }
    const uint32_t before = g_cloud_storage.buf_used;
    // The frame is built only after the overwriting appends, so an overwritten node hands the
    // upload changed memory.
    const MediaFrame f{node->type, node->data, node->size, node->pts, node->timestamp};
    EXPECT_EQ(__upload_media_frame(&f, E_CHANNEL_VIDEO), c.want);
    // An intact frame adds a 24-byte header plus 1000 bytes padded to 1008. A torn frame must
    // leave buf_used as it was.
    EXPECT_EQ(g_cloud_storage.buf_used, c.overwrite ? before : before + 24 + 1008);
  }
}

}  // namespace
}  // namespace cloudrec_test
