/*
 * Exercises the simulated speaker block through the MI_AO calls. Sent frames queue and play in
 * real time into a WAV file under the board root, with a new file for each attribute set. busy
 * reads the channel state and checks that busy plus free equals total. drain polls it every 5 ms
 * until the queue is empty. The tests cover timing, per-rate files, a full queue, kept settings
 * and argument checks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "platform/audio_sim.h"
#include "platform/mi_ao.h"
#include "tests/audio_host/audio_test_util.h"

namespace {

void stop_speaker() {
  ASSERT_EQ(MI_AO_DisableChn(0, 0), 0);
  ASSERT_EQ(MI_AO_Disable(0), 0);
}

MI_U32 busy() {
  MI_AO_ChnState_t st{};
  EXPECT_EQ(MI_AO_QueryChnStat(0, 0, &st), 0);
  EXPECT_EQ(st.u32ChnBusyNum + st.u32ChnFreeNum, st.u32ChnTotalNum);
  return st.u32ChnBusyNum;
}

// Waits until the queue has played; returns how long that took.
double drain() {
  const auto t0 = std::chrono::steady_clock::now();
  while (busy() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using AudioOutTest = AudioBoardTest;

TEST_F(AudioOutTest, QueuedFramesPlayInRealTimeIntoTheWav) {
  start_speaker(8000, 320);
  std::vector<int16_t> pcm(3200);
  // The ramp from -1600 to 1599 gives every sample a distinct value.
  std::iota(pcm.begin(), pcm.end(), -1600);
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t at = 0; at < pcm.size(); at += 320) ASSERT_EQ(send_pcm(&pcm[at], 320, 100), 0);
  // Playing starts with the first frame: frames of 40 ms may have played while the rest
  // were queued, and the queue ends 0.4 s after the first frame came.
  const MI_U32 waiting = busy();
  const double queued = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Frames already played while queueing, plus those still waiting, must account for all 10.
  EXPECT_GE(waiting + static_cast<MI_U32>(queued / 0.04), 10u) << queued;
  // 3200 samples at 8000 Hz is 0.4 s from the first send to the empty queue.
  EXPECT_NEAR(queued + drain(), 0.4, 0.05);
  const auto files = audio_sim_speaker_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, root + "/.board/speaker.wav");
  EXPECT_EQ(files[0].samples, 3200u);
  EXPECT_EQ(ffmpeg_decode(files[0].path), pcm);
}

TEST_F(AudioOutTest, EachRateGetsItsOwnFile) {
  const std::vector<int16_t> a(800, 100), b(1600, -200), c(400, 300);
  start_speaker(8000, 320);
  ASSERT_EQ(send_pcm(a.data(), a.size(), 100), 0);
  drain();
  // The speaker is disabled between rates because attributes cannot change while it is enabled.
  stop_speaker();
  start_speaker(16000, 1024);
  ASSERT_EQ(send_pcm(b.data(), b.size(), 100), 0);
  drain();
  stop_speaker();
  start_speaker(8000, 320);
  ASSERT_EQ(send_pcm(c.data(), c.size(), 100), 0);
  drain();
  const auto files = audio_sim_speaker_files();
  // Three start-stop cycles with two rate changes give three files, in order.
  ASSERT_EQ(files.size(), 3u);
  const struct { unsigned rate; std::vector<int16_t> pcm; } expected[] = {{8000, a}, {16000, b}, {8000, c}};
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].rate, expected[i].rate);
    EXPECT_EQ(ffmpeg_decode(files[i].path), expected[i].pcm) << files[i].path;
  }
}

TEST_F(AudioOutTest, FullQueueWaitsThenFails) {
  start_speaker(8000, 320);
  const std::vector<int16_t> pcm(320, 1);
  MI_AO_ChnState_t st{};
  ASSERT_EQ(MI_AO_QueryChnStat(0, 0, &st), 0);
  // Blocks play meanwhile on a loaded machine: fill until the first refusal.
  MI_U32 sent = 0;
  MI_S32 rc = 0;
  while ((rc = send_pcm(pcm.data(), pcm.size(), 0)) == 0 && sent < 2 * st.u32ChnTotalNum) ++sent;
  EXPECT_EQ(rc, MI_ERR_AUDIO_BUF_FULL);
  EXPECT_GE(sent, st.u32ChnTotalNum);
  // With a 100 ms timeout the send waits until a block plays, then succeeds.
  EXPECT_EQ(send_pcm(pcm.data(), pcm.size(), 100), 0);  // a block plays within 40 ms
  // Clearing drops everything queued.
  ASSERT_EQ(MI_AO_ClearChnBuf(0, 0), 0);
  EXPECT_EQ(busy(), 0u);
}

TEST_F(AudioOutTest, SettingsAreKept) {
  MI_AO_AdecAttr_t adec{1, 8000, E_MI_AUDIO_SOUND_MODE_MONO}, back{};
  ASSERT_EQ(MI_AO_SetAdecAttr(0, 0, &adec), 0);
  ASSERT_EQ(MI_AO_GetAdecAttr(0, 0, &back), 0);
  EXPECT_EQ(back.eAdecType, 1u);
  EXPECT_EQ(back.eSamplerate, 8000u);
  MI_S32 vol = 0;
  ASSERT_EQ(MI_AO_SetVolume(0, -40), 0);
  ASSERT_EQ(MI_AO_GetVolume(0, &vol), 0);
  EXPECT_EQ(vol, -40);
  // -61 is refused, while -40 is accepted.
  EXPECT_EQ(MI_AO_SetVolume(0, -61), MI_ERR_AUDIO_ILLEGAL_PARAM);
  ASSERT_EQ(MI_AO_SetSrcGain(0, 5), 0);
  EXPECT_EQ(audio_sim_settings().aoSrcGain, 5);
}

TEST_F(AudioOutTest, CallsAreChecked) {
  // 96001 Hz is refused as an unsupported rate.
  const MI_AUDIO_Attr_t unsupported = audio_attr(96001, 1024, 0);
  const std::vector<int16_t> pcm(3, 0);
  MI_AO_ChnState_t st{};
  EXPECT_EQ(MI_AO_SetPubAttr(0, &unsupported), MI_ERR_AUDIO_ILLEGAL_PARAM);
  EXPECT_EQ(MI_AO_EnableChn(0, 0), MI_ERR_AUDIO_NOT_ENABLED);
  EXPECT_EQ(send_pcm(pcm.data(), 1, 100), MI_ERR_AUDIO_NOT_ENABLED);
  EXPECT_EQ(MI_AO_QueryChnStat(0, 0, &st), MI_ERR_AUDIO_NOT_ENABLED);
  start_speaker(8000, 320);
  const MI_AUDIO_Attr_t a = audio_attr(44100, 1024, 0);
  EXPECT_EQ(MI_AO_SetPubAttr(0, &a), MI_ERR_AUDIO_NOT_PERM);
  MI_AUDIO_Frame_t odd{};
  odd.apVirAddr[0] = const_cast<int16_t*>(pcm.data());
  // 3 bytes is not a whole number of 16-bit samples.
  odd.u32Len = 3;
  EXPECT_EQ(MI_AO_SendFrame(0, 0, &odd, 100), MI_ERR_AUDIO_ILLEGAL_PARAM);
  EXPECT_EQ(MI_AO_SendFrame(0, 1, &odd, 100), MI_ERR_AUDIO_INVALID_CHNID);
  // A zero-length send succeeds and queues nothing.
  EXPECT_EQ(send_pcm(pcm.data(), 0, 100), 0);
  EXPECT_EQ(busy(), 0u);
}

}  // namespace
