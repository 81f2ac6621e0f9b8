/*
 * Supports the live-media tests: SetUp makes a temporary directory, points the board root into it
 * and builds the main and sub H.264 streams. start_media_service sets up three ring-buffer
 * channels and starts the feeder thread before the service, so frames are already flowing when a
 * phone asks. The feeder writes in real time until TearDown clears feeding_ and joins it. TearDown
 * quits the service first, while the feeder still runs, then stops playback and audio, and removes
 * the directory last. The other helpers drive the phone's "media" request or check the produced
 * files with ffprobe and ffmpeg.
 */
#include "tests/ipc_p2p_media/media_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/audio_sim.h"
#include "platform/board_root.h"
#include "src/Control/SdkGlue.h"
#include "src/Media/audio.h"
#include "src/Media/mp4_record.h"
#include "src/Media/sd_playback.h"
#include "tests/support/command.h"
#include "tests/support/media_cache.h"
#include "tests/support/text_io.h"
#include "tests/support/tone.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_playback.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace p2p_media_test {

namespace {

// 8000 / 50 = 160 samples per frame, times 2 bytes = 320 bytes, the "len" the live test expects in
// every audio header.
constexpr int kAudioFrameBytes = kRate / 50 * 2;  // 20 ms of 16-bit mono

// Four seconds of the test pattern, made once per build tree.
std::vector<h264_units::Unit> make_stream(const std::string& size, const std::string& rate) {
  // Four seconds at 25 fps with -g 25 and no B frames gives 100 pictures, with an IDR every 25.
  // repeat-headers puts SPS and PPS before each IDR, so a loop or a late joiner can decode from
  // any key frame.
  const std::string file = zubo_test::cached_media(
      "ipc_p2p_media_" + size + "_" + rate + ".h264",
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + size +
          ":rate=25 -t 4 -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 25 -bf 0 -b:v " + rate +
          " -x264-params repeat-headers=1 -f h264 {}");
  // An empty list here fails SetUp's check for 100 units instead of letting feed() index an empty
  // stream.
  if (file.empty()) return {};
  return h264_units::split(zubo_test::file_text(file));
}

// Frame time stamps use the wall clock; pacing in feed() uses the steady clock, so wall-clock
// jumps change the stamps but not the rate.
uint64_t wall_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

int peak_hz(const Bytes& pcm) { return zubo_test::peak_hz(zubo_test::pcm16(pcm)); }

Bytes mu_law_tone(int hz, int samples) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  // Amplitude 8000 of 32767 keeps the sine clear of clipping before encoding.
  for (int i = 0; i < samples; ++i) pcm[static_cast<size_t>(i)] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / kRate));
  // G.711 gives one byte per sample, so the output holds `samples` bytes from 2 × `samples` bytes
  // of PCM.
  Bytes out(pcm.size());
  uint32_t n = 0;
  zubo_g711_encode(1, reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<uint32_t>(pcm.size() * 2), out.data(),
                   &n);
  return out;
}

void MediaServiceTest::SetUp() {
  P2pServiceTest::SetUp();
  if (HasFatalFailure()) return;
  std::string templ = (fs::temp_directory_path() / "zubo-p2p-media-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of templ is passed and
  // then kept.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  dir_ = templ;
  plat_set_board_root(path("board"));  // the speaker's WAV files and the card
  main_ = make_stream("1280x720", "2M");
  sub_ = make_stream("640x360", "1M");
  // 4 s × 25 fps = 100 access units per stream, the length feed() loops over.
  ASSERT_EQ(main_.size(), 100u);
  ASSERT_EQ(sub_.size(), 100u);
}

void MediaServiceTest::TearDown() {
  // The service's threads end before the process does (the slot table goes at exit).
  zubo_ipc_tranfser_quit();
  StopPlayback();
  if (audioOn_) AudioDeInit();
  feeding_ = false;
  if (feeder_.joinable()) feeder_.join();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  P2pServiceTest::TearDown();
}

// Every 20 ms one audio frame; every 40 ms one picture of each stream (the
// streams loop, each loop starting at an IDR). Each frame is stamped with the time
// it was due, as a camera stamps its pictures: a feeder that catches up after a
// stall would otherwise give several pictures one time stamp.
void MediaServiceTest::feed() {
  // One buffer is reused for every frame; it is filled fully before each append.
  Bytes tone(kAudioFrameBytes);
  uint64_t sample = 0;
  const auto start = std::chrono::steady_clock::now();
  const uint64_t start_ms = wall_ms();
  // Tick n is due at start_ms + 20·n. For example, tick 3 is stamped start_ms + 60 even if the
  // thread woke late.
  for (uint64_t tick = 0; feeding_; ++tick) {
    const uint64_t ms = start_ms + 20 * tick;
    // `sample` runs on across frames, so the tone's phase stays continuous from one 20 ms block to
    // the next.
    for (int i = 0; i < kAudioFrameBytes / 2; ++i, ++sample) {
      const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneHz * static_cast<double>(sample) / kRate));
      // Low byte first: 16-bit little-endian PCM.
      tone[2 * static_cast<size_t>(i)] = static_cast<uint8_t>(v);
      tone[2 * static_cast<size_t>(i) + 1] = static_cast<uint8_t>(v >> 8);
    }
    zubo_ipc_ring_buffer_append_data_with_timestamp(E_CHANNEL_AUDIO, tone.data(), kAudioFrameBytes, E_AUDIO_FRAME,
                                                    ms * 1000, ms);
    // Pictures go out on even ticks, every 40 ms. k = (tick/2) % 100, so tick 250 sends unit 25.
    // Both channels take the same index and stay in step.
    if (tick % 2 == 0) {
      const size_t k = (tick / 2) % main_.size();
      for (auto [channel, units] : {std::pair{0, &main_}, std::pair{1, &sub_}}) {
        const h264_units::Unit& u = (*units)[k];
        zubo_ipc_ring_buffer_append_data_with_timestamp(
            channel, reinterpret_cast<const uint8_t*>(u.bytes.data()), static_cast<uint32_t>(u.bytes.size()),
            u.key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, ms * 1000, ms);
      }
    }
    // Sleeping to an absolute deadline from `start` keeps the average rate exact; after a stall
    // the loop runs without sleeping until it catches up.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (tick + 1)));
  }
}

int MediaServiceTest::start_media_service() {
  // -100 marks a ring-buffer failure apart from the service's own return codes.
  if (zubo_ipc_ring_buffer_init(0, 2048, kFps, 0, nullptr) != 0 || zubo_ipc_ring_buffer_init(1, 1024, kFps, 0, nullptr) != 0 ||
      zubo_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 128, 50, 0, nullptr) != 0) {
    return -100;
  }
  feeding_ = true;
  feeder_ = std::thread([this] { feed(); });
  IpcMediaInfo m{};
  // Channels 0 and 1 carry video and 9 carries audio, matching the channels feed() writes.
  m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[9] = 1;
  const int32_t w[2] = {1280, 640}, h[2] = {720, 360}, kbps[2] = {2048, 1024};
  for (int ch = 0; ch < 2; ++ch) {
    m.video_codec[ch] = MEDIA_CODEC_VIDEO_H264;
    m.video_width[ch] = w[ch];
    m.video_height[ch] = h[ch];
    m.video_fps[ch] = kFps;
    m.video_gop[ch] = kFps;
    m.video_bitrate[ch] = kbps[ch];
  }
  m.audio_codec[9] = MEDIA_CODEC_AUDIO_PCM;
  m.audio_sample[9] = kRate;
  m.audio_databits[9] = 16;
  m.audio_channel[9] = 0;
  return start_service(0, &m);
}

std::unique_ptr<p2p_test::Phone> MediaServiceTest::logged_in_phone(const std::string& name) {
  auto p = phone(password(), name);
  std::string why;
  // EXPECT rather than ASSERT, so the phone is still returned and the caller's own checks report
  // the failure.
  EXPECT_TRUE(p->connected(&why)) << why;
  EXPECT_TRUE(p->login());
  return p;
}

zubo_test::Json MediaServiceTest::take_media(p2p_test::Phone& phone, double seconds, const std::string& video,
                                             const std::string& audio, int until_frames) {
  // std::to_string prints six decimals: seconds 2 with until_frames 1 gives
  // {"op":"media","seconds":2.000000,"until_frames":1}.
  std::string req = R"({"op":"media","seconds":)" + std::to_string(seconds);
  if (!video.empty()) req += R"(,"video":")" + path(video).string() + "\"";
  if (!audio.empty()) req += R"(,"audio":")" + path(audio).string() + "\"";
  if (until_frames > 0) req += R"(,"until_frames":)" + std::to_string(until_frames);
  // The wait is the capture time plus 20 s, e.g. 22000 ms for 2 s.
  return phone.request(req + "}", static_cast<int>(seconds * 1000) + 20000);
}

std::string MediaServiceTest::probe(const fs::path& file) {
  std::string out = zubo_test::command_output("ffprobe -v quiet -f h264 -select_streams v:0 -show_entries "
                                              "stream=codec_name,width,height -of csv=p=0 '" + file.string() + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string MediaServiceTest::decode_errors(const fs::path& file) {
  // Errors go to stderr, which is merged into the output; an empty result means a clean decode.
  return zubo_test::command_output("ffmpeg -hide_banner -v error -f h264 -i '" + file.string() + "' -f null - 2>&1");
}

int MediaServiceTest::frame_md5_count(const fs::path& file) {
  std::stringstream lines(zubo_test::command_output("ffmpeg -hide_banner -v error -f h264 -i '" + file.string() +
                                                    "' -f framemd5 - 2>/dev/null"));
  int n = 0;
  // framemd5 header lines start with '#'; every other non-empty line is one decoded frame.
  for (std::string l; std::getline(lines, l);) n += !l.empty() && l[0] != '#';
  return n;
}

void MediaServiceTest::use_application(bool events) {
  AudioInit();
  audioOn_ = true;
  p2p_test::forward_to_application(P2pTalkAudioCallback, events ? __ZUBO_APP_p2p_event_cb : nullptr);
}

Bytes MediaServiceTest::speaker_pcm(unsigned long samples) {
  std::string file;
  const bool played = zubo_test::wait_for([&] {
    const auto files = audio_sim_speaker_files();
    // Only the first speaker file is read, and only once it holds enough samples.
    if (files.empty() || files[0].samples < samples) return false;
    file = files[0].path;
    return true;
  });
  if (!played) return {};
  // ffmpeg reads the WAV file independently of the board's writer.
  const std::string raw = zubo_test::command_output("ffmpeg -nostdin -hide_banner -loglevel error -i '" + file +
                                                    "' -f s16le -ac 1 -ar 8000 -");
  return Bytes(raw.begin(), raw.end());
}

std::string MediaServiceTest::record_on_card(int pictures) {
  fs::create_directories(plat_path("/mnt/sdcard"));
  MP4RecordSetHooks({[](int) { return 0; }, nullptr, nullptr, nullptr, nullptr, nullptr});
  if (MP4RecordStart() != 0) return "";
  // Each NAL unit behind a 4-byte start code, as the encoder's drain hands them over.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pictures; ++i) {
    const std::string& au = sub_[static_cast<size_t>(i) % sub_.size()].bytes;
    // next_start finds a 00 00 01 start code and body skips its three bytes. Trailing zeros are
    // cut because the zero before the next 00 00 01 belongs to a 4-byte start code, not to this
    // NAL.
    for (size_t at = h264_units::next_start(au, 0); at < au.size();) {
      const size_t body = at + 3, end = h264_units::next_start(au, body);
      size_t cut = end;
      while (cut > body && au[cut - 1] == 0) --cut;  // a 4-byte start code's zero
      Bytes nal{0, 0, 0, 1};
      nal.insert(nal.end(), au.begin() + static_cast<long>(body), au.begin() + static_cast<long>(cut));
      // nal[4] is the NAL header byte after the 4-byte prefix; its low five bits are the unit
      // type.
      MP4Encoder_WriteVideo(nal.data(), static_cast<uint32_t>(nal.size()), nal[4] & 0x1F);
      at = end;
    }
    // 1000 / 25 = 40 ms per picture, again paced to absolute deadlines.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 / kFps * (i + 1)));
  }
  MP4RecordStop();
  std::string day;
  std::error_code ec;
  // Keeps the last entry the iterator yields; a failed open leaves `day` empty.
  for (const auto& e : fs::directory_iterator(plat_path("/mnt/sdcard/DVR"), ec)) day = e.path().filename();
  return day;
}

int MediaServiceTest::push_playback_picture(int i, uint64_t t0) {
  const h264_units::Unit& u = sub_[static_cast<size_t>(i)];
  PlaybackVideoFrame f{MEDIA_CODEC_VIDEO_H264, u.key ? 1u : 0u,
                       reinterpret_cast<uint8_t*>(const_cast<char*>(u.bytes.data())),
                       static_cast<uint32_t>(u.bytes.size()), 0, t0 + 40ull * static_cast<uint64_t>(i)};
  return zubo_ipc_playback_send_video_frame(0, &f);
}

}  // namespace p2p_media_test
