#pragma once
// The transfer service with live media: a feeder writes ffmpeg-made H.264 (main
// stream 1280x720 at 2 Mbit/s on ring-buffer channel 0, sub stream 640x360 at 1
// Mbit/s on channel 1, 25 fps each) and a 1 kHz PCM tone (8 kHz, 16 bits, 20 ms frames on channel 9) in
// real time; the fake application records its events and talk-back frames, and
// answers a playback start by pushing the frames the test gives it.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/ipc_p2p/phone_session.h"
#include "tools/p2pcall/h264_units.h"

namespace p2p_media_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline constexpr int kFps = 25;
inline constexpr int kToneHz = 1000;
inline constexpr int kRate = 8000;

// Peak frequency (Hz, 10 Hz steps from 100 to 3990) of 16-bit little-endian PCM at 8 kHz.
int peak_hz(const Bytes& pcm);
// n samples of a sine at hz, 8 kHz, encoded as mu-law.
Bytes mu_law_tone(int hz, int samples);

class MediaServiceTest : public p2p_test::P2pServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Ring buffer and feeder, then the service (PCM live audio, G.711 talk-back).
  int start_media_service();
  // A phone logged in; asserts on the way.
  std::unique_ptr<p2p_test::Phone> logged_in_phone(const std::string& name = "phone");
  // "media" request: what the phone took from channels 1 and 2 in that time.
  zubo_test::Json take_media(p2p_test::Phone& phone, double seconds, const std::string& video = "",
                             const std::string& audio = "", int until_frames = 0);
  fs::path path(const std::string& name) const { return dir_ / name; }
  // ffprobe's "codec,width,height" of a raw H.264 file; ffmpeg's decode errors.
  std::string probe(const fs::path& file);
  std::string decode_errors(const fs::path& file);
  // Pictures ffmpeg decodes from a raw H.264 file.
  int frame_md5_count(const fs::path& file);

  // The door station's own handlers take the service's talk-back blocks (decoded
  // into its audio module, whose speaker the host board plays into a WAV file)
  // and, with events, its P2P events (day queries and playback from the card).
  void use_application(bool events);
  // The speaker stand-in's samples once it has played at least `samples` (16-bit
  // little-endian PCM at 8 kHz); empty when it did not in time.
  Bytes speaker_pcm(unsigned long samples);
  // A recording of the first `pictures` sub-stream pictures made by the door
  // station's recorder on the board's card, fed at 25 per second from an IDR;
  // the day folder it went to ("YYYYMMDD"), "" on failure.
  std::string record_on_card(int pictures);
  // Sub-stream picture i pushed to playback session 0 at t0 + 40 ms x i; the push's result.
  int push_playback_picture(int i, uint64_t t0);

  fs::path dir_;
  std::vector<h264_units::Unit> main_, sub_;

 private:
  void feed();
  bool audioOn_ = false;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

}  // namespace p2p_media_test
