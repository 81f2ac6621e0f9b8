// Faults of the gateway and of the cloud's requests: a gateway that fails its
// authentication never gets media or a hearing for talk-back; impossible frames
// end the connection and a new one streams again; a refusing gateway sees ever
// longer pauses; a new request replaces the session; malformed requests change
// nothing; a slow gateway still gets whole frames.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/ipc_streamer/streamer_fixture.h"
#include "tests/support/command.h"
#include "tests/support/wait.h"

namespace streamer_test {
namespace {

using zubo_test::wait_for;

// The gateway fails its side of the authentication; the device stays waiting:
// no media, no streaming event, talk-back dropped.
TEST_F(StreamerTest, AuthenticationFaultsLeaveTheSessionWaiting) {
  const struct {
    const char* mode;
    const char* logged;
  } kRows[] = {
      {"bad_signature", "sign not match"},
      {"skip_challenge", "auth result before the gateway was verified, ignored"},
  };
  int row = 0;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.mode);
    const std::string session = "sess-auth-" + std::to_string(++row);
    ASSERT_TRUE(gw_->ok(R"({"cmd":"auth","mode":")" + std::string(r.mode) + "\"}"));
    ASSERT_TRUE(gw_->ok(R"({"cmd":"session","session":")" + session + "\"}"));
    request(session, 7);
    ASSERT_TRUE(wait_for([&] { return log_.count(r.logged) > 0; }));
    const size_t dropped = log_.count("Not auth ready for receive audio data");
    ASSERT_TRUE(gw_->ok(R"({"cmd":"talk","data":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"})"));
    ASSERT_TRUE(wait_for([&] { return log_.count("Not auth ready for receive audio data") > dropped; }));
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(gw_->authed(), 0);
    EXPECT_EQ(app().talk_count(), 0u);
    EXPECT_EQ(event_count(TRANS_STREAMING_VIDEO_START), 0u);
    EXPECT_EQ(seen(gw_->frames()).size(), 0u);
    EXPECT_EQ(log_.count("prepare auth cmdID 2"), 0u);
  }
  EXPECT_EQ(gw_->errors(), std::vector<std::string>{});
}

// Frames no gateway may send end the connection; the device connects again
// with the same request and streams again.
TEST_F(StreamerTest, ImpossibleFramesReconnect) {
  const struct {
    const char* name;
    const char* hex;
    bool close;
    const char* logged;
  } kRows[] = {
      {"command of 60 bytes", "00000001" "00000004" "0000003c" "30303030303030303030303030303030"
                              "000000050000000000000000000000000000000000000000000000000000000000000000"
                              "000000000000000000000000000000000000000000000000",
       false, "frame len error"},
      {"command of 5000 bytes", "00000001" "00000004" "00001388" "30303030303030303030303030303030", false,
       "frame len error"},
      {"audio of 87 bytes", "00000001" "00000003" "00000057" "30303030303030303030303030303030", false,
       "frame len error"},
      {"type 2", "00000001" "00000002" "00000010" "30303030303030303030303030303030", false,
       "receive unknown frame type 2"},
      {"closed mid-frame", "00000001" "00000003" "000000c8" "30303030303030303030303030303030" "0102030405", true,
       "service stopped by server!"},
  };
  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  size_t starts = 1;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    const int connections = gw_->connections();
    const size_t logged = log_.count(r.logged);
    ASSERT_TRUE(gw_->ok(std::string(R"({"cmd":"raw","hex":")") + r.hex + R"(","close":)" +
                        (r.close ? "true" : "false") + "}"));
    ASSERT_TRUE(wait_for([&] { return log_.count(r.logged) > logged; }));
    ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, starts));
    ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, ++starts));
    EXPECT_EQ(gw_->connections(), connections + 1);
    EXPECT_TRUE(wait_frames(7, 10));
  }
  EXPECT_EQ(gw_->authed(), static_cast<int>(starts));
  EXPECT_EQ(sessions(), 1u);
}

// A gateway that answers 401 is tried again with pauses that grow.
TEST_F(StreamerTest, RefusedAuthenticationBacksOff) {
  ASSERT_TRUE(gw_->ok(R"({"cmd":"auth","mode":"refuse"})"));
  request(kSession, 7);
  ASSERT_TRUE(wait_for([&] { return gw_->connections() >= 6; }, 30000));
  stop(kSession);
  const std::vector<int> at = gw_->connection_ms();
  // The first pause also holds the first key check and authentication.
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_GT(at[i] - at[i - 1], at[i - 1] - at[i - 2]) << i;
  }
  EXPECT_GE(at[5] - at[4], 1600);  // 100, 200, 400, 800, 1600 ms
  EXPECT_EQ(event_count(TRANS_STREAMING_VIDEO_START), 0u);
  EXPECT_GE(log_.count("auth 401 fail"), 5u);
  EXPECT_TRUE(wait_for([&] { return sessions() == 0; }));
}

// A new request during a session ends it and streams with the new parameters.
TEST_F(StreamerTest, NewRequestReplacesTheSession) {
  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  ASSERT_TRUE(wait_frames(7, 10));
  ASSERT_TRUE(gw_->ok(R"({"cmd":"session","session":"sess-0002"})"));
  request("sess-0002", TSTREAMER_STREAM_SUB);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 2));
  EXPECT_EQ(app().event_list(), (std::vector<int>{TRANS_STREAMING_VIDEO_START, TRANS_STREAMING_VIDEO_STOP,
                                                  TRANS_STREAMING_VIDEO_START}));
  EXPECT_EQ(gw_->connections(), 2);
  ASSERT_TRUE(wait_frames(4, 25));
  size_t sub_after = 0, other_after = 0;
  for (const Seen& f : seen(gw_->frames())) {
    if (f.conn == 2) (f.stream == 4 ? sub_after : other_after) += 1;
  }
  EXPECT_GE(sub_after, 25u);
  EXPECT_EQ(other_after, 0u);
  // Stopping the old session is a stop of another session now.
  stop(kSession);
  EXPECT_EQ(sessions(), 1u);
  stop("sess-0002");
  EXPECT_TRUE(wait_for([&] { return sessions() == 0; }));
}

// Requests with fields out of range are refused whole: the running session goes
// on and no connection is made.
TEST_F(StreamerTest, MalformedRequestsChangeNothing) {
  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  const std::string s33(33, 's');
  const auto msg = [](const std::string& header, const std::string& body) {
    return R"({"header":{"type":"start",)" + header + R"(},"msg":{"mode":"wg",)" + body + "}}";
  };
  const std::string good_body = R"("username":"u","password":"p","streamType":7,"port":4000,"host":"127.0.0.1")";
  const std::string good_header = R"("sessionId":"sess-x","moto_id":"gw-1")";
  const struct {
    const char* name;
    std::string data;
  } kRows[] = {
      {"33-character user", msg(good_header, R"("username":")" + s33 +
                                                 R"(","password":"p","streamType":7,"port":4000,"host":"127.0.0.1")")},
      {"33-character password", msg(good_header, R"("username":"u","password":")" + s33 +
                                                     R"(","streamType":7,"port":4000,"host":"127.0.0.1")")},
      {"33-character session id", msg(R"("sessionId":")" + s33 + R"(")", good_body)},
      {"256-character host", msg(good_header, R"("username":"u","password":"p","streamType":7,"port":4000,"host":")" +
                                                  std::string(256, 'h') + "\"")},
      {"port 0", msg(good_header, R"("username":"u","password":"p","streamType":7,"port":0,"host":"127.0.0.1")")},
      {"port 65536", msg(good_header, R"("username":"u","password":"p","streamType":7,"port":65536,"host":"127.0.0.1")")},
      {"key MD5 of 31 characters", msg(good_header, good_body + R"(,"encKeyMd5":")" + std::string(31, 'a') + "\"")},
      {"key MD5 not hex", msg(good_header, good_body + R"(,"encKeyMd5":")" + std::string(32, 'G') + "\"")},
      {"17-character module id", msg(R"("sessionId":"sess-x","moto_id":"mmmmmmmmmmmmmmmmm")", good_body)},
      {"no host", msg(good_header, R"("username":"u","password":"p","streamType":7,"port":4000)")},
      {"port as text", msg(good_header, R"("username":"u","password":"p","streamType":7,"port":"4000","host":"h")")},
      {"no header", R"({"msg":{"mode":"wg","host":"127.0.0.1"}})"},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    const size_t refused = log_.count("mqtt message format error") + log_.count("No header or msg in message");
    ASSERT_EQ(cloud_publish(zubo_test::kIn, 312, r.data), 0);
    sync_mqtt();
    EXPECT_EQ(log_.count("mqtt message format error") + log_.count("No header or msg in message"), refused + 1);
  }
  // The session stands: still streaming on its one connection, under its own id.
  ASSERT_TRUE(wait_frames(7, 25));
  EXPECT_EQ(gw_->connections(), 1);
  EXPECT_EQ(app().event_list(), std::vector<int>{TRANS_STREAMING_VIDEO_START});
  stop(kSession);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 1));
}

}  // namespace
}  // namespace streamer_test

namespace streamer_test {
namespace {

// A TCP buffer setting of the process's network namespace, fixed at 4 KiB until
// it ends: a gateway that stops reading leaves room for little more than a frame.
class SmallTcpBuffers {
 public:
  explicit SmallTcpBuffers(const char* name) : path_(std::string("/proc/sys/net/ipv4/") + name) {
    saved_ = zubo_test::command_output("cat " + path_);
    std::ofstream(path_) << "4096 4096 4096\n";
  }
  ~SmallTcpBuffers() { std::ofstream(path_) << saved_; }
  std::string now() const { return zubo_test::command_output("cat " + path_); }

 private:
  std::string path_;
  std::string saved_;
};

// A gateway that pauses reading: with small socket buffers (the send buffers, and
// the receive window kept from growing while the gateway reads fast) frames the
// socket takes only in part are finished on later passes, and what arrives still
// checks and decodes.
TEST_F(StreamerTest, SlowGatewayGetsWholeFrames) {
  const SmallTcpBuffers wmem("tcp_wmem"), rmem("tcp_rmem");
  for (const SmallTcpBuffers* b : {&wmem, &rmem}) ASSERT_EQ(b->now(), "4096\t4096\t4096\n");
  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  ASSERT_TRUE(wait_frames(7, 10));
  // Pauses of 3 s until a send is taken only in part: how soon depends on where
  // the pause falls among the frames.
  bool blocked = false;
  for (int pause = 0; pause < 8 && !blocked; ++pause) {
    ASSERT_TRUE(gw_->ok(R"({"cmd":"slow","stall_ms":3000})"));
    blocked = wait_for([&] { return log_.count("send would block") > 0; }, 6000);
  }
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(wait_frames(7, 50, 30000));
  EXPECT_EQ(gw_->errors(), std::vector<std::string>{});
  EXPECT_EQ(gw_->connections(), 1);
  stop(kSession);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 1));
  for (const char* file : {"stream2.h264", "stream4.h264"}) {
    int status = -1;
    EXPECT_EQ(zubo_test::command_output("ffmpeg -v error -f h264 -i '" + out_file(file) + "' -f null - 2>&1", &status),
              "")
        << file;
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace streamer_test
