/*
 * Provides the peers the MQTT session tests talk to: child processes started with posix_spawn, a
 * mosquitto broker configured in a per-process temporary directory, the Python scripted broker,
 * and the recorder that the session's plain-function callbacks fill. Programs run through Child;
 * run and run_captured reap them themselves, while long-lived brokers are stopped by Child's
 * destructor. The callbacks write into g_rec under its mutex or through atomics, and tests read it
 * through snapshot, ack_count or refusals_counted_to. start_services must run before
 * start_session, since it starts the log, timer and module services and shortens g_mqtt_timing.
 */
#include "tests/mqtt_client/mqtt_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/network/loopback.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/cmmod.h"

// Passed to posix_spawn so that each child inherits this process's environment.
extern char** environ;

namespace mqtt_test {

// One recorder for the whole process, because the registered callbacks receive no context pointer.
Recorder g_rec;

Child::Child(const std::vector<std::string>& argv, bool capture) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the spawn; the trailing null ends the list
  // as exec requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  // The pipe's write end becomes the child's standard output. If pipe fails, the child keeps the
  // inherited output and out_fd stays -1.
  if (capture && pipe(fds) == 0) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  // args[0] is used as a path without a PATH search, which is why callers give absolute paths; pid
  // -1 marks a failed spawn.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or a read on out_fd would never see
  // end-of-file after the child exits.
  if (fds[1] >= 0) close(fds[1]);
  out_fd = fds[0];
}

void Child::stop() {
  zubo_test::stop_child(pid);
  // Callers that have already reaped the child with waitpid set pid to -1 themselves, so the
  // destructor's stop does not touch a reaped pid.
  pid = -1;
}

Child::~Child() {
  stop();
  if (out_fd >= 0) close(out_fd);
}

int run(const std::vector<std::string>& argv) {
  Child child(argv, false);
  int status = 0;
  // Returns -1 for a failed spawn, a failed wait, or a child ended by a signal; otherwise it
  // returns the exit code.
  if (child.pid <= 0 || waitpid(child.pid, &status, 0) != child.pid) return -1;
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_captured(const std::vector<std::string>& argv, std::string* out) {
  Child child(argv, true);
  char buf[512];
  // Drains the pipe until end-of-file before waiting, so a child writing more than the pipe holds
  // cannot block. With out_fd -1 the read fails at once and out stays empty.
  for (ssize_t n; (n = read(child.out_fd, buf, sizeof buf)) > 0;) out->append(buf, n);
  int status = 0;
  if (child.pid <= 0 || waitpid(child.pid, &status, 0) != child.pid) return -1;
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string temp_dir() { return zubo_test::process_temp_dir("mqtt_test"); }

// The port number is read from a Listener that lives only for this expression.
uint16_t free_port() { return zubo_test::Listener().port; }

bool port_open(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  // Serves as a readiness probe: a loopback connect succeeds only while something listens on the
  // port.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

Mosquitto::Mosquitto(const std::vector<TlsListenerFiles>& tls, const std::string& also_on)
    : dir(temp_dir()), port(free_port()) {
  const std::string passwd = dir + "/passwd";
  // -b takes the password on the command line and -c creates the file, giving the single user
  // "dev".
  EXPECT_EQ(run({"/usr/bin/mosquitto_passwd", "-b", "-c", passwd, "dev", "Secret-1"}), 0);
  std::ofstream conf(dir + "/mosquitto.conf");
  conf << "allow_anonymous false\npassword_file " << passwd << "\n"
       << "persistence false\nlog_dest none\n"
       << "listener " << port << " 127.0.0.1\n";
  // The second listener reuses the same port number on the extra address.
  if (!also_on.empty()) conf << "listener " << port << " " << also_on << "\n";
  for (const TlsListenerFiles& files : tls) {
    // Each TLS listener gets its own port, and the cafile, certfile and keyfile lines after its
    // listener line apply to it.
    tls_ports.push_back(free_port());
    conf << "listener " << tls_ports.back() << " 127.0.0.1\n"
         << "cafile " << files.ca << "\ncertfile " << files.cert << "\nkeyfile " << files.key
         << "\n";
  }
  // Keeps mosquitto running as root instead of switching to another user when started as root.
  if (getuid() == 0) conf << "user root\n";
  // Flushes the file before mosquitto reads it.
  conf.close();
  start();
}

// Also restarts a stopped broker with the same directory, ports and configuration. It returns only
// once every TLS port and the plain port accept connections.
void Mosquitto::start() {
  proc = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, false);
  ASSERT_TRUE(zubo_test::wait_for([&] {
    for (uint16_t p : tls_ports) {
      if (!port_open(p)) return false;
    }
    return port_open(port);
  }));
}

int Mosquitto::pub(const std::string& topic, const std::string& message, bool retain) {
  std::vector<std::string> argv = {"/usr/bin/mosquitto_pub", "-V", "mqttv31", "-h", "127.0.0.1",
                                   "-p", std::to_string(port), "-u", "dev", "-P", "Secret-1",
                                   "-t", topic, "-m", message};
  if (retain) argv.push_back("-r");
  return run(argv);
}

ScriptBroker::ScriptBroker(const std::string& scenario)
    : log_path(temp_dir() + "/broker.log"),
      proc({"/usr/bin/python3", std::string(ZUBO_SOURCE_DIR) + "/tools/mqtt_broker/script_broker.py",
            scenario, log_path},
           true) {
  char buf[16] = {};
  const ssize_t n = read(proc.out_fd, buf, sizeof buf - 1);
  // buf was zeroed and at most 15 bytes are read, so atoi sees a terminated string. A failed read
  // or non-numeric text gives port 0.
  port = n > 0 ? static_cast<uint16_t>(std::atoi(buf)) : 0;
  EXPECT_NE(port, 0);
}

std::string ScriptBroker::log() const {
  std::ifstream in(log_path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ScriptBroker::logged(const std::string& line, int ms) const {
  // Matches text that ends a line, so a partly written last line is not counted; the log file is
  // reread on every poll.
  return zubo_test::wait_for([&] { return log().find(line + "\n") != std::string::npos; }, ms);
}

size_t ScriptBroker::count(const std::string& line) const {
  std::istringstream in(log());
  size_t n = 0;
  // Counts only whole lines equal to line, unlike logged, which matches the end of any line.
  for (std::string l; std::getline(in, l);) n += l == line ? 1 : 0;
  return n;
}

std::vector<std::string> Recorder::snapshot() {
  std::lock_guard lock(mutex);
  // Returns a copy, so callers can inspect it while callbacks keep appending.
  return messages;
}

size_t Recorder::ack_count(int result) {
  std::lock_guard lock(mutex);
  size_t n = 0;
  for (int a : acks) n += a == result ? 1 : 0;
  return n;
}

bool refusals_counted_to(size_t n) {
  const bool arrived = zubo_test::wait_for([n] {
    std::lock_guard lock(g_rec.mutex);
    return g_rec.denied.size() >= n;
  });
  std::lock_guard lock(g_rec.mutex);
  // Example: denied {1, 2} with n 2 passes, while {1, 1} fails. After a timed-out wait the loop is
  // skipped and false is returned.
  for (size_t i = 0; arrived && i < n; ++i) {
    if (g_rec.denied[i] != static_cast<int>(i + 1)) return false;
  }
  return arrived;
}

void on_data(uint8_t* data, uint32_t len) {
  // The payload is terminated in place for the call.
  EXPECT_EQ(data[len], 0);
  const std::string msg(reinterpret_cast<char*>(data), len);
  // The hook runs outside the lock, so a slow hook does not block snapshot readers. The message is
  // appended only after the hook returns, so a grown snapshot means the hook has finished.
  if (g_rec.on_message != nullptr) g_rec.on_message(msg);
  std::lock_guard lock(g_rec.mutex);
  g_rec.messages.push_back(msg);
}

void on_connected() { ++g_rec.connected; }
void on_disconnected() { ++g_rec.disconnected; }

void on_denied(uint8_t times) {
  std::lock_guard lock(g_rec.mutex);
  g_rec.denied.push_back(times);
}

void on_ack(int result, void*) {
  std::lock_guard lock(g_rec.mutex);
  g_rec.acks.push_back(result);
}

// A failed ASSERT here leaves only this helper, not the calling test.
void start_services() {
  uni_log_create_manage(LOG_LEVEL_ERR, 1024, &uni_log_output);
  ASSERT_EQ(system_timer_init(), 0);
  ASSERT_EQ(cmmod_init(), 0);
  unw_init_dns_cache();
  g_mqtt_timing.resp_timeout_ms = 400;
  g_mqtt_timing.qos1_check_ms = 50;
  g_mqtt_timing.backoff_base_ms = 50;
  g_mqtt_timing.backoff_rand_ms = 100;
  g_mqtt_timing.backoff_step_ms = 10;
  g_mqtt_timing.retry_pause_ms = 50;
}

MqttClient* start_session(uint16_t port, const char* password, uint16_t keepalive, int tls,
                          const char* host) {
  const char* hosts[] = {host};
  const MqttClientInfo info{"dev/in", "door-1", "dev", password};
  MqttClient* cli = nullptr;
  // The session subscribes "dev/in" as client "door-1" with user "dev" at a single host. EXPECT
  // failures do not stop the helper, so it may return a null client.
  EXPECT_EQ(create_mqtt_hand(hosts, 1, port, tls, &info, keepalive, &on_data, &cli), 0);
  EXPECT_EQ(mqtt_register_cb(cli, &on_connected, &on_disconnected, &on_denied, nullptr, nullptr),
            0);
  EXPECT_EQ(mqtt_client_start(cli, "mq_test"), 0);
  return cli;
}

void restart_and_reconnect(Mosquitto& broker, MqttClient* cli) {
  using zubo_test::wait_for;
  broker.stop();
  ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 0; }));
  // The counts assume the caller had exactly one connection and no losses before the restart.
  EXPECT_TRUE(wait_for([] { return g_rec.disconnected == 1; }));
  broker.start();
  // Allows 10 s for the reconnect, which waits through the session's back-off.
  ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 1; }, 10000));
  EXPECT_EQ(g_rec.connected, 2);
  ASSERT_EQ(broker.pub("dev/in", "after restart"), 0);
  // The caller must not have received any message before this call.
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 1; }));
}

}  // namespace mqtt_test
