#pragma once
// A child program run by a test: started with posix_spawn (optionally inside a
// network namespace through `ip netns exec`), its stdout readable line by line, its
// stdin writable when asked for, killed and reaped when the object goes.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "tests/support/wait.h"

extern char** environ;

namespace zubo_test {

// Ends a child the test started and reaps it. SIGTERM is sent again while the
// child still runs: a daemon that is still starting up can lose the first one
// (mosquitto does), which left the test waiting for it forever. After 10 s the
// child is killed.
inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  const auto gone = [pid] { return waitpid(pid, nullptr, WNOHANG) != 0; };
  for (int i = 0; i < 20; ++i) {
    kill(pid, SIGTERM);
    if (wait_for(gone, 500)) return;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class ChildProcess {
 public:
  // argv[0] is the program (searched on PATH); stderr goes to log_path when given;
  // with pipe_stdin the child reads what write_line sends.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& log_path = "",
                        bool pipe_stdin = false) {
    int out[2];
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe_stdin && pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (!log_path.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    out_ = out[0];
    if (pipe_stdin) {
      close(in[0]);
      in_ = in[1];
    }
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  pid_t pid() const { return pid_; }

  // Ends the child's process group (SIGTERM, SIGKILL after grace_ms) and reaps the
  // child; its output stays readable to the end.
  void terminate(int grace_ms = 2000) {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < grace_ms / 10 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  void stop() {
    terminate();
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    out_ = -1;
    in_ = -1;
  }

  enum class Line { kRead, kTimeOut, kEnd };

  // The next line the child writes to stdout (without its newline), waiting up to ms;
  // a last line without a newline is read at the end of the output.
  Line next_line(std::string* line, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        *line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return Line::kRead;
      }
      if (out_ < 0 || ended_) {
        if (pending_.empty()) return Line::kEnd;
        line->swap(pending_);
        pending_.clear();
        return Line::kRead;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Line::kTimeOut;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
      } else {
        pending_.append(buf, static_cast<size_t>(n));
      }
    }
  }

  // The next line, waiting up to ms; empty on time-out or end.
  std::string read_line(int ms = 10000) {
    std::string line;
    next_line(&line, ms);
    return line;
  }

  // Writes text and a newline to the child's stdin; false when it cannot (the
  // caller ignores SIGPIPE when the child may have gone).
  bool write_line(const std::string& text) {
    const std::string line = text + "\n";
    size_t done = 0;
    while (in_ >= 0 && done < line.size()) {
      const ssize_t n = write(in_, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == line.size();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string pending_;  // read, not yet returned
  bool ended_ = false;
};

// A UDP port free on 127.0.0.1 whose successor is free too (for servers that also
// answer on port + 1).
inline int free_udp_port_pair() {
  std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(
                       std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = 20000 + static_cast<int>(rng() % 20000) * 2;
    bool ok = true;
    for (int p : {port, port + 1}) {
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
      }
    }
    if (ok) return port;
  }
  return 0;
}

}  // namespace zubo_test
