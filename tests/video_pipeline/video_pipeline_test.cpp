// The video pipeline on the simulated camera: streams in the ring buffer,
// snapshots, the analysis picture, input format changes, IDR requests and the
// gate in front of the ring buffer.
#include <algorithm>
#include <filesystem>

#include "platform/mi_sys.h"
#include "platform/mi_venc.h"
#include "src/Media/mp4_record.h"
#include "tests/media_standin/media_fixture.h"
#include "tests/video_pipeline/pipeline_fixture.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Indices of the I pictures ffprobe sees.
std::vector<size_t> key_positions(const std::vector<ProbedFrame>& frames) {
  std::vector<size_t> keys;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].pict_type == "I") keys.push_back(i);
  }
  return keys;
}

// The stream a ring channel carried: every picture at the size, an I picture
// first and then every 50 pictures.
void expect_stream(const std::vector<ProbedFrame>& frames, int width, int height) {
  ASSERT_GT(frames.size(), 150u);
  for (const auto& f : frames) {
    ASSERT_EQ(f.width, width);
    ASSERT_EQ(f.height, height);
  }
  const auto keys = key_positions(frames);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], 0u);
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(keys[i] - keys[i - 1], 50u) << "key picture " << i;
}

// Pictures a channel puts a second between two moments.
double put_rate(int channel, Clock::time_point from, Clock::time_point to) {
  size_t n = 0;
  for (const auto& p : Neighbours::taken(channel)) n += p.at >= from && p.at < to;
  return n / std::chrono::duration<double>(to - from).count();
}

// The first frame put into a channel after `since`.
bool first_put_after(int channel, Clock::time_point since, Neighbours::Put* out) {
  for (const auto& p : Neighbours::taken(channel)) {
    if (p.at > since) {
      *out = p;
      return true;
    }
  }
  return false;
}

// Streams the encoder had made and the drain had not yet taken.
size_t streams_waiting(int channel) {
  MI_VENC_ChnStat_t stat{};
  EXPECT_EQ(MI_VENC_Query(channel, &stat), MI_SUCCESS);
  return stat.u32LeftStreamFrames;
}

// An I frame is among the frames put into the channel after `since` once the
// streams already waiting are out: the picture being encoded when the request came
// and the one the drain holds may still be P frames.
void expect_i_frame_after_waiting(int channel, Clock::time_point since, size_t waiting, const char* what) {
  std::vector<uint32_t> types;
  for (const auto& p : Neighbours::taken(channel)) {
    if (p.at > since && types.size() < waiting + 2) types.push_back(p.type);
  }
  ASSERT_EQ(types.size(), waiting + 2) << what;
  EXPECT_NE(std::find(types.begin(), types.end(), E_VIDEO_I_FRAME), types.end())
      << what << ", channel " << channel << ", " << waiting << " streams waiting";
}

TEST_F(VideoPipelineTest, TenSecondsOfStreamsSnapshotsAndAnalysisPictures) {
  const auto begin = Clock::now();
  start();
  const VideoDynamicsInfo info = GetVideoDynamicsInfo();
  EXPECT_EQ(info.sensorWidth, 1920);
  EXPECT_EQ(info.sensorHeight, 1080);
  EXPECT_EQ(info.recordWidth, 1920);
  EXPECT_EQ(info.frameRate, 25);
  RingReader mainReader(0, 5), subReader(1, 6);

  // The analysis branch: 480x288 pictures from the scaler.
  const MI_SYS_ChnPort_t divp{E_MI_MODULE_ID_DIVP, 0, 0, 0};
  MI_SYS_BufInfo_t buf{};
  MI_SYS_BUF_HANDLE handle = 0;
  ASSERT_TRUE(wait_for([&] { return MI_SYS_ChnOutputPortGetBuf(&divp, &buf, &handle) == MI_SUCCESS; }, 3000));
  EXPECT_EQ(buf.stFrameData.u16Width, 480);
  EXPECT_EQ(buf.stFrameData.u16Height, 288);
  EXPECT_EQ(buf.stFrameData.ePixelFormat, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), MI_SUCCESS);

  // Snapshots: the capture window is armed, its end writes the next picture.
  ino_t previous = 0;
  for (int i = 1; i <= 3; ++i) {
    CapturePicture(0);
    EXPECT_EQ(Neighbours::captureWindow, 10);
    SetCaptureRequest();
    ASSERT_TRUE(wait_for([&] { return snapshot_inode() != previous && snapshot_inode() != 0; }, 3000))
        << "capture " << i;
    previous = snapshot_inode();
    const std::string snapshot = board(kSnapshotPath);
    const auto frames = ffprobe_frames(snapshot, "jpeg_pipe");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].width, 640);
    EXPECT_EQ(frames[0].height, 360);
    EXPECT_FALSE(std::filesystem::exists(snapshot + ".tmp"));
  }
  std::this_thread::sleep_until(begin + std::chrono::seconds(10));
  mainReader.stop();
  subReader.stop();

  // Pace over the last eight seconds, once the encoders run.
  const auto end = Clock::now();
  EXPECT_NEAR(put_rate(0, end - std::chrono::seconds(8), end), 25.0, 1.0);
  EXPECT_NEAR(put_rate(1, end - std::chrono::seconds(8), end), 25.0, 1.0);
  for (const auto& p : Neighbours::taken(0)) ASSERT_EQ(p.appendResult, 0);

  expect_stream(ffprobe_frames(write_dump("main.h264", mainReader.bytes()), "h264"), 1280, 720);
  const auto sub = subReader.bytes();
  expect_stream(ffprobe_frames(write_dump("sub.h264", sub), "h264"), 640, 360);
  const double subSeconds = subReader.types().size() / 25.0;
  EXPECT_LE(sub.size() * 8 / subSeconds, 512 * 1024 * 1.2) << "sub stream bits a second";
}

TEST_F(VideoPipelineTest, FormatChangeRebuildsOnceAndResumesOnAnIFrame) {
  Neighbours::pictureDuration = 300;  // the lock picture is on screen
  start();
  ASSERT_TRUE(wait_for([] { return Neighbours::taken(0).size() > 10; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the watch applied the 1080p format
  EXPECT_EQ(Neighbours::builds(), 1u);
  EXPECT_EQ(Neighbours::picturesReshown, 0);

  sim_set_decoder({1, 2, 0, 0});  // 720p
  ASSERT_TRUE(wait_for([] { return Neighbours::picturesReshown == 1; }, 3000));
  const auto rebuilt = Clock::now();
  EXPECT_EQ(Neighbours::builds(), 2u);
  EXPECT_EQ(GetVideoDynamicsInfo().sensorWidth, 1280);
  EXPECT_EQ(GetVideoDynamicsInfo().sensorHeight, 720);
  ASSERT_TRUE(wait_for([&] { return puts_since(0, rebuilt) >= 25 && puts_since(1, rebuilt) >= 25; }, 4000));

  // The drain was parked during the rebuild: every frame put after the new
  // pipeline was built comes from the new encoders, and the first is an I frame.
  const auto newPipeline = Neighbours::build(1);
  for (int channel : {0, 1}) {
    Neighbours::Put first{};
    ASSERT_TRUE(first_put_after(channel, newPipeline, &first));
    EXPECT_EQ(first.type, E_VIDEO_I_FRAME) << "channel " << channel;
  }

  // A new standard at the same size reprograms the decoder without a rebuild.
  const size_t events = sim_event_count();
  sim_set_decoder({1, 2, 1, 0});
  EXPECT_GE(sim_wait_event("i2c", "i2c-1 0x5c", 1500, events + 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Neighbours::builds(), 2u);
  EXPECT_EQ(Neighbours::picturesReshown, 1);
  EXPECT_EQ(GetVideoFmtChange(), 0);
}

TEST_F(VideoPipelineTest, IdrRequestGivesAnIFrameOnceTheWaitingStreamsAreOut) {
  start();
  ASSERT_TRUE(wait_for([] { return Neighbours::taken(0).size() > 10 && Neighbours::taken(1).size() > 10; }, 4000));
  for (int request = 0; request < 3; ++request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto asked = Clock::now();
    VencRequestIdr();
    // A loaded machine can leave encoded frames waiting for the drain; they came first.
    const size_t waiting[] = {streams_waiting(0), streams_waiting(1)};
    ASSERT_TRUE(wait_for([&] {
      return puts_since(0, asked) >= waiting[0] + 2 && puts_since(1, asked) >= waiting[1] + 2;
    }, 4000));
    const std::string what = "request " + std::to_string(request);
    expect_i_frame_after_waiting(0, asked, waiting[0], what.c_str());
    expect_i_frame_after_waiting(1, asked, waiting[1], what.c_str());
  }
}

TEST_F(VideoPipelineTest, GateKeepsFramesOutOfTheRingWhileTheRecorderGetsThem) {
  MP4RecordLockInit();
  Mp4RecordHooks recorder{};
  recorder.FreeSize = [](int) { return 0; };
  recorder.VencRequestIdr = VencRequestIdr;
  MP4RecordSetHooks(recorder);

  struct Phase {
    const char* name;
    uint16_t idrTimer;
    bool online;
    bool active;
  };
  const Phase closed[] = {
      {"IDR countdown running", 200, true, true},
      {"offline", kVideoTimerStopped, false, true},
      {"no viewer", kVideoTimerStopped, true, false},
  };
  Neighbours::idrTimer = closed[0].idrTimer;
  start();
  ASSERT_EQ(MP4RecordStart(), 0);
  SetCaptureRequest();
  for (const Phase& phase : closed) {
    Neighbours::idrTimer = phase.idrTimer;
    Neighbours::online = phase.online;
    Neighbours::videoActive = phase.active;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(Neighbours::taken(0).empty()) << phase.name;
    EXPECT_TRUE(Neighbours::taken(1).empty()) << phase.name;
    if (phase.idrTimer != kVideoTimerStopped) {
      EXPECT_EQ(snapshot_inode(), 0u) << "no capture while the IDR countdown runs";
    }
  }
  EXPECT_EQ(zubo_ipc_ring_buffer_get_video_frame(0, 7, 0), nullptr);

  // The countdown's end: video on, key frames asked for.
  const auto opened = Clock::now();
  Neighbours::idrTimer = kVideoTimerStopped;
  Neighbours::online = true;
  Neighbours::videoActive = true;
  VencRequestIdr();
  const size_t waiting[] = {streams_waiting(0), streams_waiting(1)};
  ASSERT_TRUE(wait_for([&] {
    return Neighbours::taken(0).size() >= std::max<size_t>(5, waiting[0] + 2) &&
           Neighbours::taken(1).size() >= std::max<size_t>(5, waiting[1] + 2);
  }, 4000));
  expect_i_frame_after_waiting(0, opened, waiting[0], "gate opened");
  expect_i_frame_after_waiting(1, opened, waiting[1], "gate opened");
  EXPECT_NE(snapshot_inode(), 0u) << "the capture armed during the countdown, taken after it";

  // The recording took the main stream all along, SPS, PPS and IDR split: it holds
  // at least the frames the ring got since the gate opened (a second of them; the
  // board's software encoder runs slower than 25 frames a second on a busy host).
  ASSERT_TRUE(wait_for([] { return Neighbours::taken(0).size() >= 25; }, 10000));
  MP4RecordStop();
  std::string recording;
  for (const auto& e : std::filesystem::recursive_directory_iterator(board("/mnt/sdcard/DVR"))) {
    if (e.path().extension() == ".mp4") recording = e.path();
  }
  ASSERT_FALSE(recording.empty());
  const auto frames = ffprobe_frames(recording, "mp4");
  ASSERT_GE(frames.size(), 25u);
  EXPECT_EQ(frames[0].pict_type, "I");
  EXPECT_EQ(frames[0].width, 1280);
  EXPECT_EQ(frames[0].height, 720);
}

TEST_F(VideoPipelineTest, ElevenPollsWithoutLockResetTheDecoderALockRestartsTheCount) {
  start();
  sim_set_decoder({0, 3, 0, 0});
  ASSERT_TRUE(wait_for([] { return GetVideoLoss() >= 3; }, 3000));
  sim_set_decoder({1, 3, 0, 0});
  ASSERT_TRUE(wait_for([] { return GetVideoLoss() == 0; }, 1500));

  // Polls come every 500 ms: the 11th unlocked one is at least 5 s after the change.
  const size_t from = sim_event_count();
  sim_set_decoder({0, 3, 0, 0});
  EXPECT_LT(sim_wait_event("i2c", "p0 0xf8=0x7f", 4500, from), 0) << "reset too early";
  EXPECT_GE(sim_wait_event("i2c", "p0 0xf8=0x7f", 3000, from), 0) << "no reset";
  EXPECT_TRUE(wait_for([] { return GetVideoLoss() <= 1; }, 1000)) << "the count starts again after the reset";
}

TEST_F(VideoPipelineTest, EncoderRowsOutsideTheTableAreRefused) {
  for (int row : {-1, 3, 99}) {
    EXPECT_EQ(VencChnCreate(row), -1) << row;
    EXPECT_EQ(VencChnDestroy(row), -1) << row;
  }
  // Tearing down what was never built reports it, and changes nothing.
  EXPECT_NE(VencChnDestroy(0), 0);
  EXPECT_NE(VideoDeInit(), 0);
}

}  // namespace
