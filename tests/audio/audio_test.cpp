/*
 * Tests the audio module against the simulated board: the ADTS header parser, the AAC prompt
 * decoder fed with ffmpeg-made prompts, speaker reprogramming per prompt mode and sample-rate
 * index, talk volumes, and the AAC encoder's open-and-close rule. Decoding goes through
 * AACSyncDecoderInit on a first frame, then AACSyncDecode per frame, then AACSyncDecoderDeInit.
 * The speaker mode outlives each test, so AudioTest restores live mode with index 11 after every
 * test that uses it.
 */
#include "src/Media/audio.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/audio_sim.h"
#include "platform/mi_ai.h"
#include "platform/mi_ao.h"
#include "tests/audio/aac_test_util.h"

namespace {

// The speaker mode is the process's: each test leaves the live mode a new
// process starts with.
struct AudioTest : AudioBoardTest {
  void TearDown() override {
    // Index 11 is the 8000 Hz rate, which is the live speaker setup checked in
    // SpeakerIsReprogrammedForPrompts.
    AudioDecodeInit(kAudioModeLive, 11);
    AudioBoardTest::TearDown();
  }
};

TEST(AdtsFrame, HeaderIsChecked) {
  // Worked example: bytes 3 to 5 of 0x40, 0x20, 0x1F give (0 << 11) | (0x20 << 3) | (0x1F >> 5) =
  // 256.
  struct Case { std::vector<uint8_t> header; int length; };
  // Length field: 2 bits of byte 3, byte 4, 3 bits of byte 5.
  const Case cases[] = {
      {{0xFF, 0xF1, 0x6C, 0x40, 0x20, 0x1F, 0xFC}, 256},
      {{0xFF, 0xF1, 0x6C, 0x41, 0x00, 0x1F, 0xFC}, 2048},
      {{0xFF, 0xF9, 0x6C, 0x43, 0xFF, 0xFF, 0xFC}, 8191},
      {{0xFF, 0xF1, 0x6C, 0x40, 0x00, 0xFF, 0xFC}, 7},
      {{0xFF, 0xF1, 0x6C, 0x40, 0x00, 0xDF, 0xFC}, -1},  // 6
      {{0xFF, 0xF1, 0x6C, 0x40, 0x00, 0x1F, 0xFC}, -1},  // 0
      {{0xFE, 0xF1, 0x6C, 0x40, 0x20, 0xFF, 0xFC}, -1},  // sync word
      {{0xFF, 0xE1, 0x6C, 0x40, 0x20, 0xFF, 0xFC}, -1},
      {{0xFF, 0xF1, 0x6C, 0x40, 0x20, 0xFF}, -1},        // short
      {{}, -1},
  };
  // A header is refused if the input has fewer than 7 bytes, the 12-bit sync is not all ones, or
  // the length is below 7; 0xF9 passes, as only the sync bits matter there.
  for (const auto& c : cases) EXPECT_EQ(AdtsFrameLength(c.header), c.length) << testing::PrintToString(c.header);
}

TEST_F(AudioTest, MonoPromptDecodesToItsLength) {
  const auto frames = adts_frames(make_prompt(root, "mono.aac", "anull"));
  ASSERT_GE(frames.size(), 5u);
  const auto pcm = decode_all(frames);
  EXPECT_EQ(pcm.size(), (frames.size() - 1) * 1024);  // every frame but the first gives 1024
  const auto reference = ffmpeg_decode(root + "/mono.aac");
  ASSERT_GE(reference.size(), 4000u);
  // The log term offsets the difference in sample counts between the two decodes, so their levels
  // agree within 1 dB.
  EXPECT_NEAR(energy_db(pcm.data(), pcm.size()) - 10 * std::log10(static_cast<double>(reference.size()) / pcm.size()),
              energy_db(reference.data(), reference.size()), 1.0);
}

TEST_F(AudioTest, StereoPromptKeepsTheLeftChannel) {
  // One prompt carries the tone only on the left and the other only on the right; the decoder
  // keeps the left, so the first is over 40 dB louder.
  const auto left = decode_all(adts_frames(make_prompt(root, "l.aac", "pan=stereo|c0=c0|c1=0*c0")));
  const auto right = decode_all(adts_frames(make_prompt(root, "r.aac", "pan=stereo|c0=0*c0|c1=c0")));
  ASSERT_EQ(left.size(), right.size());
  EXPECT_GE(left.size(), 4000u);
  EXPECT_GT(energy_db(left.data(), left.size()), energy_db(right.data(), right.size()) + 40);
}

TEST_F(AudioTest, CorruptFramesAreRefused) {
  const auto frames = adts_frames(make_prompt(root, "mono.aac", "anull"));
  ASSERT_GE(frames.size(), 3u);
  const std::vector<uint8_t> good = frames[1];
  int16_t out[2048];
  int size = sizeof out;
  auto* pcm = reinterpret_cast<uint8_t*>(out);
  // Decoding before any init is refused.
  EXPECT_EQ(AACSyncDecode(good.data(), static_cast<int>(good.size()), pcm, &size), -1);  // no decoder yet

  struct Case { const char* what; std::vector<uint8_t> frame; int length; };
  // spoil changes a copy, so good stays intact for the other cases.
  auto spoil = [&](auto change) { auto f = good; change(f); return f; };
  const Case cases[] = {
      {"sync word", spoil([](auto& f) { f[0] = 0x00; }), static_cast<int>(good.size())},
      {"length below header", spoil([](auto& f) { f[3] &= 0xFC; f[4] = 0; f[5] &= 0x1F; }), static_cast<int>(good.size())},
      {"frame cut short", good, static_cast<int>(good.size()) - 1},
      {"header only", good, 6},
      {"no data", {}, 0},
  };
  ASSERT_EQ(AACSyncDecoderInit(frames[0].data(), static_cast<int>(frames[0].size())), 0);
  for (const auto& c : cases) {
    size = sizeof out;
    EXPECT_EQ(AACSyncDecode(c.frame.data(), c.length, pcm, &size), -1) << c.what;
    // Init refuses every bad frame too, without closing the decoder that is already open.
    EXPECT_EQ(AACSyncDecoderInit(c.frame.data(), c.length), -1) << c.what;
  }
  // The refused init above closed nothing: a good frame still decodes.
  ASSERT_EQ(AACSyncDecoderInit(frames[0].data(), static_cast<int>(frames[0].size())), 0);
  size = sizeof out;
  ASSERT_EQ(AACSyncDecode(frames[0].data(), static_cast<int>(frames[0].size()), pcm, &size), 0);
  EXPECT_EQ(size, 0) << "the first frame gives no samples";
  // size gives the buffer's capacity in bytes and receives the output size; 100 bytes cannot hold
  // 1024 16-bit samples, so the call is refused and size is left at 100.
  size = 100;  // too small for 1024 samples
  EXPECT_EQ(AACSyncDecode(good.data(), static_cast<int>(good.size()), pcm, &size), -1);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(AACSyncDecode(good.data(), static_cast<int>(good.size()), pcm, nullptr), -1);
  // A valid header over noise: the decoder may refuse it, but reads nothing beyond it.
  std::mt19937 rng(3);
  auto noisy = good;
  // The 7-byte header is kept valid; only the payload becomes noise.
  for (size_t i = 7; i < noisy.size(); ++i) noisy[i] = static_cast<uint8_t>(rng());
  size = sizeof out;
  // Either 0 or -1 is accepted; what matters is no crash or overread.
  EXPECT_LE(AACSyncDecode(noisy.data(), static_cast<int>(noisy.size()), pcm, &size), 0);
  EXPECT_EQ(AACSyncDecoderDeInit(), 0);
}

TEST_F(AudioTest, SpeakerIsReprogrammedForPrompts) {
  start_speaker();
  struct Case { int mode, index, rc; MI_U32 rate, samples; };
  // The cases run in sequence on one speaker: indexes 13 and -1 fail and keep the prior 8000/320,
  // index 0 returns 0 yet keeps it, mode 5 keeps the 16000/1024 left by index 8, and live mode
  // sets 8000/320 whatever the index.
  const Case cases[] = {
      {kAudioModeAacPrompt, 11, 0, 8000, 1024},
      {kAudioModeAacPrompt, 4, 0, 44100, 1024},
      {kAudioModeLive, 11, 0, 8000, 320},
      {kAudioModeAacPrompt, 13, -1, 8000, 320},  // outside the table: nothing changes
      {kAudioModeAacPrompt, -1, -1, 8000, 320},
      {kAudioModeAacPrompt, 0, 0, 8000, 320},    // 96001: the speaker refuses it
      {kAudioModeAacPrompt, 8, 0, 16000, 1024},
      {5, 11, 0, 16000, 1024},                   // other modes change no attribute
      {kAudioModeLive, 3, 0, 8000, 320},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioDecodeInit(c.mode, c.index), c.rc) << c.mode << " " << c.index;
    MI_AUDIO_Attr_t a{};
    ASSERT_EQ(MI_AO_GetPubAttr(0, &a), 0);
    EXPECT_EQ(a.eSamplerate, c.rate) << c.mode << " " << c.index;
    EXPECT_EQ(a.u32PtNumPerFrm, c.samples) << c.mode << " " << c.index;
    // Reprogramming changes only the rate and the frame size; bSyncClock keeps its value.
    EXPECT_EQ(a.stI2sConfig.bSyncClock, 1) << "other attributes stay";
    MI_AO_ChnState_t st{};
    EXPECT_EQ(MI_AO_QueryChnStat(0, 0, &st), 0) << "speaker left enabled";
  }
}

TEST_F(AudioTest, ReprogrammingDropsQueuedOutput) {
  start_speaker();
  const std::vector<int16_t> pcm(320, 5);
  // Five 320-sample frames are queued before the reprogramming.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send_pcm(pcm.data(), pcm.size()), 0);
  ASSERT_EQ(AudioDecodeInit(5, 11), 0);
  MI_AO_ChnState_t st{};
  ASSERT_EQ(MI_AO_QueryChnStat(0, 0, &st), 0);
  EXPECT_EQ(st.u32ChnBusyNum, 0u);
}

TEST_F(AudioTest, TalkVolumes) {
  struct Case { int mode; MI_S32 speaker; int mic; };
  // Mode 0 sits between 1 and 2, so the volumes are set on every call rather than kept.
  const Case cases[] = {{1, -46, 9}, {0, -40, 8}, {2, -46, 9}};
  for (const auto& c : cases) {
    SetTalkVolume(c.mode);
    MI_S32 v = 0;
    ASSERT_EQ(MI_AO_GetVolume(0, &v), 0);
    EXPECT_EQ(v, c.speaker) << c.mode;
    EXPECT_EQ(audio_sim_settings().aiVqeVolume, c.mic) << c.mode;
  }
}

TEST(AacEncoder, OpensOnceUntilClosed) {
  EXPECT_EQ(InitAACEncoder(), 0);
  // A second init while the encoder is open fails, while DeInitAACEncoder returns 0 even when it
  // is already closed.
  EXPECT_EQ(InitAACEncoder(), -1);
  EXPECT_EQ(DeInitAACEncoder(), 0);
  EXPECT_EQ(InitAACEncoder(), 0);
  EXPECT_EQ(DeInitAACEncoder(), 0);
  EXPECT_EQ(DeInitAACEncoder(), 0);
}

}  // namespace
