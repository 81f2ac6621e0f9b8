/*
 * Exercises the simulated microphone block directly through the MI_AI calls, without the audio
 * module. capture does one blocking read with the echo reference, copies both buffers and releases
 * the frame. The block hands out one frame at a time and reports busy until it is released. The
 * tests cover capture rate, tone level, the default test tone, WAV input, speaker echo with its
 * reference, argument checks and buffer overflow.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/audio_sim.h"
#include "platform/mi_ai.h"
#include "platform/mi_ao.h"
#include "tests/audio_host/audio_test_util.h"

namespace {

// 320 samples is 40 ms at 8000 Hz, which is 640 bytes.
constexpr int kFrame = 320;

// One blocking capture: the samples and the echo reference.
struct Captured {
  std::vector<int16_t> mic, ref;
};
Captured capture() {
  MI_AUDIO_Frame_t f{};
  MI_AUDIO_AecFrame_t aec{};
  Captured c;
  // A timeout of -1 blocks until a frame is ready.
  EXPECT_EQ(MI_AI_GetFrame(0, 0, &f, &aec, -1), 0);
  EXPECT_EQ(f.u32Len, kFrame * 2u);
  EXPECT_TRUE(aec.bValid);
  const auto* pcm = static_cast<const int16_t*>(f.apVirAddr[0]);
  const auto* ref = static_cast<const int16_t*>(aec.stRefFrame.apVirAddr[0]);
  c.mic.assign(pcm, pcm + f.u32Len / 2);
  c.ref.assign(ref, ref + aec.stRefFrame.u32Len / 2);
  // Release must come before the next GetFrame, which otherwise returns MI_ERR_AUDIO_BUSY.
  EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &f, &aec), 0);
  return c;
}

using AudioInTest = AudioBoardTest;

TEST_F(AudioInTest, FramesArriveAt16000BytesPerSecond) {
  audio_sim_mic_tone(1000, 8000);
  start_mic();
  // The first frame is discarded so timing starts at a frame boundary.
  capture();
  const auto t0 = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (int i = 0; i < 30; ++i) bytes += capture().mic.size() * 2;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // 30 frames of 640 bytes take about 1.2 s, which is 16000 bytes per second.
  EXPECT_NEAR(bytes / seconds, 16000, 16000 * 0.03);
}

TEST_F(AudioInTest, ToneHasItsAmplitude) {
  audio_sim_mic_tone(500, 12000);
  start_mic();
  const auto c = capture();
  const int16_t peak = *std::max_element(c.mic.begin(), c.mic.end());
  EXPECT_NEAR(peak, 12000, 2);
  // A sine of amplitude A has mean power A²/2. Here that is 12000²/2 = 7.2e7, about 78.6 dB.
  EXPECT_NEAR(energy_db(c.mic.data(), c.mic.size()), 10 * std::log10(12000.0 * 12000 / 2), 0.2);
}

// Nothing set, at power-on and after a reset from silence, the microphone hears its
// test tone: 1 kHz (two zero crossings a period) at amplitude 8000.
TEST_F(AudioInTest, MicrophoneHearsItsTestToneUntilSetOtherwise) {
  for (const bool reset : {false, true}) {
    if (reset) {
      // Silence is set before the reset to show that the reset brings back the tone rather than
      // keeping the silence.
      audio_sim_mic_silence();
      audio_sim_reset();
    }
    start_mic();
    std::vector<int16_t> heard;
    for (int i = 0; i < 5; ++i) {
      const auto c = capture();
      heard.insert(heard.end(), c.mic.begin(), c.mic.end());
    }
    int crossings = 0;
    for (size_t i = 1; i < heard.size(); ++i) crossings += (heard[i - 1] < 0) != (heard[i] < 0);
    // 1600 samples is 0.2 s, which at 1 kHz is 200 periods, so about 400 crossings.
    EXPECT_NEAR(crossings, 2 * 1000 * heard.size() / 8000.0, 2) << "reset " << reset;
    EXPECT_NEAR(*std::max_element(heard.begin(), heard.end()), 8000, 2) << "reset " << reset;
  }
}

TEST_F(AudioInTest, WavFileIsHeardOnceInOrder) {
  const std::string wav = root + "/mic.wav";
  // 0.1 s at 8000 Hz gives 800 samples.
  ASSERT_TRUE(ffmpeg("-f lavfi -i 'sine=frequency=440:duration=0.1:sample_rate=8000' -ac 1 -c:a pcm_s16le '" + wav + "'"));
  const std::vector<int16_t> expected = ffmpeg_decode(wav);
  ASSERT_EQ(expected.size(), 800u);
  start_mic();
  ASSERT_EQ(audio_sim_mic_wav(wav), 0);
  std::vector<int16_t> heard;
  for (int i = 0; i < 4; ++i) {
    const auto c = capture();
    heard.insert(heard.end(), c.mic.begin(), c.mic.end());
  }
  // Four frames give 1280 samples. The file fills the first 800 and silence the rest, so it plays
  // once and does not loop.
  ASSERT_EQ(heard.size(), 1280u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), heard.begin()));
  EXPECT_TRUE(std::all_of(heard.begin() + 800, heard.end(), [](int16_t v) { return v == 0; }));
  // A missing file is refused with -1.
  EXPECT_EQ(audio_sim_mic_wav(root + "/missing.wav"), -1);
}

// The microphone hears the speaker delayed and attenuated; the reference is
// what the speaker gave out during the same frame.
TEST_F(AudioInTest, EchoIsTheSpeakerDelayedAndAttenuated) {
  // 25 ms at 8 samples per ms.
  constexpr int kDelay = 25 * 8;  // samples
  audio_sim_mic_silence();
  audio_sim_echo(25, 6);
  start_speaker();
  start_mic();
  std::vector<int16_t> sent(kFrame * 8);
  // The values stay in -10000..9999, and sent[0] = -10000 cannot be confused with silence.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  for (size_t at = 0; at < sent.size(); at += kFrame) ASSERT_EQ(send_pcm(&sent[at], kFrame), 0);
  std::vector<int16_t> mic, ref;
  for (int i = 0; i < 10; ++i) {
    const auto c = capture();
    mic.insert(mic.end(), c.mic.begin(), c.mic.end());
    ref.insert(ref.end(), c.ref.begin(), c.ref.end());
  }
  // The speaker began while the microphone started: find the first sent sample.
  const auto first = std::find(ref.begin(), ref.end(), sent[0]);
  ASSERT_NE(first, ref.end());
  const size_t at = first - ref.begin();
  // The search position plus the delay plus two frames must lie inside what was captured.
  ASSERT_LE(at + kDelay + 2 * kFrame, ref.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + kFrame, ref.begin() + at));
  const double gain = std::pow(10.0, -6 / 20.0);
  // The microphone must equal the reference 200 samples later, scaled by 10^(-6/20) ≈ 0.501,
  // within rounding.
  for (size_t i = 0; i < 2 * kFrame; ++i)
    ASSERT_NEAR(mic[at + kDelay + i], gain * ref[at + i], 0.5) << i;
  // Before the echo arrives, the microphone is silent.
  for (size_t i = 0; i < at + kDelay; ++i) ASSERT_EQ(mic[i], 0) << i;
}

TEST_F(AudioInTest, CallsAreChecked) {
  MI_AUDIO_Attr_t stereo = audio_attr(8000, kFrame, 6);
  stereo.eSoundmode = E_MI_AUDIO_SOUND_MODE_STEREO;
  MI_AUDIO_Attr_t rate = audio_attr(8000, kFrame, 6);
  rate.eSamplerate = 16000;
  MI_AUDIO_Frame_t f{};
  EXPECT_EQ(MI_AI_SetPubAttr(1, &stereo), MI_ERR_AUDIO_INVALID_DEVID);
  EXPECT_EQ(MI_AI_SetPubAttr(0, &stereo), MI_ERR_AUDIO_ILLEGAL_PARAM);
  EXPECT_EQ(MI_AI_SetPubAttr(0, &rate), MI_ERR_AUDIO_ILLEGAL_PARAM);
  EXPECT_EQ(MI_AI_SetPubAttr(0, nullptr), MI_ERR_AUDIO_NULL_PTR);
  // Before the device is enabled, channel and frame calls report not enabled.
  EXPECT_EQ(MI_AI_EnableChn(0, 0), MI_ERR_AUDIO_NOT_ENABLED);
  EXPECT_EQ(MI_AI_GetFrame(0, 0, &f, nullptr, 0), MI_ERR_AUDIO_NOT_ENABLED);
  // 22 is out of range for the VQE volume; 9 is accepted once the microphone is running.
  EXPECT_EQ(MI_AI_SetVqeVolume(0, 0, 22), MI_ERR_AUDIO_ILLEGAL_PARAM);
  start_mic();
  const MI_AUDIO_Attr_t a = audio_attr(8000, kFrame, 6);
  // Attributes cannot change while the device is enabled.
  EXPECT_EQ(MI_AI_SetPubAttr(0, &a), MI_ERR_AUDIO_NOT_PERM);
  EXPECT_EQ(MI_AI_EnableChn(0, 1), MI_ERR_AUDIO_INVALID_CHNID);
  // With a timeout of 0 and no frame ready yet, the call returns buffer-empty rather than waiting.
  EXPECT_EQ(MI_AI_GetFrame(0, 0, &f, nullptr, 0), MI_ERR_AUDIO_BUF_EMPTY);
  EXPECT_EQ(MI_AI_GetFrame(0, 0, &f, nullptr, -1), 0);
  EXPECT_EQ(MI_AI_GetFrame(0, 0, &f, nullptr, -1), MI_ERR_AUDIO_BUSY);
  EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
  // Releasing the same frame twice is refused.
  EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &f, nullptr), MI_ERR_AUDIO_ILLEGAL_PARAM);
  EXPECT_EQ(MI_AI_SetVqeVolume(0, 0, 9), 0);
  EXPECT_EQ(audio_sim_settings().aiVqeVolume, 9);
}

// A reader that falls behind loses the frames the block cannot keep.
TEST_F(AudioInTest, SlowReaderLosesOldFrames) {
  start_mic();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // about 12 frames
  MI_AUDIO_Frame_t f{};
  int ready = 0;
  while (MI_AI_GetFrame(0, 0, &f, nullptr, 0) == 0) {
    ++ready;
    MI_AI_ReleaseFrame(0, 0, &f, nullptr);
  }
  // The block keeps 6 buffers; one more may arrive while they are drained.
  EXPECT_GE(ready, 6);
  EXPECT_LE(ready, 7);
}

}  // namespace
