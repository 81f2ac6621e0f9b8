/*
 * Checks the audio module end to end on the simulated board. MicTest gives each test a fresh board
 * root, installs the recording hooks and sets a 700 Hz tone of amplitude 5000 on the microphone.
 * Only then does it call AudioInit, so capture starts with the hooks already in place. Frames the
 * module puts into the ring come back through the put hook, which records size, timestamp and
 * energy under putMutex. TearDown stops the module and its encoder before the board is reset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "platform/audio_sim.h"
#include "tests/audio/fake_neighbours.h"
#include "tests/audio_host/audio_test_util.h"

namespace {

struct MicTest : AudioBoardTest {
  void SetUp() override {
    AudioBoardTest::SetUp();
    FakeNeighbours::install();
    audio_sim_mic_tone(700, 5000);
    AudioInit();
  }
  void TearDown() override {
    AudioDeInit();
    DeInitAACEncoder();
    AudioBoardTest::TearDown();
  }
};

// Clearing before the sleep drops puts left from setup or an earlier case, so the result covers
// only this span. The clear takes putMutex because the capture thread appends at the same time.
std::vector<FakeNeighbours::Put> puts_during(std::chrono::milliseconds span) {
  {
    std::lock_guard lock(FakeNeighbours::putMutex);
    FakeNeighbours::puts.clear();
  }
  std::this_thread::sleep_for(span);
  return FakeNeighbours::taken();
}

TEST_F(MicTest, BothBlocksAreSetUp) {
  MI_AUDIO_Attr_t ai{}, ao{};
  ASSERT_EQ(MI_AI_GetPubAttr(0, &ai), 0);
  ASSERT_EQ(MI_AO_GetPubAttr(0, &ao), 0);
  for (const auto& a : {ai, ao}) {
    EXPECT_EQ(a.eSamplerate, 8000u);
    EXPECT_EQ(a.u32PtNumPerFrm, 320u);
    EXPECT_EQ(a.eSoundmode, E_MI_AUDIO_SOUND_MODE_MONO);
    EXPECT_EQ(a.stI2sConfig.bSyncClock, 1);
  }
  // Only the microphone gets frame buffers (6); the speaker is set up with none.
  EXPECT_EQ(ai.u32FrmNum, 6u);
  EXPECT_EQ(ao.u32FrmNum, 0u);
  MI_S32 volume = 0;
  ASSERT_EQ(MI_AO_GetVolume(0, &volume), 0);
  EXPECT_EQ(volume, -40);
  EXPECT_EQ(audio_sim_settings().aoSrcGain, 5);
  EXPECT_EQ(audio_sim_settings().aiVqeVolume, 8);
  MI_AO_AdecAttr_t adec{};
  ASSERT_EQ(MI_AO_GetAdecAttr(0, 0, &adec), 0);
  EXPECT_EQ(adec.eAdecType, 1u);
  EXPECT_EQ(adec.eSamplerate, 8000u);
  // A second InitAACEncoder fails with -1, which shows AudioInit already opened the encoder.
  EXPECT_EQ(InitAACEncoder(), -1) << "the encoder is open";

  // After AudioDeInit the simulator must report both blocks as not enabled again.
  AudioDeInit();
  MI_AUDIO_Frame_t f{};
  MI_AO_ChnState_t st{};
  EXPECT_EQ(MI_AI_GetFrame(0, 0, &f, nullptr, 0), MI_ERR_AUDIO_NOT_ENABLED);
  EXPECT_EQ(MI_AO_QueryChnStat(0, 0, &st), MI_ERR_AUDIO_NOT_ENABLED);
}

// A put is on time when it came 40 ms after the one before and 40 ms before the
// next; measured between the first and the last on-time puts, a loaded
// machine's late wake-ups (a few frames at once) do not skew the rate.
TEST_F(MicTest, RingReceives16000BytesPerSecond) {
  // 1.6 s at one 640-byte put per 40 ms is about 40 puts; requiring 30 leaves room for a slow
  // start.
  const auto puts = puts_during(std::chrono::milliseconds(1600));
  ASSERT_GE(puts.size(), 30u);
  auto gap_ms = [&](size_t i) { return static_cast<double>(puts[i].ptsUs - puts[i - 1].ptsUs) / 1000; };
  // on_time also reads gap i+1, so i can go no higher than size-2, which is where last starts.
  auto on_time = [&](size_t i) { return std::abs(gap_ms(i) - 40) < 10 && std::abs(gap_ms(i + 1) - 40) < 10; };
  // first starts at 1 because gap_ms(0) would read before puts[0].
  size_t first = 1, last = puts.size() - 2;
  while (first < last && !on_time(first)) ++first;
  while (last > first && !on_time(last)) --last;
  ASSERT_GE(last - first, 20u);
  uint64_t bytes = 0;
  // Only puts first+1..last count, because their gaps lie inside the measured span. For example,
  // 21 on-time gaps of 40 ms give 21*640 = 13440 bytes over 0.84 s, which is 16000 bytes per
  // second.
  for (size_t i = first + 1; i <= last; ++i) bytes += puts[i].size;
  // 640 bytes is one 320-sample frame of 16-bit mono.
  for (const auto& p : puts) EXPECT_EQ(p.size, 640u);
  const double seconds = static_cast<double>(puts[last].ptsUs - puts[first].ptsUs) / 1e6;
  EXPECT_NEAR(static_cast<double>(bytes) / seconds, 16000, 16000 * 0.03);
}

TEST_F(MicTest, NothingEntersTheRingOfflineOrWhileTalkStartHolds) {
  struct Case { bool online; uint16_t hold; bool puts; };
  // Being offline blocks puts even with hold 0xFFFF. Online, a hold of 40 blocks them, while 0 and
  // 0xFFFF both let them through. The cases run in sequence on shared state.
  const Case cases[] = {{false, 0xFFFF, false}, {true, 40, false}, {true, 0, true}, {true, 0xFFFF, true}};
  for (const auto& c : cases) {
    FakeNeighbours::online = c.online;
    FakeNeighbours::talkAudioHold = c.hold;
    // The wait lets a frame captured under the previous case's settings drain before counting
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a frame in flight
    EXPECT_EQ(!puts_during(std::chrono::milliseconds(200)).empty(), c.puts) << c.online << " " << c.hold;
  }
}

// The speaker's echo with no near-end speech: after 2 s what enters the ring is
// at least 15 dB below what the microphone hears.
TEST_F(MicTest, RingGetsTheEchoCancelled) {
  audio_sim_mic_silence();
  // The microphone now hears only the speaker, 25 ms late and 6 dB down.
  audio_sim_echo(25, 6);
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 3000);
  double played_db = 0;
  int played_frames = 0;
  auto play_noise = [&] {
    std::vector<int16_t> pcm(320);
    for (auto& v : pcm) v = static_cast<int16_t>(std::clamp(noise(rng), -32000.0, 32000.0));
    played_db += energy_db(pcm.data(), pcm.size());
    ++played_frames;
    ASSERT_EQ(SendFrameToAo(reinterpret_cast<const uint8_t*>(pcm.data()), 640), 0);
  };
  // Two frames are sent ahead of the paced loop so the speaker queue stays ahead of the 40 ms
  // sends.
  play_noise();
  play_noise();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<FakeNeighbours::Put> late;
  for (int k = 0; k < 70; ++k) {  // 2.8 s of talk-back
    std::this_thread::sleep_until(t0 + k * std::chrono::milliseconds(40));
    // At k = 50, which is 2 s in, the record is cleared. Only the last 20 frames, sent after the
    // canceller has had time to adapt, are judged.
    if (k == 50) {
      std::lock_guard lock(FakeNeighbours::putMutex);
      FakeNeighbours::puts.clear();
    }
    play_noise();
  }
  const auto puts = FakeNeighbours::taken();
  ASSERT_GE(puts.size(), 15u);
  double ring_db = 0;
  // The mean is taken over per-put dB values, not over raw energies.
  for (const auto& p : puts) ring_db += p.energyDb / static_cast<double>(puts.size());
  // Noise with deviation 3000 plays at about 69.5 dB and is heard at about 63.5 dB, so the ring
  // must average at most 48.5 dB.
  const double mic_db = played_db / played_frames - 6;
  EXPECT_LE(ring_db, mic_db - 15);
}

}  // namespace
