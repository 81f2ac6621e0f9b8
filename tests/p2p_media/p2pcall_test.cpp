// tools/p2pcall as the device of a WebRTC call: it sends an H.264 file and a mu-law
// file in real time and saves the audio it receives; aiortc is the peer.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "tests/p2p_media/source.h"
#include "tests/support/tree_paths.h"

namespace {

using media_test::MediaCall;
using media_test::PeerOptions;

TEST_F(MediaCall, P2pcallSendsFilesAndSavesTheAudioItGets) {
  // make_source(4) must yield 100 video units; all 100 are written as one stream file for
  // p2pcall's --video.
  const media_test::Source src = media_test::make_source(4);
  ASSERT_EQ(src.units.size(), 100u);
  const std::string video = (dir_ / "src.h264").string();
  ASSERT_TRUE(media_test::write_stream(video, src.units));
  const std::string tone = (dir_ / "tone.ulaw").string();
  // Four seconds of a 1000 Hz tone at 8000 samples a second make 32000 mu-law bytes, which is 200
  // frames of 160 bytes, the "audio 200" expected below.
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=1000:sample_rate=8000 "
                         "-t 4 -ar 8000 -ac 1 -f mulaw " + tone).c_str()),
            0);
  const std::string saved = (dir_ / "saved.ulaw").string();
  // The line link p2pcall's signalling travels on.
  const int hub = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(hub, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  getsockname(hub, reinterpret_cast<sockaddr*>(&sa), &len);
  ASSERT_EQ(listen(hub, 1), 0);
  zubo_test::ChildProcess device({ZUBO_BINARY_DIR + "/bin/p2pcall", "--id", "dev1", "--lan",
                                  "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), "--listen", "--video", video,
                                  "--audio", tone, "--save-audio", saved, "--hold",
                                  "1500"});
  // p2pcall connects back once; the accepted socket becomes link_, which makes post() write lines
  // to it instead of calling the library.
  link_ = accept4(hub, nullptr, nullptr, SOCK_CLOEXEC);
  close(hub);
  ASSERT_GE(link_, 0);
  // Splits the received bytes at newlines and hands each line, without its newline, to
  // device_signaling, so answers and candidates reach the peer's files as in the in-process calls.
  std::thread reader([fd = link_] {
    std::string buf;
    char chunk[8192];
    for (ssize_t n; (n = recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        media_test::device_signaling(nullptr, buf.data(), static_cast<int>(nl));
      }
    }
  });
  // The destructor shuts the socket down so the blocking recv returns and the reader ends before
  // join; it also runs when an ASSERT returns early.
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      shutdown(fd, SHUT_RDWR);
      t.join();
      close(fd);
    }
  } join{reader, link_};
  // The device's next line starting with prefix ("" when none came).
  auto next = [&](const std::string& prefix, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const std::string l = device.read_line(static_cast<int>(std::max<int64_t>(left.count(), 1)));
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return std::string();
  };
  ASSERT_EQ(next("ready", 30000), "ready");
  PeerOptions p;
  p.media_s = 7;
  p.tone_hz = 1000;
  offer(p);
  const std::string accepted = next("accepted ", 60000);
  ASSERT_EQ(accepted.rfind("accepted ", 0), 0u) << accepted;
  ASSERT_GT(std::stoi(accepted.substr(9)), 0) << accepted;
  std::string line = next("media ", 30000);
  // Every frame of both files was taken.
  EXPECT_EQ(line, "media video 100 audio 200");
  cJSON* r = peer_result();
  ASSERT_NE(r, nullptr);
  cJSON_Delete(r);
  const std::vector<std::string> got = media_test::decoded(dir_);
  // run_start must be 0, the decoded run beginning at the first source frame, and at least 95 of
  // the 100 frames must decode.
  EXPECT_EQ(media_test::run_start(got, src.md5), 0) << got.size() << " decoded";
  EXPECT_GE(got.size(), 95u);
  line = next("saved ", 30000);
  ASSERT_EQ(line.rfind("saved ", 0), 0u) << line;
  // The saved size must exceed 100 audio frames, be a whole number of 160-byte frames, and equal
  // the file's size on disk.
  const long bytes = std::stol(line.substr(6));
  EXPECT_GT(bytes, 160 * 100);
  EXPECT_EQ(bytes % 160, 0);
  EXPECT_EQ(static_cast<long>(media_test::fs::file_size(saved)), bytes);
  EXPECT_EQ(next("closed ", 30000), "closed 1");
}

}  // namespace
