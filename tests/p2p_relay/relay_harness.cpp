/*
 * Runs the library's TCP and UDP relay sessions on one libuv loop owned by a Harness. Each
 * session's state and data callbacks record into an Endpoint, which they find through the
 * session's user data. Tests open endpoints, then drive the loop from the test thread with
 * run_until or run_for, so callbacks the loop dispatches run on that thread. LogCapture and Timing
 * are scoped overrides of the library's process-wide log settings and relay timing. A LogCapture
 * made before a Harness keeps its TRACE level because the Harness then skips setting INFO.
 */
#include "relay_harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "p2p/src/zubo_log.h"
#include "tests/support/temp_dir.h"

namespace relay_test {

// Any value other than Tcp gives "udp"; tests use the result both in messages and as a URL prefix.
const char* name(Transport t) { return t == Transport::Tcp ? "tcp" : "udp"; }

// Uses the monotonic clock, so deadlines and the timestamps recorded by on_state are unaffected by
// wall-clock changes; only differences between two values mean anything.
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

namespace {

// Both session kinds store the owning Endpoint as user data, set in Harness::open right after
// creation; t picks which getter reads it.
Endpoint* endpoint_of(Transport t, void* session) {
  return static_cast<Endpoint*>(t == Transport::Tcp
                                    ? zubo_p2p_tcp_session_get_user_data(static_cast<tcp_session_t*>(session))
                                    : zubo_p2p_udp_session_get_user_data(static_cast<udp_session_t*>(session)));
}

// Instantiated once per transport so that a plain function pointer in relay_cfg_t still knows
// which session type it was handed.
template <Transport T>
void on_state(void* session, int state) {
  Endpoint* e = endpoint_of(T, session);
  e->states.push_back(state);
  // Overwritten on every callback, so it times only the latest state change.
  e->state_at_ms = now_ms();
}

template <Transport T>
void on_data(void* session, const uint8_t* data, size_t len) {
  // The explicit length keeps embedded zero bytes in the copy.
  endpoint_of(T, session)->received.emplace_back(reinterpret_cast<const char*>(data), len);
}

}  // namespace

int Endpoint::send(const std::string& data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  return transport == Transport::Tcp ? zubo_p2p_tcp_session_send(static_cast<tcp_session_t*>(session), p, data.size())
                                     : zubo_p2p_udp_session_send(static_cast<udp_session_t*>(session), p, data.size());
}

int Endpoint::info(relay_info_t* out) const {
  return transport == Transport::Tcp ? zubo_p2p_tcp_session_get_info(static_cast<tcp_session_t*>(session), out)
                                     : zubo_p2p_udp_session_get_info(static_cast<udp_session_t*>(session), out);
}

// Resetting session afterwards makes a second call, including the one from ~Endpoint, do nothing.
void Endpoint::destroy() {
  if (session == nullptr) return;
  if (transport == Transport::Tcp) {
    zubo_p2p_tcp_session_destroy(static_cast<tcp_session_t*>(session));
  } else {
    zubo_p2p_udp_session_destroy(static_cast<udp_session_t*>(session));
  }
  session = nullptr;
}

namespace {
// Set once a LogCapture exists, so later Harness constructors leave its TRACE level in place.
bool g_capturing = false;
}  // namespace

Harness::Harness() {
  uv_loop_init(&loop_);
  if (!g_capturing) zubo_p2p_log_set_level(ZUBO_P2P_LOG_INFO);  // the library's own threshold
}

// Makes up to 1000 non-blocking passes 1 ms apart, about one second, so pending closes and request
// callbacks can finish; uv_loop_close returns nonzero if anything is still registered, and the
// expectation reports it.
Harness::~Harness() {
  // Every handle must close and every request call back: nothing may be left.
  for (int i = 0; i < 1000 && uv_loop_alive(&loop_); ++i) uv_run(&loop_, UV_RUN_NOWAIT), usleep(1000);
  EXPECT_EQ(uv_loop_close(&loop_), 0) << "handles left open on the loop";
}

std::unique_ptr<Endpoint> Harness::open(Transport t, const std::string& token, int callee, const std::string& local,
                                        const std::string& remote) {
  // The Endpoint is returned even when creation fails, carrying the error in create_result and a
  // null session, so tests can assert on both.
  auto e = std::make_unique<Endpoint>();
  e->transport = t;
  relay_cfg_t cfg{};
  cfg.loop = &loop_;
  cfg.state_cb = t == Transport::Tcp ? on_state<Transport::Tcp> : on_state<Transport::Udp>;
  cfg.data_cb = t == Transport::Tcp ? on_data<Transport::Tcp> : on_data<Transport::Udp>;
  cfg.callee = callee;
  // snprintf truncates to the fixed field size and always terminates, so an over-long id is cut
  // rather than overflowing the config.
  std::snprintf(cfg.local_id, sizeof cfg.local_id, "%s", local.c_str());
  std::snprintf(cfg.remote_id, sizeof cfg.remote_id, "%s", remote.c_str());
  std::snprintf(cfg.token, sizeof cfg.token, "%s", token.c_str());
  if (t == Transport::Tcp) {
    tcp_session_t* s = nullptr;
    e->create_result = zubo_p2p_tcp_session_create(&cfg, &s);
    // User data is attached only when a session exists; the callbacks depend on it to find e.
    if (s != nullptr) zubo_p2p_tcp_session_set_user_data(s, e.get());
    e->session = s;
  } else {
    udp_session_t* s = nullptr;
    e->create_result = zubo_p2p_udp_session_create(&cfg, &s);
    if (s != nullptr) zubo_p2p_udp_session_set_user_data(s, e.get());
    e->session = s;
  }
  return e;
}

// The deadline is checked only between passes, and UV_RUN_ONCE may block until some handle fires,
// so a call can run past ms. pred is evaluated once more at the end so that success on the final
// pass is reported.
bool Harness::run_until(const std::function<bool()>& pred, int ms) {
  const uint64_t end = now_ms() + static_cast<uint64_t>(ms);
  while (!pred() && now_ms() < end) uv_run(&loop_, UV_RUN_ONCE);
  return pred();
}

void Harness::run_for(int ms) {
  // A predicate that never holds makes run_until keep running until the deadline.
  run_until([] { return false; }, ms);
}

std::string write_token_file(const std::string& token) {
  const std::string dir = zubo_test::process_temp_dir("relay_token");
  // An empty directory name yields an empty path for the caller to check.
  if (dir.empty()) return {};
  const std::string path = dir + "/token.json";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // path is returned.
  std::ofstream(path) << token;
  return path;
}

std::string make_token(const std::vector<std::string>& urls, const std::string& sid, const std::string& user,
                       const std::string& credential, const std::string& domain) {
  std::string list;
  // Each URL is quoted and comma-separated, so {a, b} becomes "a","b". All values are pasted
  // verbatim without JSON escaping, so a quote inside one changes the token's structure.
  for (const auto& u : urls) list += (list.empty() ? "\"" : ",\"") + u + "\"";
  return "{\"urls\":[" + list + "],\"domain\":\"" + domain + "\",\"sessionId\":\"" + sid + "\",\"username\":\"" +
         user + "\",\"credential\":\"" + credential + "\"}";
}

LogCapture::LogCapture() {
  g_capturing = true;
  // Logging goes to an anonymous temporary file at TRACE for the object's lifetime.
  file_ = std::tmpfile();
  zubo_p2p_log_set_file(file_);
  zubo_p2p_log_set_quiet(1);
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_TRACE);
}

LogCapture::~LogCapture() {
  // The library is detached from the file before fclose, so it does not keep writing to a closed
  // stream.
  zubo_p2p_log_set_file(nullptr);
  zubo_p2p_log_set_quiet(0);
  std::fclose(file_);
}

// Flushes, then reads everything logged so far from the start. The final seek back to the end is
// needed because C streams require a positioning call between reading and writing, and it makes
// the library's next lines append after the existing text.
std::string LogCapture::text() {
  std::fflush(file_);
  std::string out;
  std::rewind(file_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
  std::fseek(file_, 0, SEEK_END);
  return out;
}

// Copies the current timing first so the destructor can restore it. tick keeps its saved value,
// while limit, heartbeat and silence are replaced until destruction.
Timing::Timing(uint32_t limit, uint32_t heartbeat, uint32_t silence) : saved_(*relay_timing()) {
  const relay_timing_t t = {limit, heartbeat, silence, saved_.tick};
  relay_set_timing(&t);
}

Timing::~Timing() { relay_set_timing(&saved_); }

}  // namespace relay_test
