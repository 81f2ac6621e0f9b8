// A writer that outruns the recording thread on a small ring: frames the writer
// overwrote while they were recorded must not reach the clip, and after such a
// frame the video goes on only from the next I frame.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "tests/ipc_notify/notify_fixture.h"
#include "tests/support/command.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "tests/video_msg/feed.h"
#include "zubo_ipc_sdk/video_msg/video_msg.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"
#include "zubo_ipc_sdk/zubo_ipc_notify.h"

namespace vmsg_test {
namespace {

constexpr uint32_t kFrameBytes = 12000;
constexpr int kGop = 25;

// The bytes of frame n: a pattern of its own.
std::string frame_bytes(uint64_t n) {
  std::string out(kFrameBytes, '\0');
  for (uint32_t i = 0; i < kFrameBytes; ++i) out[i] = static_cast<char>((n * 131 + i * 7 + (i >> 8)) & 0xff);
  return out;
}

class VideoMsgTorn : public notify_test::NotifyTest {
 protected:
  void SetUp() override {
    NotifyTest::SetUp();
    if (HasFatalFailure()) return;
    provider_ = use("s3", ",\"msgType\":7");
    // A 64 KB pool kept clear of a 48 KB frame: a reader more than one frame
    // behind the writer holds bytes the next frame may overwrite.
    ASSERT_EQ(zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO, 256, kGop, 2, nullptr), 0);
    writer_ = std::thread([this] {
      for (uint64_t n = 0; running_; ++n) {
        const std::string bytes = frame_bytes(n);
        zubo_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO, reinterpret_cast<const uint8_t*>(bytes.data()), kFrameBytes,
                                         n % kGop == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, n * kFrameUs);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  void TearDown() override {
    zubo_ipc_video_msg_uninit();
    running_ = false;
    if (writer_.joinable()) writer_.join();
    NotifyTest::TearDown();
  }

  oss_test::Provider provider_;
  std::atomic<bool> running_{true};
  std::thread writer_;
};

TEST_F(VideoMsgTorn, OverwrittenFramesNeverReachTheClip) {
  const IpcMediaInfo media = media_info(VIDEO_MSG_MAX_BITRATE);
  ASSERT_EQ(zubo_ipc_video_msg_init(&media, VIDEO_MSG_VIDEO_ONLY, 1), 0);
  const std::string pic = notify_test::picture(2000, 1);
  size_t frames = 0;
  for (int m = 0; m < 5; ++m) {
    SCOPED_TRACE(m);
    ASSERT_TRUE(zubo_test::wait_for([&] { return zubo_ipc_doorbell_record_start(pic.data(), 2000) == 0; }, 60000));
    const notify_test::Report r = next_report(60000);
    ASSERT_EQ(r.dp, NOTIFY_DP_EVENT);
    const zubo_test::Json msg(cJSON_Parse(r.value.c_str()));
    const cJSON* file = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(msg.get(), "files"), 1);
    ASSERT_NE(file, nullptr);
    const std::string blob = object(provider_.key_prefix + cJSON_GetArrayItem(file, 0)->valuestring);
    const std::string in = broker_dir + "/torn.bin";
    std::ofstream(in, std::ios::binary) << blob;
    int status = -1;
    const std::string out = zubo_test::command_output(
        "/usr/bin/python3 " + std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/clip.py --key " +
            cJSON_GetArrayItem(file, 1)->valuestring + " --video " + broker_dir + "/torn.video < " + in,
        &status);
    ASSERT_EQ(status, 0);
    const zubo_test::Json parsed(cJSON_Parse(out.c_str()));
    const std::string video = zubo_test::file_text(broker_dir + "/torn.video");
    size_t at = 0;
    long long last = -2;
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, cJSON_GetObjectItemCaseSensitive(parsed.get(), "frames")) {
      const auto n = static_cast<long long>(cJSON_GetObjectItemCaseSensitive(f, "pts")->valuedouble) /
                     static_cast<long long>(kFrameUs);
      const int type = cJSON_GetObjectItemCaseSensitive(f, "type")->valueint;
      EXPECT_EQ(type, n % kGop == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME) << "frame " << n;
      // A P frame only right after the frame before it.
      if (type == E_VIDEO_PB_FRAME) {
        EXPECT_EQ(n, last + 1) << "frame " << n;
      }
      EXPECT_EQ(video.compare(at, kFrameBytes, frame_bytes(static_cast<uint64_t>(n))), 0) << "frame " << n;
      at += kFrameBytes;
      last = n;
      ++frames;
    }
    EXPECT_EQ(at, video.size());
  }
  EXPECT_GT(frames, 0u);
  std::printf("frames recorded %zu, dropped as overwritten %zu\n", frames,
              log_.count("overwritten while recorded, dropped"));
}

}  // namespace
}  // namespace vmsg_test
