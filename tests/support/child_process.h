#pragma once
// A child program run by a test: started with posix_spawn (optionally inside a
// network namespace through `ip netns exec`), its stdout lines readable (and, when
// asked for, lines written to its stdin), killed and reaped when the object goes.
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

extern char** environ;

namespace zubo_test {

class ChildProcess {
 public:
  // argv[0] is the program (searched on PATH); stderr goes to log_path when given.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& log_path = "",
                        bool with_stdin = false) {
    int out[2];
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (with_stdin && pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (with_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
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
    if (with_stdin) {
      close(in[0]);
      in_ = in[1];
    }
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

  // Ends the child's process group and reaps the child.
  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Writes text and a newline to the child's stdin (started with with_stdin).
  bool write_line(const std::string& text) {
    const std::string line = text + "\n";
    size_t done = 0;
    while (in_ >= 0 && done < line.size()) {
      const ssize_t n = write(in_, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return in_ >= 0;
  }

  // The next line the child writes to stdout, waiting up to ms; empty on time-out.
  std::string read_line(int ms = 10000) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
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
