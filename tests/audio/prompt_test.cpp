/*
 * Tests prompt playback and talk-back on the simulated speaker. PromptTest writes an Unlock.aac
 * prompt under the board root, then starts the speaker at 8000 Hz, 320 samples and volume -40, the
 * state the module must restore after a prompt. While a prompt plays, the speaker shows -45 and
 * 1024-sample frames. Playback runs on its own thread, so wait_volume polls for those changes.
 * Played audio is checked through the WAV files the simulator writes, decoded with ffmpeg.
 * TearDown stops any prompt before the board is reset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/audio_sim.h"
#include "tests/audio/aac_test_util.h"
#include "tests/audio/fake_neighbours.h"
#include "tests/support/text_io.h"

namespace {

using Neighbours = FakeNeighbours;

struct PromptTest : AudioBoardTest {
  std::string unlock;
  void SetUp() override {
    AudioBoardTest::SetUp();
    Neighbours::install();
    std::filesystem::create_directories(root + "/customer/res");
    unlock = root + "/customer/res/Unlock.aac";
    make_prompt(root + "/customer/res", "Unlock.aac", "anull");
    start_speaker();
    ASSERT_EQ(MI_AO_SetVolume(0, -40), 0);
  }
  void TearDown() override {
    // Playback is stopped first so no prompt thread touches the speaker after the board is reset.
    StopPromptPlayback();
    AudioBoardTest::TearDown();
  }
};

struct SpeakerNow {
  MI_S32 volume = 0;
  MI_U32 rate = 0, samples = 0;
};
// The EXPECTs mark a failed read on the test but still return whatever was read.
SpeakerNow speaker_now() {
  SpeakerNow now;
  MI_AUDIO_Attr_t a{};
  EXPECT_EQ(MI_AO_GetVolume(0, &now.volume), 0);
  EXPECT_EQ(MI_AO_GetPubAttr(0, &a), 0);
  now.rate = a.eSamplerate;
  now.samples = a.u32PtNumPerFrm;
  return now;
}

// Waits up to `seconds` for the speaker to show `volume`.
bool wait_volume(MI_S32 volume, double seconds) {
  // Polls every 20 ms and returns false once the deadline passes without a match.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (speaker_now().volume == volume) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns the newest file's sample count, or 0 when nothing has been played.
unsigned long played_samples() {
  const auto files = audio_sim_speaker_files();
  return files.empty() ? 0 : files.back().samples;
}

TEST_F(PromptTest, UnlockPromptPlaysItsLengthAndSpeakerIsRestored) {
  // The first frame sets the decoder up; the frames after it are played.
  const auto frames = adts_frames(zubo_test::file_bytes(unlock));
  const auto expected = decode_all({frames.begin() + 1, frames.end()});
  PlayUnlockPrompt();
  // Playing the unlock prompt arms exactly one prompt timer of 3000 ticks through the call-control
  // hook.
  EXPECT_EQ(Neighbours::promptTimers, std::vector<uint16_t>{3000});
  ASSERT_TRUE(wait_volume(-45, 0.5));
  const SpeakerNow during = speaker_now();
  EXPECT_EQ(during.rate, 8000u);  // index 11
  // While the prompt plays, speaker frames are 1024 samples, one decoded AAC frame.
  EXPECT_EQ(during.samples, 1024u);
  // The amplifier hook must have been switched on for the prompt.
  EXPECT_EQ(Neighbours::amp, 1);
  // Within 4 s the prompt ends, and the volume and 320-sample frames return for talk-back.
  ASSERT_TRUE(wait_volume(-40, 4));
  const SpeakerNow after = speaker_now();
  EXPECT_EQ(after.rate, 8000u);
  EXPECT_EQ(after.samples, 320u);
  const auto files = audio_sim_speaker_files();
  // The rate stays 8000 throughout, so the prompt lands in a single file.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ffmpeg_decode(files[0].path), expected);
}

TEST_F(PromptTest, LoopingPromptPlaysUntilStoppedAndSecondStartIsIgnored) {
  // The sample count of one full pass of the prompt.
  const size_t once = decode_all(adts_frames(zubo_test::file_bytes(unlock))).size();
  StartPromptPlayback("/customer/res/Unlock.aac", 1);
  // A start while a prompt plays is ignored, even for a missing file, so only one timer is armed.
  StartPromptPlayback("/customer/res/Missing.aac", 0);
  EXPECT_EQ(Neighbours::promptTimers.size(), 1u);
  ASSERT_TRUE(wait_volume(-45, 0.5));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // 1 s pause, then 1 s of sound
  EXPECT_EQ(speaker_now().volume, -45) << "still playing";
  const auto t0 = std::chrono::steady_clock::now();
  StopPromptPlayback();
  // Stopping must return within 300 ms rather than wait for the loop to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  // More samples than one pass show the prompt looped.
  EXPECT_GT(played_samples(), once);
  const SpeakerNow after = speaker_now();
  EXPECT_EQ(after.volume, -40);
  EXPECT_EQ(after.samples, 320u);
  MI_AO_ChnState_t st{};
  ASSERT_EQ(MI_AO_QueryChnStat(0, 0, &st), 0);
  // Frames still queued when playback stops must be dropped.
  EXPECT_EQ(st.u32ChnBusyNum, 0u) << "queued prompt dropped";
}

TEST_F(PromptTest, UnplayableFilesLeaveTheSpeakerAlone) {
  const auto good = zubo_test::file_bytes(unlock);
  struct Case { const char* what; std::vector<uint8_t> bytes; };
  // Copies the good file and overwrites one byte.
  auto spoil = [&](size_t at, uint8_t v) { auto b = good; b[at] = v; return b; };
  const Case cases[] = {
      {"missing", {}},
      {"empty", std::vector<uint8_t>{}},
      {"header only", {good.begin(), good.begin() + 7}},
      {"no sync word", spoil(1, 0x01)},
      {"first frame cut", {good.begin(), good.begin() + 20}},
      {"noise", std::vector<uint8_t>(4000, 0xA5)},
  };
  for (const auto& c : cases) {
    const std::string path = root + "/customer/res/Bad.aac";
    // Removed first, so the missing case does not see the previous case's file.
    std::filesystem::remove(path);
    // The missing case writes nothing; the empty case writes a zero-length file.
    if (std::string(c.what) != "missing") std::ofstream(path, std::ios::binary).write(
        reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    StartPromptPlayback("/customer/res/Bad.aac", 0);
    // If -45 never shows within 0.3 s, playback never took over the speaker.
    EXPECT_FALSE(wait_volume(-45, 0.3)) << c.what;
    StopPromptPlayback();
    const SpeakerNow now = speaker_now();
    EXPECT_EQ(now.volume, -40) << c.what;
    EXPECT_EQ(now.samples, 320u) << c.what;
    EXPECT_EQ(Neighbours::amp, 0) << c.what;
  }
  // None of the bad files may have written any samples.
  EXPECT_EQ(played_samples(), 0u);
}

TEST_F(PromptTest, TalkStartHoldsTheSpeaker) {
  const std::vector<int16_t> pcm(320, 9);
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  struct Case { uint16_t hold; int rc; };
  // Holds of 50 and 1 refuse the frame with -1; 0xFFFF and 0 accept it.
  const Case cases[] = {{50, -1}, {0xFFFF, 0}, {0, 0}, {1, -1}};
  MI_U32 queued = 0;
  for (const auto& c : cases) {
    Neighbours::talkAudioHold = c.hold;
    EXPECT_EQ(SendFrameToAo(bytes, 640), c.rc) << c.hold;
    if (c.rc == 0) ++queued;
    MI_AO_ChnState_t st{};
    ASSERT_EQ(MI_AO_QueryChnStat(0, 0, &st), 0);
    // The check is at-most because accepted frames may already have played.
    EXPECT_LE(st.u32ChnBusyNum, queued) << c.hold;
  }
  Neighbours::talkAudioHold = 0xFFFF;
  // A zero size and a null buffer are both refused.
  EXPECT_EQ(SendFrameToAo(bytes, 0), -1);
  EXPECT_EQ(SendFrameToAo(nullptr, 640), -1);
}

// Talk-back blocks reach the speaker whole and in order.
TEST_F(PromptTest, TalkBackFramesPlayInOrder) {
  std::vector<int16_t> pcm(320 * 6);
  // Distinct ramp values (up to 1919*11 = 21109) make lost, repeated or reordered samples visible.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 11);
  for (size_t at = 0; at < pcm.size(); at += 320)
    ASSERT_EQ(SendFrameToAo(reinterpret_cast<const uint8_t*>(&pcm[at]), 640), 0);
  // 300 ms covers the 6*40 = 240 ms of queued audio.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto files = audio_sim_speaker_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ffmpeg_decode(files[0].path), pcm);
}

}  // namespace
