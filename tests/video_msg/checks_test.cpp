// The video message's init and start checks in-process (no cloud, no frames): the
// refused arguments, the clamped lengths and the buffer each gives, the pictures
// taken and refused, and one message at a time.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/text_io.h"
#include "tests/support/wait.h"
#include "tests/video_msg/feed.h"
#include "zubo_ipc_sdk/video_msg/video_msg.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace vmsg_test {
namespace {

using zubo_test::captured_log;

// Threads of this process with that name.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = zubo_test::file_text(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name ? 1 : 0;
  }
  closedir(dir);
  return n;
}

class VideoMsgChecks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zubo_test::capture_device_log(4096), 0); }
  void TearDown() override {
    zubo_ipc_video_msg_uninit();
    uni_log_release();
  }
};

TEST_F(VideoMsgChecks, InitTakesOnlyValidDescriptionsAndOnlyOnce) {
  const IpcMediaInfo app = media_info(1024);
  const IpcMediaInfo top = media_info(2048);
  const IpcMediaInfo fast = media_info(2049);
  struct Row {
    const char* what;
    const IpcMediaInfo* media;
    int type;
    int ret;
    const char* line;  // logged by this init
  };
  const Row rows[] = {
      {"no description", nullptr, 0, -2, "invalid param"},
      {"type 3", &app, 3, -2, "invalid type"},
      {"type -1", &app, -1, -2, "invalid type"},
      {"bit rate 2049", &fast, 0, -2, "main video stream bitrate too big: 2049"},
      {"bit rate 2049, video only", &fast, 1, -2, "main video stream bitrate too big: 2049"},
      {"bit rate 2049, audio only", &fast, 2, 0, "init video msg success"},
      {"bit rate 2048", &top, 0, 0, "init video msg success"},
      {"the application's", &app, 1, 0, "init video msg success"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    captured_log().clear();
    EXPECT_EQ(zubo_ipc_video_msg_init(r.media, r.type, 10), r.ret);
    EXPECT_EQ(captured_log().count(r.line), 1u);
    if (r.ret != 0) continue;
    // A second init is refused whatever it asks, until an uninit.
    EXPECT_EQ(zubo_ipc_video_msg_init(&app, 0, 10), -1);
    EXPECT_EQ(captured_log().count("video msg already inited"), 1u);
    EXPECT_TRUE(zubo_test::wait_for([] { return threads_named("video_msg") == 1; }));
    EXPECT_EQ(zubo_ipc_video_msg_uninit(), 0);
    EXPECT_EQ(threads_named("video_msg"), 0);
    EXPECT_EQ(zubo_ipc_doorbell_record_start("x", 1), -1);  // not inited any more
  }
}

TEST_F(VideoMsgChecks, LengthsAreClampedAndSizeTheClipBuffer) {
  const std::string pic(1000, 'j');
  IpcMediaInfo mute = media_info(1024);
  mute.channel_enable[E_CHANNEL_AUDIO] = 0;
  const IpcMediaInfo app = media_info(1024);
  const IpcMediaInfo slow = media_info(256);
  struct Row {
    const IpcMediaInfo* media;
    int type;
    int seconds;
    int taken;  // the length in use
    bool clamped;
    unsigned capacity;
  };
  // Video: kbit/s x 128 bytes a second; audio: 8000 Hz x 2 bytes; both for length + 1 s.
  const Row rows[] = {
      {&app, 0, 10, 10, false, 1617792}, {&app, 0, 0, 10, true, 1617792},   {&app, 0, 11, 10, true, 1617792},
      {&app, 0, -5, 10, true, 1617792},  {&app, 1, 16, 10, true, 1441792},  {&mute, 0, 10, 10, false, 1441792},
      {&slow, 1, 1, 1, false, 65536},    {&slow, 0, 3, 3, false, 195072},   {&app, 2, 16, 15, true, 256000},
      {&app, 2, 0, 15, true, 256000},    {&app, 2, 15, 15, false, 256000},  {&app, 2, 3, 3, false, 64000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("type " + std::to_string(r.type) + ", " + std::to_string(r.seconds) + " s, " +
                 std::to_string(r.media->video_bitrate[0]) + " kbit/s");
    captured_log().clear();
    ASSERT_EQ(zubo_ipc_video_msg_init(r.media, r.type, r.seconds), 0);
    const std::string clamp = "invalid msg_duration ,set to " + std::to_string(r.taken) + " seconds";
    EXPECT_EQ(captured_log().count(clamp), r.clamped ? 1u : 0u);
    const bool audio_only = r.type == VIDEO_MSG_AUDIO_ONLY;
    EXPECT_EQ(zubo_ipc_doorbell_record_start(audio_only ? nullptr : pic.data(), audio_only ? 0 : 1000), 0);
    EXPECT_EQ(captured_log().count("video msg seize " + std::to_string(r.capacity) +
                                   " bytes memory for media data, each slice " + std::to_string(r.taken) + " seconds"),
              1u);
    EXPECT_EQ(zubo_ipc_video_msg_uninit(), 0);
  }
}

TEST_F(VideoMsgChecks, StartsTakeAPictureBelowTheLimitAndOneMessageAtATime) {
  const std::string big(VIDEO_MSG_PICTURE_MAX, 'j');
  const IpcMediaInfo app = media_info(1024);
  struct Row {
    const char* what;
    int (*start)(const char*, int);
    const char* picture;
    int size;
    int ret;
    const char* line;
  };
  const auto leave_23 = [](const char* p, int n) { return __leave_video_msg(p, n, 23); };
  const auto leave_minus = [](const char* p, int n) { return __leave_video_msg(p, n, -1); };
  const auto leave_22 = [](const char* p, int n) { return __leave_video_msg(p, n, 22); };
  const Row before[] = {
      {"not inited", zubo_ipc_doorbell_record_start, big.data(), 1000, -1, "zubo_ipc_leave_video_msg error"},
      {"motion, not inited", zubo_ipc_leave_motion_msg, big.data(), 1000, -1, "zubo_ipc_leave_video_msg error"},
  };
  const Row after[] = {
      {"event 23", leave_23, big.data(), 1000, -2, "invalid notification name 23"},
      {"event -1", leave_minus, big.data(), 1000, -2, "invalid notification name -1"},
      {"no picture", zubo_ipc_doorbell_record_start, nullptr, 1000, -1, "PIC is null or too big"},
      {"empty picture", zubo_ipc_doorbell_record_start, big.data(), 0, -1, "PIC is null or too big"},
      {"102400 bytes", zubo_ipc_doorbell_record_start, big.data(), 102400, -1, "PIC is null or too big"},
      {"102399 bytes", zubo_ipc_doorbell_record_start, big.data(), 102399, 0, "video msg seize"},
      {"mid-message", zubo_ipc_doorbell_record_start, big.data(), 1000, -1, "Already start leaving message"},
      {"motion mid-message", zubo_ipc_leave_motion_msg, big.data(), 1000, -1, "Already start leaving message"},
      {"event 22 mid-message", leave_22, big.data(), 1000, -1, "Already start leaving message"},
  };
  const auto run = [](const Row& r) {
    SCOPED_TRACE(r.what);
    captured_log().clear();
    EXPECT_EQ(r.start(r.picture, r.size), r.ret);
    EXPECT_EQ(captured_log().count(r.line), 1u);
  };
  for (const Row& r : before) run(r);
  ASSERT_EQ(zubo_ipc_video_msg_init(&app, VIDEO_MSG_AUDIO_VIDEO, 10), 0);
  for (const Row& r : after) run(r);
}

TEST_F(VideoMsgChecks, AnAudioMessageNeedsNoPicture) {
  const IpcMediaInfo app = media_info(1024);
  ASSERT_EQ(zubo_ipc_video_msg_init(&app, VIDEO_MSG_AUDIO_ONLY, 5), 0);
  EXPECT_EQ(zubo_ipc_doorbell_record_start(nullptr, 0), 0);
  EXPECT_EQ(zubo_ipc_doorbell_record_start(nullptr, 0), -1);
}

TEST_F(VideoMsgChecks, AnAudioMessageWithoutAudioChannelIsRefused) {
  IpcMediaInfo mute = media_info(1024);
  mute.channel_enable[E_CHANNEL_AUDIO] = 0;
  ASSERT_EQ(zubo_ipc_video_msg_init(&mute, VIDEO_MSG_AUDIO_ONLY, 5), 0);
  // Nothing could ever be recorded: no message is left running for ever.
  EXPECT_EQ(zubo_ipc_doorbell_record_start(nullptr, 0), -3);
  EXPECT_EQ(zubo_ipc_doorbell_record_start(nullptr, 0), -3);
}

TEST_F(VideoMsgChecks, PFramesWaitForTheClipsFirstIFrame) {
  // The ring buffer is not fed: only the frames given here reach the clip.
  const IpcMediaInfo app = media_info(1024);
  uint8_t bytes[1000] = {};
  const auto frame = [&](uint32_t type) { return MediaFrame{type, bytes, sizeof bytes, 0, 0}; };
  EXPECT_EQ(__append_media_frame(nullptr), -1);
  const MediaFrame early = frame(E_VIDEO_I_FRAME);
  EXPECT_EQ(__append_media_frame(&early), -1);  // no message
  ASSERT_EQ(zubo_ipc_video_msg_init(&app, VIDEO_MSG_AUDIO_VIDEO, 10), 0);
  ASSERT_EQ(zubo_ipc_doorbell_record_start("pic", 3), 0);
  struct Row {
    uint32_t type;
    int ret;
  };
  const Row rows[] = {{E_VIDEO_PB_FRAME, -1}, {E_AUDIO_FRAME, 0},    {E_VIDEO_PB_FRAME, -1}, {E_VIDEO_I_FRAME, 0},
                      {E_VIDEO_PB_FRAME, 0},  {E_VIDEO_PB_FRAME, 0}, {E_AUDIO_FRAME, 0},     {E_VIDEO_I_FRAME, 0}};
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(i++);
    const MediaFrame f = frame(r.type);
    EXPECT_EQ(__append_media_frame(&f), r.ret);
  }
  EXPECT_EQ(captured_log().count("P frame arrive before I frame, skip"), 2u);
}

}  // namespace
}  // namespace vmsg_test
