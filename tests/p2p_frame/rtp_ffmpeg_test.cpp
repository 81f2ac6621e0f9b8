// H.264 streams packetized and stamped by us, sent over loopback RTP to ffmpeg: the
// decoded pictures equal, in order, those of decoding the source.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/src/rtp/zubo_frame.h"
#include "p2p/src/rtp/zubo_rtcp.h"
#include "p2p/src/rtp/zubo_rtp.h"
#include "p2p/src/zubo_rtc.h"
#include "platform/host/media/video_encoder.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/text_io.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// NAL units (header byte first) of an Annex-B stream.
std::vector<Bytes> split_nals(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<Bytes> nals;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // zeros in front of the next start code
    nals.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
  }
  return nals;
}

// Access units with every NAL behind a four-byte start code (one slice per picture).
std::vector<Bytes> access_units(const std::vector<Bytes>& nals) {
  std::vector<Bytes> aus;
  bool has_slice = false;
  for (const Bytes& n : nals) {
    const int type = n[0] & 0x1F;
    const bool slice = type == 1 || type == 5;
    if (aus.empty() || (has_slice && (slice || type == 7 || type == 8 || type == 9 || type == 6))) {
      aus.emplace_back();
      has_slice = false;
    }
    aus.back().insert(aus.back().end(), {0, 0, 0, 1});
    aus.back().insert(aus.back().end(), n.begin(), n.end());
    has_slice |= slice;
  }
  return aus;
}

// The MD5 column of ffmpeg's framemd5 output, in order.
std::vector<std::string> md5s(const std::string& framemd5) {
  std::vector<std::string> out;
  std::istringstream in(framemd5);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

// An even UDP port whose successor (RTCP) is free too.
uint16_t free_rtp_port() {
  for (int tries = 0; tries < 100; ++tries) {
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
      addr.sin_port = htons(static_cast<uint16_t>(port + 1));
      if (port % 2 != 0 || bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) port = 0;
    }
    close(a);
    close(b);
    if (port != 0) return port;
  }
  return 0;
}

// Whether a socket of this namespace is bound to the UDP port. Read from the socket
// table: a probe that bound the port itself could take it from ffmpeg at that moment.
bool port_taken(uint16_t port) {
  std::istringstream table(zubo_test::file_text("/proc/self/net/udp"));
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    if (fields >> slot >> local && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

// Packetizes and stamps every access unit as the session's stream state does, and sends
// the packets paced to port. Counts the packets of each kind.
struct SendStats {
  int packets = 0, stapa = 0, fua = 0, frames_small = 0, frames_large = 0;
  uint32_t ssrc = 0;
  int fd = -1;  // the socket the packets left from
};

// An RTCP BYE on the RTP port: read in order behind the last packet, it ends the input.
void send_bye(int fd, uint16_t port, uint32_t ssrc) {
  // With a reason ("end"): ffmpeg reads nothing shorter than an RTP header.
  uint8_t bye[12] = {0, 0, 0, 0, 0, 0, 0, 0, 3, 'e', 'n', 'd'};
  zubo_p2p_rtcp_write_header(bye, 1, ZUBO_P2P_RTCP_BYE, 8);
  const uint32_t be = htonl(ssrc);
  std::memcpy(bye + 4, &be, 4);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(fd, bye, sizeof bye, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

SendStats send_rtp(const std::vector<Bytes>& aus, uint16_t port) {
  SendStats st;
  zubo_p2p_memory_pool_t* pool = zubo_p2p_memory_pool_create(256, zubo_p2p_rtc_packet_unit(1500));
  zubo_p2p_rtp_session_t rtp;
  zubo_p2p_rtp_session_init(&rtp, 96, 0);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (size_t i = 0; i < aus.size(); ++i) {
    rtc_frame_t frame{};
    frame.data = const_cast<uint8_t*>(aus[i].data());
    frame.length = static_cast<int>(aus[i].size());
    frame.pts = 40000ull * i;
    frame.timestamp = 40ull * i;
    frame.type = (aus[i][4] & 0x1F) == 7 ? 2 : 1;
    zubo_p2p_rtc_packetized_frame_t* f = zubo_p2p_rtc_packetize_frame(pool, &frame);
    EXPECT_NE(f, nullptr) << "frame " << i;
    if (f == nullptr) break;
    (f->length > 1190 ? st.frames_large : st.frames_small)++;
    zubo_p2p_rtp_set_ts(&rtp, static_cast<uint32_t>(f->pts_ms * 90));
    for (zubo_p2p_rtc_packet_t* p = f->cursor; p != nullptr; p = zubo_p2p_rtc_packetized_frame_advance(f)) {
      const uint8_t* h = nullptr;
      int hlen = 0;
      zubo_p2p_rtp_encode_rtp(&rtp, -1, p->marker, p->payload_len, 0, &h, &hlen);
      std::memcpy(p->rtp_header, h, static_cast<size_t>(hlen));
      p->seq = rtp.ext_seq;
      sendto(fd, p->rtp_header, static_cast<size_t>(p->length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      const uint8_t type = zubo_p2p_rtc_packet_payload(p)[0] & 0x1F;
      st.stapa += type == 24;
      st.fua += type == 28;
      st.packets++;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    zubo_p2p_rtc_packetized_frame_destroy(nullptr, f);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  st.ssrc = zubo_p2p_rtp_get_ssrc(&rtp);
  st.fd = fd;
  zubo_p2p_memory_pool_destroy(pool);
  return st;
}

// Decodes our RTP of the stream with ffmpeg; the MD5 of each picture.
std::vector<std::string> ffmpeg_over_rtp(const std::vector<Bytes>& aus, const fs::path& dir, SendStats* stats) {
  const uint16_t port = free_rtp_port();
  EXPECT_NE(port, 0);
  const fs::path sdp = dir / "stream.sdp";
  const fs::path md5 = dir / "rtp.framemd5";
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=door\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     << "m=video " << port << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                     << "a=fmtp:96 packetization-mode=1\r\n";
  // ffmpeg runs in the background while we send.
  const std::string pid = zubo_test::command_output(
      "ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist file,udp,rtp -analyzeduration 500000 -threads "
      "1 -i " +
      sdp.string() + " -fps_mode passthrough -flush_packets 1 -f framemd5 " + md5.string() + " 2>" +
      (dir / "ffmpeg.log").string() + " >/dev/null & echo $!");
  const pid_t ffmpeg = static_cast<pid_t>(std::atoi(pid.c_str()));
  EXPECT_GT(ffmpeg, 0);
  // (An ffmpeg that ended, refusing its input, is not waited for.)
  const bool listening = zubo_test::wait_for([&] { return port_taken(port) || kill(ffmpeg, 0) != 0; }, 60000) &&
                         port_taken(port);
  EXPECT_TRUE(listening) << zubo_test::file_text(dir / "ffmpeg.log");
  if (!listening) {
    if (ffmpeg > 0) kill(ffmpeg, SIGKILL);
    return {};
  }
  *stats = send_rtp(aus, port);
  // Once its probing is over (a first picture out), a BYE ends ffmpeg's input: it flushes and exits.
  EXPECT_TRUE(zubo_test::wait_for([&] { return !md5s(zubo_test::file_text(md5)).empty(); }, 60000));
  send_bye(stats->fd, port, stats->ssrc);
  if (stats->fd >= 0) close(stats->fd);
  if (ffmpeg > 0 && !zubo_test::wait_for([&] { return kill(ffmpeg, 0) != 0; }, 60000)) {
    ADD_FAILURE() << "ffmpeg did not end at the BYE";
    kill(ffmpeg, SIGINT);
    zubo_test::wait_for([&] { return kill(ffmpeg, 0) != 0; }, 30000);
  }
  return md5s(zubo_test::file_text(md5));
}

std::vector<std::string> ffmpeg_of_file(const fs::path& file) {
  return md5s(zubo_test::command_output("ffmpeg -hide_banner -loglevel error -i " + file.string() +
                                        " -fps_mode passthrough -f framemd5 -"));
}

class RtpToFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // A loopback of its own: no other test can take the RTP or RTCP port between
    // choosing it and ffmpeg binding it.
    ASSERT_TRUE(zubo_test::enter_new_netns());
    dir_ = fs::path(::testing::TempDir()) / ("rtp_ffmpeg_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the access units as one stream file, decodes it and our RTP of it.
  void check(const std::vector<Bytes>& aus) {
    ASSERT_EQ(aus.size(), 100u);
    const fs::path src = dir_ / "source.h264";
    {
      std::ofstream f(src, std::ios::binary);
      for (const Bytes& au : aus) f.write(reinterpret_cast<const char*>(au.data()), long(au.size()));
    }
    const auto want = ffmpeg_of_file(src);
    ASSERT_EQ(want.size(), 100u);
    SendStats st;
    const auto got = ffmpeg_over_rtp(aus, dir_, &st);
    EXPECT_GT(st.frames_small, 0) << "frames of at most 1190 bytes";
    EXPECT_GT(st.frames_large, 0) << "frames over 1190 bytes";
    EXPECT_GT(st.fua, 0);
    EXPECT_GT(st.stapa, 0);
    EXPECT_EQ(st.packets, st.fua + st.stapa);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want) << sdp_log();
  }

  std::string sdp_log() const { return zubo_test::file_text(dir_ / "ffmpeg.log"); }

  fs::path dir_;
};

TEST_F(RtpToFfmpeg, X264StreamDecodesToTheSourcePictures) {
  const fs::path raw = dir_ / "x264.h264";
  int status = 0;
  zubo_test::command_output(
      "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 -t 4 -c:v libx264 "
      "-profile:v baseline -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -b:v 250k -x264-params repeat-headers=1 "
      "-bsf:v filter_units=remove_types=6 -pix_fmt yuv420p -f h264 " +
          raw.string(),
      &status);
  ASSERT_EQ(status, 0);
  const auto aus = access_units(split_nals(zubo_test::file_bytes(raw.string())));
  int idr_with_headers = 0;
  for (const Bytes& au : aus) idr_with_headers += (au[4] & 0x1F) == 7;
  EXPECT_EQ(idr_with_headers, 4) << "SPS and PPS before each IDR, one every 25 pictures";
  check(aus);
}

TEST_F(RtpToFfmpeg, EncoderStandInStreamDecodesToTheSourcePictures) {
  media::H264Settings s;
  s.width = 640;
  s.height = 360;
  s.fps = 25;
  s.gop = 25;
  s.max_bitrate = 400000;
  s.min_qp = 10;
  s.max_qp = 45;
  auto enc = media::h264_encoder_open(s);
  ASSERT_NE(enc, nullptr);
  std::vector<Bytes> aus;
  for (int i = 0; i < 100; ++i) {
    auto pic = media::frame_alloc(media::PixFmt::kI420, 640, 360, 40000ull * unsigned(i));
    // A moving gradient with a bright square: small and large pictures.
    for (int y = 0; y < 360; ++y) {
      for (int x = 0; x < 640; ++x) {
        const bool square = x / 40 == (i * 3 / 4) % 16 && y / 40 == (i / 10) % 9;
        pic->plane[0][y * pic->stride[0] + x] = static_cast<uint8_t>(square ? 235 : (x + y + i * 4) & 0xFF);
      }
    }
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < 180; ++y) std::memset(pic->plane[p] + y * pic->stride[p], 128 + (i % 20) - 10, 320);
    }
    media::EncodedPicture out;
    media::EncodeOptions opt;
    ASSERT_TRUE(enc->encode(*pic, opt, &out));
    ASSERT_FALSE(out.data.empty());
    const auto units = access_units(split_nals(out.data));
    ASSERT_EQ(units.size(), 1u) << "one access unit per picture";
    aus.push_back(units[0]);
  }
  check(aus);
}

}  // namespace
