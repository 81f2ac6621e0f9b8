// The phone's named commands against the device: live saves a playable H.264
// file and the microphone's tone as a WAV; talk sends a WAV file as mu-law
// talk-back that reaches the speaker stand-in (bad files are refused before any
// session); playback lists a day's recordings and saves the first one as played.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "tests/ipc_p2p_media/media_service.h"
#include "tests/support/command.h"
#include "tests/support/text_io.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_playback.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace p2p_media_test {
namespace {

using p2p_test::int_of;
using zubo_test::wait_for;

std::string text_of(const cJSON* obj, const char* name) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(v) ? v->valuestring : "";
}

bool has(const cJSON* obj, const char* name) { return cJSON_GetObjectItemCaseSensitive(obj, name) != nullptr; }

// ffprobe's "codec,sample rate,channels" of an audio file.
std::string probe_audio(const fs::path& file) {
  std::string out = zubo_test::command_output("ffprobe -v quiet -select_streams a:0 -show_entries "
                                              "stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                                              file.string() + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A WAV file: format tag, channels, rate, bits, then the data as given.
Bytes wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& data) {
  std::string h;
  const auto put = [&h](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) h += static_cast<char>(v >> (8 * i));
  };
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  h += "RIFF";
  put(static_cast<uint32_t>(36 + data.size()), 4);
  h += "WAVEfmt ";
  put(16, 4);
  put(tag, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * align, 4);
  put(align, 2);
  put(bits, 2);
  h += "data";
  put(static_cast<uint32_t>(data.size()), 4);
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// n samples of a sine at hz, 8 kHz, 16-bit little-endian.
Bytes pcm_tone(int hz, int samples) {
  Bytes out;
  for (int i = 0; i < samples; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / kRate));
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// The data chunk of a WAV file written with a plain header (fmt, then data).
Bytes wav_data(const fs::path& file) {
  const Bytes b = zubo_test::file_bytes(file);
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | uint32_t(b[at + 7]) << 24;
    if (std::equal(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4, "data")) {
      return Bytes(b.begin() + static_cast<long>(at) + 8, b.begin() + static_cast<long>(at + 8 + size));
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

TEST_F(MediaServiceTest, LiveSavesAPlayableVideoAndTheMicrophonesTone) {
  ASSERT_EQ(start_media_service(), 0);
  auto phone = this->phone(password(), "live", {"--seconds", "4", "--out", path("live").string(), "live"});
  std::string why;
  ASSERT_TRUE(phone->connected(&why)) << why;
  const zubo_test::Json r = phone->result(60000);
  ASSERT_TRUE(r);
  EXPECT_FALSE(has(r.get(), "error")) << cJSON_PrintUnformatted(r.get());
  EXPECT_GT(int_of(r.get(), "frames"), 50);
  EXPECT_GE(int_of(r.get(), "keys"), 2);
  EXPECT_EQ(int_of(r.get(), "depack_errors"), 0);
  EXPECT_EQ(text_of(r.get(), "video"), path("live.h264").string());
  EXPECT_EQ(probe(path("live.h264")), "h264,640,360");
  EXPECT_EQ(decode_errors(path("live.h264")), "");
  EXPECT_EQ(text_of(r.get(), "audio"), path("live.wav").string());
  EXPECT_EQ(probe_audio(path("live.wav")), "pcm_s16le,8000,1");
  const Bytes pcm = wav_data(path("live.wav"));
  EXPECT_GT(pcm.size(), 8000u);
  EXPECT_EQ(peak_hz(pcm), kToneHz);
  // Video and audio were started, then stopped by the phone.
  for (const char* ev : {"ev 0 0,1", "ev 2 0", "ev 1 0,1", "ev 3 0"}) {
    EXPECT_TRUE(wait_for([&] { return p2p_test::events().count(ev) == 1; })) << ev;
  }
  EXPECT_LT(p2p_test::events().first("ev 0 "), p2p_test::events().first("ev 1 "));
}

TEST_F(MediaServiceTest, TalkSendsAWavFileAsMuLawToTheSpeaker) {
  ASSERT_EQ(start_media_service(), 0);
  const Bytes pcm = pcm_tone(440, 8000);
  const Bytes ulaw = mu_law_tone(440, 8000);
  struct Row {
    const char* name;
    Bytes file;
    bool plays;
    bool as_is;  // the file's bytes are the talk-back's
  };
  const Row rows[] = {
      {"16-bit PCM", wav(1, 1, 8000, 16, pcm), true, false},
      {"mu-law", wav(7, 1, 8000, 8, ulaw), true, true},
      {"16 kHz", wav(1, 1, 16000, 16, pcm), false, false},
      {"stereo", wav(1, 2, 8000, 16, pcm), false, false},
      {"8-bit PCM", wav(1, 1, 8000, 8, ulaw), false, false},
      {"not a WAV file", pcm, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    p2p_test::clear_talk_frames();
    p2p_test::events().clear();
    const fs::path file = path("talk.wav");
    write_file(file, row.file);
    auto phone = this->phone(password(), "talk", {"talk", file.string()});
    if (!row.plays) {
      // Refused before any session: one error line, nothing reaches the speaker.
      const zubo_test::Json r = phone->result(20000);
      ASSERT_TRUE(r);
      EXPECT_FALSE(text_of(r.get(), "error").empty());
      EXPECT_EQ(p2p_test::events().count("ev 16"), 0u);
      continue;
    }
    // The phone sends the speaker stop right after its last packet, and a stop
    // ends talk-back at once: the application holds the stop until the speaker
    // has every packet, so a late speaker task loses none of them.
    p2p_test::hold_event(TRANS_SPEAKER_STOP);
    std::string why;
    ASSERT_TRUE(phone->connected(&why)) << why;
    ASSERT_TRUE(wait_for([] { return p2p_test::talk_frames().size() == 50; }, 30000));
    p2p_test::hold_event(-1);
    const zubo_test::Json r = phone->result(60000);
    ASSERT_TRUE(r);
    EXPECT_FALSE(has(r.get(), "error")) << cJSON_PrintUnformatted(r.get());
    EXPECT_EQ(int_of(r.get(), "speaker"), 3);
    EXPECT_EQ(int_of(r.get(), "packets"), 50);
    Bytes got;
    for (const auto& f : p2p_test::talk_frames()) {
      EXPECT_EQ(f.codec, static_cast<uint32_t>(MEDIA_CODEC_AUDIO_G711U));
      EXPECT_EQ(f.data.size(), 160u);
      got.insert(got.end(), f.data.begin(), f.data.end());
    }
    ASSERT_EQ(got.size(), 8000u);
    if (row.as_is) {
      EXPECT_EQ(got, ulaw);
    }
    // Decoded, every sample is the file's within the mu-law step of its size.
    Bytes decoded(got.size() * 2);
    uint32_t len = 0;
    ASSERT_EQ(zubo_g711_decode(1, got.data(), static_cast<uint32_t>(got.size()), decoded.data(), &len), 0);
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const int want = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
      const int have = static_cast<int16_t>(decoded[2 * i] | decoded[2 * i + 1] << 8);
      worst = std::max(worst, std::abs(have - want) - std::abs(want) / 16);
    }
    EXPECT_LE(worst, 16);
    EXPECT_EQ(peak_hz(decoded), 440);
    // The speaker was started and stopped.
    EXPECT_TRUE(wait_for([] { return p2p_test::events().count("ev 17") == 1; }));
    EXPECT_EQ(p2p_test::events().count("ev 16"), 1u);
  }
}

TEST_F(MediaServiceTest, PlaybackListsTheDayAndSavesItsFirstRecording) {
  ASSERT_EQ(start_media_service(), 0);
  // A day without recordings: listed empty, nothing played.
  {
    auto phone = this->phone(password(), "pb-none", {"--out", path("none").string(), "playback", "2026-12-14"});
    std::string why;
    ASSERT_TRUE(phone->connected(&why)) << why;
    const zubo_test::Json r = phone->result(60000);
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(r.get(), "error"), "no recordings");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(r.get(), "recordings")), 0);
    EXPECT_EQ(p2p_test::events().count("ev 9 "), 1u);
    EXPECT_EQ(p2p_test::events().count("ev 10 "), 0u);
  }
  // A bad day is refused before any session.
  {
    auto phone = this->phone(password(), "pb-bad", {"playback", "13.12.2026"});
    const zubo_test::Json r = phone->result(20000);
    ASSERT_TRUE(r);
    EXPECT_NE(text_of(r.get(), "error").find("YYYY-MM-DD"), std::string::npos);
  }
  ASSERT_TRUE(wait_for([&] { return alive() == 0; }, 30000));
  p2p_test::events().clear();
  auto phone = this->phone(password(), "pb",
                           {"--out", path("pb").string(), "playback", "2026-12-" + std::to_string(p2p_test::kDayWithRecords)});
  std::string why;
  ASSERT_TRUE(phone->connected(&why)) << why;
  // The first recording is played from its start; the application pushes it.
  ASSERT_TRUE(wait_for([] { return p2p_test::events().count("ev 10 0,1797100000,1797100060,1797100000") == 1; }, 30000));
  ASSERT_TRUE(wait_for([] { return p2p_test::events().count("ev 14 0") == 1; }));
  const uint64_t t0 = 1797100000000ull;
  const Bytes ulaw = mu_law_tone(440, 4000);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(push_playback_picture(i, t0), 0) << "picture " << i;
    if (i % 2 == 0) {
      PlaybackAudioFrame a{MEDIA_CODEC_AUDIO_G711U, 8000, 16, 0, const_cast<uint8_t*>(ulaw.data()) + 80 * i, 160, 0,
                           t0 + 40ull * static_cast<uint64_t>(i)};
      ASSERT_EQ(zubo_ipc_playback_send_audio_frame(0, &a), 0) << "audio " << i;
    }
  }
  ASSERT_EQ(zubo_ipc_playback_send_finish(0), 0);
  const zubo_test::Json r = phone->result(90000);
  ASSERT_TRUE(r);
  EXPECT_FALSE(has(r.get(), "error")) << cJSON_PrintUnformatted(r.get());
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(r.get(), "finished")));
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(r.get(), "recordings");
  ASSERT_EQ(cJSON_GetArraySize(list), 2);
  const uint32_t want[2][2] = {{1797100000u, 1797100060u}, {1797103600u, 1797103900u}};
  for (int i = 0; i < 2; ++i) {
    const cJSON* item = cJSON_GetArrayItem(list, i);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(item, "start")->valuedouble, want[i][0]);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(item, "end")->valuedouble, want[i][1]);
  }
  EXPECT_EQ(int_of(r.get(), "frames"), 50);
  EXPECT_EQ(frame_md5_count(path("pb.h264")), 50);
  EXPECT_EQ(decode_errors(path("pb.h264")), "");
  EXPECT_EQ(probe_audio(path("pb.wav")), "pcm_mulaw,8000,1");
  EXPECT_EQ(wav_data(path("pb.wav")), ulaw);
  EXPECT_EQ(p2p_test::events().count("ev 11 "), 0u) << "a finished playback is not stopped again";
}

}  // namespace
}  // namespace p2p_media_test
