// The transfer service with phones: login checks, slots, closing and the watchdog.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/ipc_p2p/phone_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_names.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"

namespace p2p_test {
namespace {

using zubo_test::wait_for;

int reason_local(const cJSON* msg) { return int_of(msg, "close_reason_local"); }

// Disconnects the device sent with that local close reason.
size_t with_local_reason(const std::vector<zubo_test::Json>& msgs, int reason) {
  size_t n = 0;
  for (const auto& m : msgs) n += reason_local(m.get()) == reason;
  return n;
}

TEST_F(P2pServiceTest, APhoneLogsInAndLeaves) {
  ASSERT_EQ(start_service(), 0);
  EXPECT_EQ(alive(), 0);
  auto phone = this->phone(password());
  ASSERT_TRUE(phone->connected());
  ASSERT_TRUE(phone->login());
  ASSERT_TRUE(wait_for([&] { return alive() == 1; }));
  const zubo_test::Json a = phone->cmd(10, 0, 77, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(int_of(a.get(), "req"), 77);
  EXPECT_EQ(words_of(a.get()), std::vector<uint32_t>{0x00010001u});
  // The slot's command thread and frame sender run while the session does (each
  // names itself once it runs), and end with it.
  auto slot_threads = [] { return zubo_test::ThreadsNamed("p2p_sess") + zubo_test::ThreadsNamed("p2p_video"); };
  EXPECT_TRUE(wait_for([&] { return slot_threads() == 2; }, 5000)) << slot_threads() << " slot threads";
  phone->quit();
  ASSERT_TRUE(wait_for([&] { return alive() == 0; }, 20000));
  EXPECT_TRUE(wait_for([&] { return slot_threads() == 0; }, 5000)) << slot_threads() << " slot threads left";
}

// Phones that never send their login record hold up no other phone: each one's
// check runs on a login thread of its own, which ends with its session.
TEST_F(P2pServiceTest, SilentSessionsDoNotDelayTheOwner) {
  ASSERT_EQ(start_service(), 0);
  std::vector<std::unique_ptr<Phone>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(phone(password(), "silent" + std::to_string(i)));
  for (auto& p : silent) {
    std::string why;
    ASSERT_TRUE(p->connected(&why)) << why;
  }
  auto owner = phone(password(), "owner");
  ASSERT_TRUE(owner->connected());
  ASSERT_TRUE(owner->login());
  const auto start = std::chrono::steady_clock::now();
  const zubo_test::Json a = owner->cmd(6, 0, 31, {0, 0});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(a);
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 1}));
  EXPECT_LT(took, std::chrono::seconds(1));
  for (auto& p : silent) p->quit();
  EXPECT_TRUE(wait_for([] { return zubo_test::ThreadsNamed("p2p_login") == 0; }, 5000));
  EXPECT_EQ(alive(), 1);
  owner->quit();
}

// Quit returns once every thread of the service has ended, a session's included.
TEST_F(P2pServiceTest, QuitEndsEveryThreadOfTheService) {
  ASSERT_EQ(start_service(), 0);
  EXPECT_EQ(zubo_test::captured_log().count("gw actived"), 1u);
  auto phone = this->phone(password());
  ASSERT_TRUE(phone->connected());
  ASSERT_TRUE(phone->login());
  ASSERT_TRUE(wait_for([&] { return alive() == 1; }));
  const char* const kThreads[] = {"p2p_mqtt", "p2p_detech", "p2p_spk", "p2p_sess", "p2p_video"};
  const auto left = [&] {
    std::string names;
    for (const char* name : kThreads) names += std::string(" ") + name + ":" + std::to_string(zubo_test::ThreadsNamed(name));
    return names;
  };
  // A new thread takes its name once it runs.
  EXPECT_TRUE(wait_for([&] { return left() == " p2p_mqtt:1 p2p_detech:1 p2p_spk:1 p2p_sess:1 p2p_video:1"; }))
      << left();
  ASSERT_EQ(zubo_ipc_tranfser_quit(), 0);
  EXPECT_EQ(alive(), -1);
  // A thread leaves the task list a moment after it ends.
  EXPECT_TRUE(wait_for([&] { return left() == " p2p_mqtt:0 p2p_detech:0 p2p_spk:0 p2p_sess:0 p2p_video:0"; }, 3000))
      << left();
  phone->quit();
}

TEST(P2pServiceThreads, NoThreadIsReportedNotJoined) {
  ASSERT_EQ(zubo_test::capture_device_log(1024), 0);
  __p2p_thread_exit(P2P_NO_THREAD);
  EXPECT_EQ(zubo_test::captured_log().count("pthread [-1] exit error"), 1u);
}

struct LoginRow {
  const char* name;
  std::string login;  // members added to the login request
  bool passes;
};

int password_reports(zubo_test::TestCloud& cloud) {
  const zubo_test::Json log = cloud.take_log();
  int n = 0;
  for (const cJSON* e : iot_test::api_entries(log.get())) n += iot_test::text_member(e, "api") == "zubo.device.ipc.password.update";
  return n;
}

TEST_F(P2pServiceTest, LoginRecordsAreCheckedAndThePasswordResentUntilAnUploadSucceeds) {
  ASSERT_EQ(start_service(), 0);
  password_reports(*cloud_);
  // The first resend fails: the next rejection resends again, later ones do not.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.ipc.password.update","kind":"error",)"
                         R"("errorCode":"SYS_ERROR","count":1})"));
  const std::vector<LoginRow> rows = {
      {"wrong password", R"(,"password":"Wr0ngPw1")", false},
      {"upper-case digest", R"(,"upper":true)", false},
      {"wrong user", R"(,"user":"root")", false},
      {"wrong magic", R"(,"magic":305419897)", false},
      {"unterminated user field", R"(,"unterminated":true)", false},
      {"record never completed", R"(,"pieces":[60])", false},
      {"right record", "", true},
      {"record in three pieces", R"(,"pieces":[10,50,44],"gap_ms":150)", true},
  };
  size_t rejected = 0;
  for (const LoginRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto phone = this->phone(password(), "login");
    std::string why;
    ASSERT_TRUE(phone->connected(&why)) << why;
    ASSERT_TRUE(phone->login(row.login));
    if (row.passes) {
      ASSERT_TRUE(wait_for([&] { return alive() == 1; }));
      EXPECT_FALSE(phone->closed(1));
      phone->quit();
      ASSERT_TRUE(wait_for([&] { return alive() == 0; }, 20000));
      continue;
    }
    EXPECT_TRUE(phone->closed(30));
    ++rejected;
    ASSERT_TRUE(wait_for([&] { return with_local_reason(device_messages("disconnect"), P2P_CLOSE_LOGIN) == rejected; }));
    EXPECT_EQ(alive(), 0);
    phone->quit();
  }
  EXPECT_EQ(password_reports(*cloud_), 2);
}

TEST_F(P2pServiceTest, FiveSlotsAreSharedAndASixthPhoneIsRefused) {
  ASSERT_EQ(start_service(), 0);
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < 5; ++i) {
    phones.push_back(phone(password(), "cap" + std::to_string(i)));
    std::string why;
    ASSERT_TRUE(phones.back()->connected(&why)) << i << " " << why;
    ASSERT_TRUE(phones.back()->login());
    ASSERT_TRUE(wait_for([&] { return alive() == i + 1; })) << i;
  }
  // The library holds five sessions: the sixth is refused before any login.
  auto sixth = phone(password(), "cap5");
  std::string why;
  EXPECT_FALSE(sixth->connected(&why));
  const auto refused = device_messages("disconnect", 10000);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(int_of(refused[0].get(), "close_reason"), 12);
  EXPECT_EQ(reason_local(refused[0].get()), 0);
  EXPECT_EQ(alive(), 5);

  // One leaves; a new phone takes its slot.
  phones[0]->quit();
  ASSERT_TRUE(wait_for([&] { return alive() == 4; }, 20000));
  phones[0] = phone(password(), "cap6");
  ASSERT_TRUE(phones[0]->connected(&why)) << why;
  ASSERT_TRUE(phones[0]->login());
  ASSERT_TRUE(wait_for([&] { return alive() == 5; }));

  // A closing session keeps its slot while the application holds its video-stop
  // event: a phone arriving meanwhile logs in and finds no slot.
  const zubo_test::Json started = phones[1]->cmd(6, 0, 5, {0, 0});
  ASSERT_TRUE(started);
  ASSERT_TRUE(wait_for([] { return events().count("ev 0 ") == 1; }));
  hold_event(1);
  phones[1]->quit();
  ASSERT_TRUE(wait_for([] { return events().count("ev 1 ") == 1; }, 20000));
  auto late = phone(password(), "late");
  ASSERT_TRUE(late->connected(&why)) << why;
  ASSERT_TRUE(late->login());
  EXPECT_TRUE(late->closed(30));
  EXPECT_TRUE(wait_for([&] { return with_local_reason(device_messages("disconnect"), P2P_CLOSE_NO_SLOT) == 1; }));
  EXPECT_EQ(alive(), 5);
  hold_event(-1);
  ASSERT_TRUE(wait_for([&] { return alive() == 4; }, 20000));
  for (auto& p : phones) p->quit();
  ASSERT_TRUE(wait_for([&] { return alive() == 0; }, 30000));
}

TEST_F(P2pServiceTest, CleanupRaisesTheStopEventsOfItsStreams) {
  ASSERT_EQ(start_service(), 0);
  auto phone = this->phone(password());
  ASSERT_TRUE(phone->connected());
  ASSERT_TRUE(phone->login());
  ASSERT_TRUE(wait_for([&] { return alive() == 1; }));
  ASSERT_TRUE(phone->cmd(6, 0, 11, {0, 0}));
  ASSERT_TRUE(phone->cmd(6, 0, 12, {0, 4}));
  ASSERT_TRUE(wait_for([] { return events().count("ev 2 ") == 1; }));
  phone->quit();
  ASSERT_TRUE(wait_for([&] { return alive() == 0; }, 20000));
  const auto seen = events().snapshot();
  EXPECT_EQ(seen, (std::vector<std::string>{"ev 0 0,1", "ev 2 0", "ev 1 0,1", "ev 3 0"}));
}

// One speaker for the unit: a phone's speaker start answers "refused" (2) while a
// WebRTC session holds the speaker, and "done" (3) once that session has ended.
TEST_F(P2pServiceTest, PhoneSpeakerWaitsForAWebrtcTalker) {
  ASSERT_EQ(start_service(), 0);
  // A WebRTC session (of a handle the library does not know) takes the speaker as it starts.
  ASSERT_EQ(zubo_ipc_webrtc_create_session(9999, "webrtc-talker"), 0);
  ASSERT_TRUE(wait_for([] { return zubo_ipc_webrtc_speaker_busy() == 1; }));
  auto phone = this->phone(password());
  ASSERT_TRUE(phone->connected());
  ASSERT_TRUE(phone->login());
  const zubo_test::Json received = phone->cmd(8, 0, 21, {5, 0});
  ASSERT_TRUE(received);
  EXPECT_EQ(words_of(received.get()), (std::vector<uint32_t>{5, 1}));
  const zubo_test::Json refused = phone->answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(words_of(refused.get()), (std::vector<uint32_t>{5, 2}));
  EXPECT_EQ(events().count("ev 16 0"), 0u);  // the phone's start raised nothing
  zubo_ipc_webrtc_stop();
  ASSERT_TRUE(wait_for([] { return zubo_ipc_webrtc_speaker_busy() == 0; }));
  ASSERT_TRUE(phone->cmd(8, 0, 22, {5, 0}));
  const zubo_test::Json done = phone->answer();
  ASSERT_TRUE(done);
  EXPECT_EQ(words_of(done.get()), (std::vector<uint32_t>{5, 3}));
  phone->quit();
}

TEST_F(P2pServiceTest, TheWatchdogEndsAnIdleSessionOnce) {
  __p2p_watchdog_set_timing(3, 300);
  struct Restore {  // the service's own timing for the process's later cases
    ~Restore() { __p2p_watchdog_set_timing(120, 10000); }
  } restore;
  ASSERT_EQ(start_service(), 0);
  auto phone = this->phone(password());
  ASSERT_TRUE(phone->connected());
  ASSERT_TRUE(phone->login());
  ASSERT_TRUE(wait_for([&] { return alive() == 1; }));
  EXPECT_TRUE(phone->closed(30));
  ASSERT_TRUE(wait_for([&] { return with_local_reason(device_messages("disconnect"), P2P_CLOSE_WATCHDOG) == 1; }));
  ASSERT_TRUE(wait_for([&] { return alive() == 0; }, 20000));
  device_messages("disconnect", 2000);
  EXPECT_EQ(device_messages("disconnect").size(), 1u);  // one close call
}

}  // namespace
}  // namespace p2p_test
