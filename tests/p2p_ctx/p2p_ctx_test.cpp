/*
 * Tests the P2P context library: its init and deinit cycle, how init clamps options, the worker's
 * handling of control commands and incoming signalling, the outgoing signalling queues and the
 * async task. The Ctx fixture starts the library with callbacks that record into the global Calls
 * and sends its log to a temporary file at debug level. Most checks read that log back to see what
 * the worker did. Since the worker runs on its own thread, tests post their input and then call
 * barrier(), which waits until everything queued earlier has been handled. add_session puts bare
 * records on the context's session list so the effect of each command on their fields can be read
 * under session_mutex.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_rtc_ctx.h"
#include "p2p/src/zubo_rtc_signaling.h"
#include "tests/support/text_io.h"
#include "tests/support/thread_names.h"
#include "tests/support/wait.h"

namespace {

using zubo_test::wait_for;

// A session record on the context's list without a state machine of its own, so
// that the commands' effects on it stay put.
rtc_session_t* add_session(rtc_ctx_t* ctx, const char* remote_id, const char* session_id, int state) {
  // Value-initialised, so every field a command may touch starts at zero; the record is later
  // freed either by zubo_p2p_rtc_deinit or by rtc_session_free after ctx_unregister_session.
  auto* s = new rtc_session_t{};
  s->ctx = ctx;
  s->state = state;
  // Both the record's state and its machine's state are set, so whichever one the context reads
  // gives the same answer.
  s->machine.state = state;
  // 1500 ms is the baseline that the set_remote_online test expects to see halved twice, to 375.
  s->retransmit_interval_ms = 1500;
  snprintf(s->cfg.remote_id, sizeof(s->cfg.remote_id), "%s", remote_id);
  snprintf(s->cfg.session_id, sizeof(s->cfg.session_id), "%s", session_id);
  // The node points at itself so it is a well-formed one-element ring before registration links it
  // into the context's list.
  s->next = s->prev = s;
  ctx_register_session(ctx, s);
  return s;
}

// What the embedding program's callbacks received.
struct Calls {
  // Guards out and logs; the callbacks run on library threads while the test thread reads these
  // vectors.
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, std::string>> out;  // (callback, to, text)
  std::vector<std::string> logs;
  // While hold is true the signalling callback spins inside itself, and held counts the calls that
  // entered; this pins the sending thread so its queue fills up.
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};

  // Copies exactly length bytes, because the library passes a length and the text need not end
  // there with a NUL.
  void add(const char* kind, const char* to, const char* text, int length) {
    std::lock_guard lock(mutex);
    out.emplace_back(kind, to, std::string(text, static_cast<size_t>(length)));
  }
  // Read under the mutex so wait_for can poll from the test thread while callbacks append.
  size_t out_count() {
    std::lock_guard lock(mutex);
    return out.size();
  }
  size_t log_count() {
    std::lock_guard lock(mutex);
    return logs.size();
  }
};

// Global because the option callbacks are captureless lambdas converted to function pointers, and
// a global is the only state they can reach.
Calls g_calls;

rtc_options_t recording_options() {
  rtc_options_t o{};
  // dev1 is the "to" used in the offers below, so incoming signalling is addressed to this
  // context.
  snprintf(o.local_id, sizeof(o.local_id), "dev1");
  o.signaling = [](const char* to, const char* text, int length) {
    // The counter goes up before the wait, so the test can tell the thread has entered the
    // callback before it releases it.
    if (g_calls.hold) {
      ++g_calls.held;
      while (g_calls.hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_calls.add("mqtt", to, text, length);
    return 0;
  };
  // The moto id is recorded in the "to" slot, so tests can compare it the same way as the other
  // paths.
  o.moto_signaling = [](const char* moto, const char* text, int length) {
    g_calls.add("moto", moto, text, length);
    return 0;
  };
  o.lan_signaling = [](const char* to, const char* text, int length) {
    g_calls.add("lan", to, text, length);
    return 0;
  };
  // Receives the records the async task forwards; AsyncTaskForwardsLogRecordsVersionFirst checks
  // them.
  o.log = [](const char* text, int length) {
    std::lock_guard lock(g_calls.mutex);
    g_calls.logs.emplace_back(text, static_cast<size_t>(length));
    return 0;
  };
  // Two channels is what ConnectBuildsTheCreationRecord expects to see as channel_count.
  o.max_channel_number = 2;
  o.max_session_number = 4;
  return o;
}

// Reads the whole file without moving the stream the logger writes through.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character past each hit, so overlapping matches count: "aa" in "aaa"
  // gives 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The library initialised with recording callbacks, its log in a file.
class Ctx : public ::testing::Test {
 protected:
  // g_calls outlives each test, so what earlier tests recorded is cleared before the library
  // starts again.
  void SetUp() override {
    {  // cases may share one process when run by hand
      std::lock_guard lock(g_calls.mutex);
      g_calls.out.clear();
      g_calls.logs.clear();
      g_calls.held = 0;
    }
    // The temporary file is removed when closed; log_text reads it back through its own stream.
    log_ = tmpfile();
    zubo_p2p_log_set_quiet(1);
    zubo_p2p_log_set_file(log_);
    const rtc_options_t opt = recording_options();
    // ASSERT stops the test before ctx_ is used if init failed.
    ASSERT_EQ(zubo_p2p_rtc_init(&opt), 0);
    ctx_ = ctx_get_instance();
    ASSERT_NE(ctx_, nullptr);
    // The worker's debug lines show what it processed.
    zubo_p2p_log_set_level(ZUBO_P2P_LOG_DEBUG);
  }
  // Deinit runs while the file is still the log target, so its lines get written; the logger is
  // detached before fclose so it never writes to a closed FILE.
  void TearDown() override {
    EXPECT_EQ(zubo_p2p_rtc_deinit(), 0);
    zubo_p2p_log_set_file(nullptr);
    fclose(log_);
  }

  // The length is passed along, so the library does not depend on the terminating NUL.
  void post(const std::string& text) { ctx_post_control(ctx_, text.data(), static_cast<int>(text.size())); }
  void signal(const std::string& text) {
    // Queues the text with no user string, then wakes the worker so it does not wait for its next
    // loop turn.
    ctx_set_signaling(ctx_, text.data(), static_cast<int>(text.size()), nullptr);
    ctx_worker_thread_wakeup(ctx_);
  }
  // Everything queued for the worker before this call has been processed.
  void barrier() {
    // A process-wide counter gives every barrier a unique command name, so the log line of an
    // earlier barrier can never satisfy a later wait. This relies on the worker writing a debug
    // line for each control command it processes, even an unknown one.
    static std::atomic<int> n{0};
    const std::string name = "barrier" + std::to_string(++n);
    post(R"({"cmd":")" + name + R"(","args":{}})");
    // The trailing newline in the pattern keeps "barrier1" from matching the line of "barrier10".
    ASSERT_TRUE(wait_for([&] { return log_text().find("process control " + name + "\n") != std::string::npos; }, 10000))
        << name;
  }
  // Signalling of that session id went through the worker's header checks.
  bool worker_saw(const std::string& session_id) {
    // The newline keeps session id "s1" from matching "s10".
    return log_text().find("sessionid: " + session_id + "\n") != std::string::npos;
  }
  // One "process signaling " line is written for each signalling text the worker handles, so the
  // count shows how many got past the checks.
  size_t worker_count() { return count_of(log_text(), "process signaling "); }
  // The worker took a queued text of that length whole.
  bool worker_took(size_t length) {
    // A match needs the full byte count in the line, so a text that was cut or split would not
    // match.
    return log_text().find("ctx process incomming msg: topic(0), length(" + std::to_string(length) + ")") !=
           std::string::npos;
  }
  // Creation records of the sessions on the list, in order.
  std::vector<rtc_session_cfg_t> session_cfgs() {
    // The worker changes the list concurrently, so it is walked under session_mutex and each cfg
    // is copied out by value.
    std::lock_guard lock(ctx_->session_mutex);
    std::vector<rtc_session_cfg_t> out;
    // The list is circular with session_list as its sentinel; the walk stops once it comes back to
    // the head.
    for (rtc_session_t* s = ctx_->session_list.next; s != &ctx_->session_list; s = s->next) out.push_back(s->cfg);
    return out;
  }
  std::string log_text() { return zubo_test::file_text(log_); }
  std::vector<rtc_accept_result_t> accepts() {
    // Copies the accept records under accept_mutex, so the caller can look at them after the lock
    // is released.
    std::lock_guard lock(ctx_->accept_mutex);
    return {ctx_->accept_list.begin(), ctx_->accept_list.end()};
  }
  // A field of a session read under the list's mutex.
  template <typename F>
  auto session_field(rtc_session_t* s, F f) {
    std::lock_guard lock(ctx_->session_mutex);
    return f(s);
  }
  std::string local_id() {
    std::lock_guard lock(ctx_->session_mutex);
    // The reset command replaces local_id on the worker, so it is read under session_mutex as
    // well.
    return ctx_->opt.local_id;
  }

  FILE* log_ = nullptr;
  rtc_ctx_t* ctx_ = nullptr;
};

// extra_header is placed just before the header's closing brace, so `,"path":"lan"` becomes one
// more header member; the message defaults to an empty object.
std::string offer(const std::string& sid, const std::string& extra_header = "", const std::string& msg = "{}") {
  return R"({"header":{"sessionid":")" + sid + R"(","from":"phone","to":"dev1","type":"offer")" + extra_header +
         R"(},"msg":)" + msg + "}";
}

// ---- Library life ----

int count_dir(const char* path) {
  int n = 0;
  DIR* d = opendir(path);
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Twenty full cycles, each with a session left on the list, must bring the thread and descriptor
// counts back to where they started.
TEST(CtxLife, InitAndDeinitTwentyTimesLeaveNothing) {
  zubo_p2p_log_set_quiet(1);
  FILE* log = tmpfile();
  zubo_p2p_log_set_file(log);
  const rtc_options_t opt = recording_options();
  // Threads are counted before any init, while descriptors are counted only after one cycle, for
  // the reason given below.
  const int threads = count_dir("/proc/self/task");
  // libuv keeps a process-wide signal pipe from its first loop on: count after one cycle.
  ASSERT_EQ(zubo_p2p_rtc_init(&opt), 0);
  zubo_p2p_rtc_deinit();
  const int fds = count_dir("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(zubo_p2p_rtc_init(&opt), 0);
    rtc_ctx_t* ctx = ctx_get_instance();
    ASSERT_NE(ctx, nullptr);
    // A second init while running returns 0 and leaves the same instance in place.
    EXPECT_EQ(zubo_p2p_rtc_init(&opt), 0);  // already initialised: nothing changes
    EXPECT_EQ(ctx_get_instance(), ctx);
    if (i == 0) {
      // Each thread names itself once it runs.
      for (const char* n : {"zubo_p2p", "zubo_p2p_async_", "zubo_p2p_mqtt_t", "zubo_p2p_lan_ta"}) {
        EXPECT_TRUE(wait_for([n] { return zubo_test::ThreadNames().count(n) == 1; }, 10000)) << n;
      }
      // rfind at position 0 is a prefix test: the default identity's fingerprint must begin with
      // "sha-256 ".
      EXPECT_TRUE(std::string(ctx_default_identity()->fingerprint).rfind("sha-256 ", 0) == 0);
    }
    // This session is never freed by the test; deinit must free it, which the count of "destroy
    // rtc session " lines checks later.
    add_session(ctx, "phone", ("s" + std::to_string(i)).c_str(), P2P_CONNECT);
    ctx_worker_thread_wakeup(ctx);
    EXPECT_EQ(zubo_p2p_rtc_deinit(), 0);
    EXPECT_EQ(ctx_get_instance(), nullptr);
  }
  EXPECT_EQ(count_of(zubo_test::file_text(log), "destroy rtc session "), 20u);  // every session freed by deinit
  // Deinit without a live instance still returns 0.
  EXPECT_EQ(zubo_p2p_rtc_deinit(), 0);
  // A joined thread can still be listed for a moment while the kernel ends it.
  EXPECT_TRUE(wait_for([&] { return count_dir("/proc/self/task") == threads; })) << count_dir("/proc/self/task");
  EXPECT_EQ(count_dir("/proc/self/fd"), fds);
  zubo_p2p_log_set_file(nullptr);
  fclose(log);
}

TEST(CtxLife, InitClampsTheOptions) {
  zubo_p2p_log_set_quiet(1);
  struct Case {
    uint32_t channels, sessions, bitrate;
    int32_t size;  // every send and receive size
    uint32_t want_channels, want_sessions, want_bitrate;
    int32_t want[8];  // per channel
  };
  // Each row is input and then expected result. Row one: 20 channels become 8, 5000 sessions
  // become 1024, 100 kbps rises to 600, and size 0 gives the defaults, 512000 on channels 1 and 3
  // and 51200 elsewhere. Row two: 0 channels zero every size, and 9000 kbps falls to 4000. Row
  // three: 900000 is cut to 819200 on three channels. Row four: -5 gives the defaults. Row five
  // keeps 600000. Entries past the channel count are always zero.
  const Case cases[] = {
      {20, 5000, 100, 0, 8, 1024, 600, {51200, 512000, 51200, 512000, 51200, 51200, 51200, 51200}},
      {0, 3, 9000, 700000, 0, 3, 4000, {0, 0, 0, 0, 0, 0, 0, 0}},
      {3, 1024, 1000, 900000, 3, 1024, 1000, {819200, 819200, 819200, 0, 0, 0, 0, 0}},
      {4, 2, 600, -5, 4, 2, 600, {51200, 512000, 51200, 512000, 0, 0, 0, 0}},
      {2, 2, 4000, 600000, 2, 2, 4000, {600000, 600000, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    rtc_options_t opt = recording_options();
    opt.max_channel_number = c.channels;
    opt.max_session_number = c.sessions;
    opt.video_bitrate_kbps = c.bitrate;
    // All eight entries are filled, so the expectations show what init does to the channels beyond
    // max_channel_number.
    std::fill(std::begin(opt.max_send_buffer_size), std::end(opt.max_send_buffer_size), c.size);
    std::fill(std::begin(opt.max_recv_buffer_size), std::end(opt.max_recv_buffer_size), c.size);
    ASSERT_EQ(zubo_p2p_rtc_init(&opt), 0);
    const rtc_options_t& got = ctx_get_instance()->opt;
    EXPECT_EQ(got.max_channel_number, c.want_channels) << c.channels;
    EXPECT_EQ(got.max_session_number, c.want_sessions);
    EXPECT_EQ(got.video_bitrate_kbps, c.want_bitrate);
    for (int n = 0; n < 8; ++n) {
      EXPECT_EQ(got.max_send_buffer_size[n], c.want[n]) << "channel " << n << " of " << c.channels;
      EXPECT_EQ(got.max_recv_buffer_size[n], c.want[n]) << "channel " << n << " of " << c.channels;
    }
    zubo_p2p_rtc_deinit();
  }
}

TEST(CtxLifeDeath, PartialAesHooksAreRefused) {
  rtc_options_t opt = recording_options();
  // Only create and on_destroy are set, so the AES hooks are incomplete and init must abort on its
  // assertion.
  opt.cb.aes.create = [](void**, const char*, const char*, const uint8_t*, int) { return 0; };
  opt.cb.aes.on_destroy = [](void*) { return 0; };
  // The expected message is a regular expression, so the parentheses and star of the null-pointer
  // expression are escaped.
  EXPECT_DEATH(zubo_p2p_rtc_init(&opt), "assertion failed: opt->cb.aes.on_encrypt != \\(\\(void \\*\\)0\\)");
}

// ---- Worker hand-off ----

TEST_F(Ctx, PostedCommandActsWithoutWaitingForTheLoopTurn) {
  // Without the wake-up a command waits for the 200 ms turn; twenty in a row all
  // acting fast shows no wake-up is lost.
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    // Waits of (i*7)%31 ms, for example 4 ms at i=5, place the posts at different points of the
    // worker's loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 7 % 31));
    const auto t0 = std::chrono::steady_clock::now();
    post(R"({"cmd":"listen_break","args":{}})");
    // Each listen_break adds one accept record, so the count reaching i+1 marks that command as
    // done.
    ASSERT_TRUE(wait_for([&] { return accepts().size() == static_cast<size_t>(i + 1); }, 10000));
    worst = std::max(worst, zubo_test::ms_since(t0));
  }
  // 150 ms is below the 200 ms loop turn, so one wait for a turn would fail this check.
  EXPECT_LT(worst, 150.0) << "a command waited for the loop turn";
  RecordProperty("worst_ms", std::to_string(worst));
}

TEST_F(Ctx, BrokenWakeUpSocketIsMadeAgain) {
  ctx_->wake_broken = 1;  // as a receive error would
  post(R"({"cmd":"listen_break","args":{}})");
  ASSERT_TRUE(wait_for([&] { return accepts().size() == 1; }, 10000));
  // The worker recreates its wake-up socket and clears the flag; the next post then shows wake-ups
  // still get through.
  EXPECT_TRUE(wait_for([&] { return ctx_->wake_broken == 0; }, 10000));
  post(R"({"cmd":"listen_break","args":{}})");
  EXPECT_TRUE(wait_for([&] { return accepts().size() == 2; }, 10000));
}

// ---- Control commands ----

TEST_F(Ctx, CommandTablePostedByEightThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::vector<rtc_session_t*> sessions;
  for (int t = 0; t < kThreads; ++t) {
    sessions.push_back(add_session(ctx_, "phone", ("s" + std::to_string(t)).c_str(), P2P_CONNECT));
  }
  // Each text fails in a different place: not JSON, no cmd, no args, args not an object, an
  // unknown command, an unknown handle, a handle that is a number, a handle that is not all
  // digits, a missing reason, and args lacking their members or of the wrong type.
  const char* bad[] = {
      "not json SECRET-TEXT",
      R"({"args":{}})",
      R"({"cmd":"close"})",
      R"({"cmd":"close","args":[]})",
      R"({"cmd":"no_such_command","args":{}})",
      R"({"cmd":"close","args":{"handle":"9999","reason":1}})",
      R"({"cmd":"close","args":{"handle":7,"reason":1}})",
      R"({"cmd":"close","args":{"handle":"1x","reason":1}})",
      R"({"cmd":"close","args":{"handle":"1"}})",
      R"({"cmd":"set_remote_online","args":{}})",
      R"({"cmd":"reset","args":{"local_id":5}})",
      R"({"cmd":"retransmit_signaling","args":{"session_id":"s0"}})",
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string h = std::to_string(sessions[t]->handle);
      // Each thread closes its own session with reason 100+t, then again with 999 after the bad
      // texts, all interleaved with the other threads.
      post(R"({"cmd":"close","args":{"handle":")" + h + R"(","reason":)" + std::to_string(100 + t) + "}}");
      for (const char* b : bad) post(b);
      post(R"({"cmd":"close","args":{"handle":")" + h + R"(","reason":999}})");
    });
  }
  for (auto& th : threads) th.join();
  barrier();
  for (int t = 0; t < kThreads; ++t) {
    rtc_session_t* s = sessions[t];
    EXPECT_EQ(session_field(s, [](rtc_session_t* x) { return x->close_flag; }), 1);
    EXPECT_EQ(session_field(s, [](rtc_session_t* x) { return x->local_close_reason; }), 100 + t)
        << "the second close must keep the first reason";
    // Whatever reason the command carried, every closed session ends with close_reason 4.
    EXPECT_EQ(session_field(s, [](rtc_session_t* x) { return x->close_reason; }), 4);
  }
  const std::string log = log_text();
  // Expected counts per thread: the close with no args and the close with args [] both hit "no
  // args field", giving 2*kThreads, and three malformed close texts each give "close: invalid
  // args", giving 3*kThreads.
  const std::pair<const char*, size_t> lines[] = {
      {"invalid control msg: not a json\n", kThreads},
      {"invalid control msg: invalid json, no cmd field\n", kThreads},
      {"invalid control msg: invalid json, no args field\n", 2 * kThreads},
      {"invalid control msg:close: invalid args", 3 * kThreads},
      {"invalid control msg:set_remote_online: invalid args", kThreads},
      {"invalid control msg:reset: invalid args", kThreads},
      {"invalid control msg:retransmit_signaling: invalid args\n", kThreads},
  };
  for (const auto& [line, n] : lines) EXPECT_EQ(count_of(log, line), n) << line;
  // The raw text of input that is not JSON must not be copied into the log.
  EXPECT_EQ(log.find("SECRET-TEXT"), std::string::npos);
  // A reset whose local_id is a number is refused, so the id stays dev1.
  EXPECT_EQ(local_id(), "dev1");
}

TEST_F(Ctx, ListenBreakQueuesBehindEarlierRecords) {
  rtc_session_t* a = add_session(ctx_, "phone", "a", STREAM);
  rtc_session_t* b = add_session(ctx_, "phone", "b", FAILED);
  // Both are marked as callee; every record in the list then has role 1, including the one
  // listen_break adds.
  a->cfg.callee = b->cfg.callee = 1;
  ctx_post_accept_result(ctx_, a);
  ctx_post_accept_result(ctx_, b);
  post(R"({"cmd":"listen_break","args":{}})");
  // Records come out in posting order: the two results queued directly come before the one from
  // the command.
  barrier();
  const auto list = accepts();
  ASSERT_EQ(list.size(), 3u);
  // A streaming session is reported with result 1 and a failed one with -1; listen_break adds
  // handle -1 with result 0.
  EXPECT_EQ(std::make_tuple(list[0].handle, list[0].result, list[0].role), std::make_tuple(a->handle, 1, 1));
  EXPECT_STREQ(list[0].session_id, "a");
  EXPECT_EQ(std::make_tuple(list[1].handle, list[1].result, list[1].role), std::make_tuple(b->handle, -1, 1));
  EXPECT_EQ(std::make_tuple(list[2].handle, list[2].result, list[2].role), std::make_tuple(-1, 0, 1));
  EXPECT_EQ(a->accept_posted, 1);
}

TEST_F(Ctx, ResetClosesSessionsAndTakesTheNewIdOnlyWhenNoneIsLeft) {
  rtc_session_t* a = add_session(ctx_, "phone", "a", STREAM);
  rtc_session_t* b = add_session(ctx_, "phone", "b", P2P_CONNECT);
  session_field(b, [](rtc_session_t* s) { return s->close_reason = 2; });  // a reason already recorded
  post(R"({"cmd":"reset","args":{"local_id":"dev2"}})");
  barrier();
  // A session with no reason yet gets 11; b keeps the 2 it already had, though both are flagged
  // closed.
  EXPECT_EQ(session_field(a, [](rtc_session_t* s) { return s->close_reason; }), 11);
  EXPECT_EQ(session_field(a, [](rtc_session_t* s) { return s->close_flag; }), 1);
  EXPECT_EQ(session_field(b, [](rtc_session_t* s) { return s->close_reason; }), 2);
  EXPECT_EQ(session_field(b, [](rtc_session_t* s) { return s->close_flag; }), 1);
  EXPECT_NE(log_text().find("handling reset local id\n"), std::string::npos);
  // The new id waits until no session is left on the list.
  EXPECT_EQ(local_id(), "dev1");
  ctx_unregister_session(ctx_, a);
  rtc_session_free(a);
  // With one session left, a worker turn still must not take the new id.
  barrier();
  EXPECT_EQ(local_id(), "dev1") << "one session is still there";
  ctx_unregister_session(ctx_, b);
  rtc_session_free(b);
  // No command is posted here: a bare wake-up is enough for the worker to check the pending id
  // again and take it.
  ctx_worker_thread_wakeup(ctx_);
  EXPECT_TRUE(wait_for([&] { return local_id() == "dev2"; }, 10000));
}

TEST_F(Ctx, SetRemoteOnlineHalvesTheRetransmitIntervalOfThatPeer) {
  rtc_session_t* a = add_session(ctx_, "phone", "a", P2P_CONNECT);
  rtc_session_t* b = add_session(ctx_, "other", "b", P2P_CONNECT);
  rtc_session_t* c = add_session(ctx_, "phone", "c", P2P_CONNECT);
  const uint64_t before = zubo_p2p_misc_get_time_ms();
  // Two identical commands halve twice, 1500 to 750 to 375 ms, for both sessions of "phone" and
  // for neither of "other".
  post(R"({"cmd":"set_remote_online","args":{"remote_id":"phone"}})");
  post(R"({"cmd":"set_remote_online","args":{"remote_id":"phone"}})");
  barrier();
  for (auto [s, interval, online] : {std::make_tuple(a, 375u, true), std::make_tuple(b, 1500u, false),
                                     std::make_tuple(c, 375u, true)}) {
    EXPECT_EQ(session_field(s, [](rtc_session_t* x) { return x->retransmit_interval_ms; }), interval);
    const uint64_t t = session_field(s, [](rtc_session_t* x) { return x->remote_online_ms; });
    // Matching sessions get the current time in remote_online_ms; b keeps 0, which is below
    // before.
    EXPECT_EQ(t >= before, online);
  }
}

TEST_F(Ctx, ConnectBreakMarksEverySessionAndClosesThoseStillConnecting) {
  struct Case {
    int state;
    int reason_before;
    int reason_after;
  };
  // connect_break flags every session, but sets close reason 3 only on sessions still connecting
  // or negotiating keys that have no reason yet; an existing 4 is kept and streaming or failed
  // sessions get none.
  const Case cases[] = {{P2P_CONNECT, 0, 3}, {DTLS_SRTP_KEY_NEGO, 0, 3}, {STREAM, 0, 0},
                        {FAILED, 0, 0},      {P2P_CONNECT, 4, 4}};
  std::vector<rtc_session_t*> sessions;
  for (const Case& c : cases) {
    rtc_session_t* s = add_session(ctx_, "phone", ("s" + std::to_string(sessions.size())).c_str(), c.state);
    session_field(s, [&](rtc_session_t* x) { return x->close_reason = c.reason_before; });
    sessions.push_back(s);
  }
  post(R"({"cmd":"connect_break","args":{}})");
  barrier();
  for (size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_EQ(session_field(sessions[i], [](rtc_session_t* x) { return x->connect_break; }), 1) << i;
    EXPECT_EQ(session_field(sessions[i], [](rtc_session_t* x) { return x->close_reason; }), cases[i].reason_after)
        << i;
  }
}

std::string connect_cmd(const std::string& token, const std::string& args_extra = R"("timeout_ms":5000,"lan_mode":0)") {
  // The token is inserted as raw JSON, so tests can pass objects, arrays or malformed tokens;
  // args_extra holds the timeout and lan_mode members.
  return R"({"cmd":"connect","args":{"remote_id":"phone","trace_id":"tr1","token":)" + token + "," + args_extra + "}}";
}

// A complete session member; tests build the token from it, either unchanged or with the AES key
// altered.
const std::string kSession =
    R"("session":{"uid":"","devId":"","sessionId":"sid1","iceUfrag":"uf12","icePassword":"pw0123456789012345678901","aesKey":"00112233445566778899aabbccddeeff"})";

TEST_F(Ctx, ConnectBuildsTheCreationRecord) {
  struct Case {
    std::string cmd;
    bool created;
    const char* log;
  };
  // Only the first three rows create a session. A token without ices or relays, or with ices as an
  // object, fails while formatting server tokens. A token without a session, a session with only
  // its id, or a token that is an array is refused as invalid args, as are a string timeout, a
  // missing lan_mode and a missing remote_id.
  const Case cases[] = {
      {connect_cmd("{" + kSession + R"(,"ices":[{"urls":"stun:1.2.3.4"}],"tcpRelay":{"host":"r"}})"), true, nullptr},
      {connect_cmd("{" + kSession + R"(,"udpRelay":{"host":"u"}})", R"("timeout_ms":1000,"lan_mode":1)"), true, nullptr},
      {connect_cmd("{" + kSession + R"(,"ices":[]})", R"("timeout_ms":-5e30,"lan_mode":0)"), true, nullptr},
      {connect_cmd("{" + kSession + "}"), false, "format server tokens failed\n"},
      {connect_cmd("{" + kSession + R"(,"ices":{}})"), false, "format server tokens failed\n"},
      {connect_cmd(R"({"ices":[]})"), false, "invalid control msg:connect: invalid args"},
      {connect_cmd(R"({"session":{"sessionId":"x"},"ices":[]})"), false, "invalid control msg:connect: invalid args"},
      {connect_cmd("[]"), false, "invalid control msg:connect: invalid args"},
      {connect_cmd("{" + kSession + R"(,"ices":[]})", R"("timeout_ms":"5000","lan_mode":0)"), false,
       "invalid control msg:connect: invalid args"},
      {connect_cmd("{" + kSession + R"(,"ices":[]})", R"("timeout_ms":5000)"), false,
       "invalid control msg:connect: invalid args"},
      {R"({"cmd":"connect","args":{"trace_id":"t","token":{},"timeout_ms":1,"lan_mode":0}})", false,
       "invalid control msg:connect: invalid args"},
  };
  size_t created = 0;
  for (const Case& c : cases) {
    // Only log text written after this point is searched, so an identical line from an earlier row
    // cannot count.
    const size_t log_before = log_text().size();
    post(c.cmd);
    barrier();
    // Each successful row must add exactly one session, and each failed one none.
    EXPECT_EQ(session_cfgs().size(), created + (c.created ? 1 : 0)) << c.cmd;
    created = session_cfgs().size();
    if (c.log != nullptr) {
      EXPECT_NE(log_text().find(c.log, log_before), std::string::npos) << c.cmd;
    }
  }
  const std::vector<rtc_session_cfg_t> cfgs = session_cfgs();
  ASSERT_EQ(cfgs.size(), 3u);
  // The third row's timeout of -5e30 ends up as a limit of 0.
  EXPECT_EQ(cfgs[2].connect_limit_ms, 0u);
  const rtc_session_cfg_t& a = cfgs[0];
  EXPECT_EQ(a.ctx, ctx_);
  EXPECT_EQ(a.callee, 0);
  EXPECT_EQ(a.webrtc, 0u);
  EXPECT_EQ(a.connect_limit_ms, 5000u);
  // channel_count comes from max_channel_number in recording_options, which is 2.
  EXPECT_EQ(a.channel_count, 2u);
  EXPECT_STREQ(a.remote_id, "phone");
  EXPECT_STREQ(a.session_id, "sid1");
  EXPECT_STREQ(a.trace_id, "tr1");
  EXPECT_STREQ(a.local_ice_ufrag, "uf12");
  EXPECT_STREQ(a.local_ice_pwd, "pw0123456789012345678901");
  EXPECT_STREQ(a.aes_key, "00112233445566778899aabbccddeeff");
  // The ice servers and the relay token are stored as the raw JSON text of their token members.
  EXPECT_STREQ(a.ice_servers, R"([{"urls":"stun:1.2.3.4"}])");
  EXPECT_STREQ(a.tcp_relay_token, R"({"host":"r"})");
  EXPECT_STREQ(a.udp_relay_token, "");
  const rtc_session_cfg_t& b = cfgs[1];
  EXPECT_EQ(b.lan_mode, 1u);
  // In LAN mode the given udpRelay and any ice servers are left empty.
  EXPECT_STREQ(b.udp_relay_token, "") << "lan mode leaves the relays out";
  EXPECT_STREQ(b.ice_servers, "");
}

TEST_F(Ctx, FailedConnectIsReportedToTheWaitingCaller) {
  // A key that is not 32 hex digits makes the constructor refuse the session.
  std::string session = kSession;
  // Changing the first two hex digits of the key to "zz" keeps its length at 32 but makes it
  // invalid.
  session.replace(session.find("00112233"), 8, "zz112233");
  post(connect_cmd("{" + session + R"(,"ices":[]})"));
  barrier();
  EXPECT_NE(log_text().find("create rtc session failed\n"), std::string::npos);
  const auto list = accepts();
  ASSERT_EQ(list.size(), 1u);
  // The failed caller's accept record has handle -1, result -1 and role 0, and keeps the session
  // id from the command.
  EXPECT_EQ(std::make_tuple(list[0].handle, list[0].result, list[0].role), std::make_tuple(-1, -1, 0));
  EXPECT_STREQ(list[0].session_id, "sid1");
}

// ---- Incoming signalling ----

TEST_F(Ctx, SignalingWithoutItsHeaderMembersIsDropped) {
  // Text that is not JSON, a missing or non-object header, a missing sessionid, from or type, and
  // a sessionid that is a number.
  const std::string cases[] = {
      "not json at all",
      R"({"msg":{}})",
      R"({"header":"x"})",
      R"({"header":{"from":"p","type":"offer"}})",
      R"({"header":{"sessionid":"s","type":"offer"}})",
      R"({"header":{"sessionid":"s","from":"p"}})",
      R"({"header":{"sessionid":1,"from":"p","type":"offer"}})",
  };
  for (const auto& c : cases) signal(c);
  // A well-formed candidate follows, to show that the checks let valid signalling through.
  signal(R"({"header":{"sessionid":"ok","from":"p","to":"dev1","type":"candidate"},"msg":{}})");
  barrier();
  EXPECT_EQ(worker_count(), 1u);  // only the candidate
  EXPECT_TRUE(worker_saw("ok"));
  const std::string log = log_text();
  // Only the text that is not JSON logs "not a json"; the other six each log "invalid json".
  EXPECT_EQ(count_of(log, "set signaling: not a json("), 1u);
  EXPECT_EQ(count_of(log, "set signaling: invalid json\n"), 6u);
  EXPECT_EQ(log.find("not json at all"), std::string::npos);
}

TEST_F(Ctx, RepeatedOfferResendsInsteadOfBeingProcessedAgain) {
  rtc_session_t* s = add_session(ctx_, "phone", "s1", P2P_CONNECT);
  // add_session's id counts as already seen, so this offer is handled as a repeat rather than
  // processed.
  signal(offer("s1"));  // the session's own id is remembered already
  barrier();
  EXPECT_FALSE(worker_saw("s1"));
  // Comes within 500 ms of the resend for the first offer, so it adds no resend, though its LAN
  // path is still recorded.
  signal(offer("s1", R"(,"path":"lan")"));  // within 500 ms of the first resend
  barrier();
  const std::string resent = "rtc session " + std::to_string(s->handle) + " retransmit signaling";
  EXPECT_EQ(count_of(log_text(), resent), 1u);
  auto path_seen = [&](int path) { return session_field(s, [&](rtc_session_t* x) { return x->path_ms[path] != 0; }); };
  // A header without a path counts as the MQTT path.
  EXPECT_TRUE(path_seen(RTC_SIGNALING_PATH_MQTT));
  EXPECT_TRUE(path_seen(RTC_SIGNALING_PATH_LAN));
  EXPECT_EQ(count_of(log_text(), "got repeated offer, drop\n"), 2u);
  // A streaming callee whose answer was lost answers again; a failed one does not.
  // (Its last resend is moved back beyond the 500 ms gap.)
  session_field(s, [](rtc_session_t* x) { return x->last_retransmit_ms = 0, x->state = STREAM; });
  signal(offer("s1", R"(,"path":"http")"));
  barrier();
  EXPECT_TRUE(path_seen(RTC_SIGNALING_PATH_HTTP));
  EXPECT_EQ(count_of(log_text(), resent), 2u);
  session_field(s, [](rtc_session_t* x) { return x->last_retransmit_ms = 0, x->state = FAILED; });
  signal(offer("s1", R"(,"path":"mqtt")"));
  barrier();
  // The gap is cleared again here, so only the FAILED state can have stopped the resend.
  EXPECT_EQ(count_of(log_text(), resent), 2u) << "a failed session is not resent";
}

TEST_F(Ctx, TwentiethSessionIdEvictsTheOldest) {
  // Twenty different ids, each processed once as a new offer.
  for (int i = 1; i <= 20; ++i) signal(offer("id" + std::to_string(i)));
  barrier();
  for (int i = 1; i <= 20; ++i) EXPECT_TRUE(worker_saw("id" + std::to_string(i)));
  const size_t before = worker_count();
  signal(offer("id20"));  // still remembered
  barrier();
  EXPECT_EQ(worker_count(), before);
  // Adding the twentieth id evicted id1, so its offer is treated as new and processed again.
  signal(offer("id1"));  // forgotten: an offer again
  barrier();
  EXPECT_EQ(worker_count(), before + 1);
}

TEST_F(Ctx, SessionIdsAreForgottenAfterTenMinutes) {
  signal(offer("old"));
  barrier();
  // 600000 ms is ten minutes, the age after which a remembered id is dropped.
  zubo_p2p_misc_set_clock_offset_ms(600000);
  // Adding "new" sweeps out the aged "old", so the later "old" offer is processed, giving two
  // "sessionid: old" lines.
  signal(offer("new"));  // adding sweeps the aged entry
  signal(offer("old"));
  barrier();
  // The offset is reset so later tests run on the real clock.
  zubo_p2p_misc_set_clock_offset_ms(0);
  EXPECT_EQ(count_of(log_text(), "sessionid: old\n"), 2u);
}

TEST_F(Ctx, UserStringIsKeptWithItsSessionId) {
  const std::string text = offer("u1");
  // No wake-up is sent: the user string is stored with its id during this call, before the worker
  // sees the text.
  ctx_set_signaling(ctx_, text.data(), static_cast<int>(text.size()), "user-A");
  std::lock_guard lock(ctx_->sess_info_mutex);
  ASSERT_EQ(ctx_->sess_info.size(), 1u);
  EXPECT_STREQ(ctx_->sess_info[0].session_id, "u1");
  EXPECT_STREQ(ctx_->sess_info[0].user_str, "user-A");
}

TEST_F(Ctx, LargeOfferReachesTheWorkerWhole) {
  // A 20000-byte sdp makes the text far longer than a short buffer, and it must still arrive
  // whole.
  const std::string sdp(20000, 'v');
  const std::string text = offer("big", "", R"({"sdp":")" + sdp + R"("})");
  signal(text);
  barrier();
  EXPECT_TRUE(worker_took(text.size()));
  EXPECT_TRUE(worker_saw("big"));
  EXPECT_EQ(log_text().find("not a json"), std::string::npos);
}

TEST_F(Ctx, DeeplyNestedSignalingLeavesTheWorkerRunning) {
  // 900 levels of nested arrays; the worker must reject this msg and keep running.
  std::string nested = std::string(900, '[') + std::string(900, ']');
  const std::string text = offer("deep", "", nested);
  signal(text);
  barrier();
  EXPECT_TRUE(worker_took(text.size()));
  EXPECT_NE(log_text().find("invalid signaling: invalid json, no msg field\n"), std::string::npos);
  // A second barrier passing shows the worker still processes commands.
  barrier();  // and the worker goes on
}

// ---- Outgoing signalling ----

TEST_F(Ctx, OutgoingTextsGoToTheCallbackOfTheirPath) {
  struct Case {
    std::string header;
    int path;
    const char* callback;  // nullptr: none is called
    const char* to;
    const char* path_word;
  };
  // Path 1 uses the mqtt callback, or the moto one when moto_id is not empty; path 3 also goes out
  // through mqtt, and a "relay" path in the header is replaced by "mqtt". Path 2 uses lan and
  // ignores moto_id. An empty "to", or no "to" at all, sends nothing.
  const Case cases[] = {
      {R"("to":"phone")", 1, "mqtt", "phone", "mqtt"},
      {R"("to":"phone","moto_id":"m7")", 1, "moto", "m7", "mqtt"},
      {R"("to":"phone","moto_id":"")", 1, "mqtt", "phone", "mqtt"},
      {R"("to":"phone","path":"relay")", 3, "mqtt", "phone", "mqtt"},
      {R"("to":"phone")", 2, "lan", "phone", "lan"},
      {R"("to":"phone","moto_id":"m7")", 2, "lan", "phone", "lan"},
      {R"("to":"")", 1, nullptr, nullptr, nullptr},
      {R"("moto_id":"")", 2, nullptr, nullptr, nullptr},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    const std::string text = R"({"header":{"from":"dev1",)" + c.header + R"(,"type":"answer"},"msg":{"n":1}})";
    EXPECT_EQ(ctx_post_signaling(ctx_, text.c_str(), c.path), 0);
    if (c.callback != nullptr) {
      ++expected;
      ASSERT_TRUE(wait_for([&] { return g_calls.out_count() == expected; }, 10000)) << c.header;
      std::lock_guard lock(g_calls.mutex);
      const auto& [kind, to, out] = g_calls.out.back();
      EXPECT_EQ(kind, c.callback) << c.header;
      EXPECT_EQ(to, c.to);
      // The path word is added as the last header member, and only one "path" member may remain.
      EXPECT_NE(out.find(std::string(R"("path":")") + c.path_word + "\"}"), std::string::npos) << out;
      EXPECT_EQ(count_of(out, "\"path\""), 1u) << out;
      EXPECT_NE(out.find(R"("msg":{"n":1})"), std::string::npos);
    }
  }
  // Paths 4 and 0 are refused at the call with -1.
  EXPECT_EQ(ctx_post_signaling(ctx_, R"({"header":{"to":"p"}})", 4), -1);
  EXPECT_EQ(ctx_post_signaling(ctx_, R"({"header":{"to":"p"}})", 0), -1);
  // These two return values are not checked; "last" being the only text delivered next shows that
  // neither was sent.
  ctx_post_signaling(ctx_, R"({"noheader":{"to":"p"}})", 1);
  ctx_post_signaling(ctx_, "not json", 1);
  const std::string last = R"({"header":{"to":"last"}})";
  ctx_post_signaling(ctx_, last.c_str(), 1);
  ASSERT_TRUE(wait_for([&] { return g_calls.out_count() == expected + 1; }, 10000));
  std::lock_guard lock(g_calls.mutex);
  EXPECT_EQ(std::get<1>(g_calls.out.back()), "last");
}

std::string sized_text(const std::string& to, size_t size) {
  std::string head = R"({"header":{"to":")" + to + R"("},"pad":")";
  // The result is exactly size bytes: for "a" the head is 28 characters, so size 100 gets 70 pad
  // bytes and then the closing `"}`.
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

TEST_F(Ctx, OutgoingQueueStopsTakingTextsAt102400Bytes) {
  g_calls.hold = true;
  ctx_post_signaling(ctx_, sized_text("first", 100).c_str(), 1);
  // "first" is now held in the callback and so no longer counted in the queue.
  ASSERT_TRUE(wait_for([] { return g_calls.held.load() == 1; }, 10000));  // the thread is in the callback
  const char* names[] = {"a", "b", "c"};
  // The limit is checked against what is already queued: "a" finds 0 and "b" finds 60000, so both
  // are taken, leaving 120000.
  for (const char* n : names) ctx_post_signaling(ctx_, sized_text(n, 60000).c_str(), 1);
  EXPECT_EQ(zubo_p2p_msg_queue_size(ctx_->mqtt_queue), 120000);  // "c" found 120000 >= 102400
  g_calls.hold = false;
  ASSERT_TRUE(wait_for([] { return g_calls.out_count() == 3; }, 10000));
  // Once the queue has drained, a new text is taken again.
  ctx_post_signaling(ctx_, sized_text("d", 100).c_str(), 1);
  ASSERT_TRUE(wait_for([] { return g_calls.out_count() == 4; }, 10000));
  std::lock_guard lock(g_calls.mutex);
  std::vector<std::string> tos;
  for (const auto& o : g_calls.out) tos.push_back(std::get<1>(o));
  EXPECT_EQ(tos, (std::vector<std::string>{"first", "a", "b", "d"}));
}

TEST_F(Ctx, TooLargeOutgoingTextIsDroppedWholeAndTheNextArrivesIntact) {
  for (const int path : {1, 2}) {
    const size_t before = g_calls.out_count();
    ctx_post_signaling(ctx_, sized_text("huge", 70000).c_str(), path);
    // Only this 65335-byte text, plus its path member, may arrive; the 70000-byte one must leave
    // no trace.
    const std::string next = sized_text("next", 65535 - 200);
    ctx_post_signaling(ctx_, next.c_str(), path);
    ASSERT_TRUE(wait_for([&] { return g_calls.out_count() == before + 1; }, 10000));
    // A short wait catches any late delivery from the dropped text.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(g_calls.mutex);
    ASSERT_EQ(g_calls.out.size(), before + 1);
    const std::string& got = std::get<2>(g_calls.out.back());
    EXPECT_EQ(std::get<1>(g_calls.out.back()), "next");
    // `,"path":"mqtt"` is 14 characters and `,"path":"lan"` is 13.
    EXPECT_EQ(got.size(), next.size() + (path == 1 ? 14 : 13));  // plus ,"path":"mqtt" / "lan"
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("mqtt msg too large: 70000\n"), std::string::npos);
  EXPECT_NE(log.find("lan msg too large: 70000\n"), std::string::npos);
}

// ---- Async task ----

TEST_F(Ctx, AsyncTaskForwardsLogRecordsVersionFirst) {
  // The version record comes first, sent without any request.
  ASSERT_TRUE(wait_for([] { return g_calls.log_count() >= 1; }, 10000));
  ctx_post_error_log(ctx_->async_queue);
  const std::string big = "{\"x\":\"" + std::string(8200, 'l') + "\"}";
  // A record of 8200 bytes or more is dropped by the async task, with a log line.
  zubo_p2p_msg_queue_put(ctx_->async_queue, RTC_TOPIC_LOG, big.data(), static_cast<int>(big.size()));
  zubo_p2p_msg_queue_put(ctx_->async_queue, 9, "{}", 2);  // another topic: ignored
  ctx_post_error_log(ctx_->async_queue);
  ASSERT_TRUE(wait_for([] { return g_calls.log_count() >= 3; }, 10000));
  std::lock_guard lock(g_calls.mutex);
  // Exactly three records: the version record and the two error logs; the large record and topic 9
  // add none.
  ASSERT_EQ(g_calls.logs.size(), 3u);
  EXPECT_EQ(g_calls.logs[0], R"({"zubo_p2p_sdk_version":"zubo_p2p_sdk_v3.3.1, Nov 20 2020 16:00:00"})");
  for (int i = 1; i < 3; ++i) {
    EXPECT_NE(g_calls.logs[i].find(R"("type":"debug_log")"), std::string::npos);
    EXPECT_NE(g_calls.logs[i].find(R"("error":"err occur")"), std::string::npos);
  }
  EXPECT_NE(log_text().find("ctx process async task: log size >= 8KB, drop...\n"), std::string::npos);
}

TEST_F(Ctx, TakenIdentityIsReplacedWithinASecond) {
  // A pre-built DTLS identity is offered on the key queue.
  ASSERT_TRUE(wait_for([&] { return zubo_p2p_msg_queue_size(ctx_->key_queue) > 0; }, 10000));
  rtc_dtls_identity_t first{};
  int len = sizeof(first);
  int topic = -1;
  // try_get returns the number of bytes copied, here a whole identity structure.
  ASSERT_EQ(zubo_p2p_msg_queue_try_get(ctx_->key_queue, &topic, &first, &len), static_cast<int>(sizeof(first)));
  EXPECT_EQ(topic, RTC_TOPIC_KEY);
  // cert_len counts the terminating NUL.
  EXPECT_EQ(first.cert_len, static_cast<int>(strlen(first.cert)) + 1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return zubo_p2p_msg_queue_size(ctx_->key_queue) > 0; }, 10000));
  // Taking the identity makes the library queue a fresh one within a second.
  EXPECT_LT(zubo_test::ms_since(t0), 1000.0);
  rtc_dtls_identity_t second{};
  len = sizeof(second);
  ASSERT_GT(zubo_p2p_msg_queue_try_get(ctx_->key_queue, &topic, &second, &len), 0);
  EXPECT_STRNE(first.fingerprint, second.fingerprint);
  // Each queued identity differs both from the one taken and from the default identity.
  EXPECT_STRNE(first.fingerprint, ctx_default_identity()->fingerprint);
}

}  // namespace
