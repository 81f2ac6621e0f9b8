#pragma once
// Two network namespaces joined by tools/linkemu: side A is the calling process's
// own new namespace, side B a namespace held by a child. Programs run on either
// side with their output in a file. Needs root (TUN devices).
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"

namespace zubo_test {

class LinkRig {
 public:
  static std::string linkemu() { return std::string(ZUBO_SOURCE_DIR) + "/tools/linkemu/linkemu.py"; }

  // Enters side A (once per process) and makes side B; false when that is not possible.
  bool open() {
    if (geteuid() != 0) return false;
    static const bool entered = enter_new_netns();
    if (!entered) return false;
    if (holder_ > 0) return true;
    holder_ = fork();
    if (holder_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!enter_new_netns()) _exit(125);
      for (;;) pause();
    }
    return wait_for([&] { return !ns_id(holder_).empty() && ns_id(holder_) != ns_id(getpid()); });
  }

  ~LinkRig() {
    stop_link();
    if (holder_ > 0) finish(holder_, SIGKILL);
  }

  std::string ns_a() const { return "/proc/" + std::to_string(getpid()) + "/ns/net"; }
  std::string ns_b() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }

  // Starts linkemu with the given impairments; true once both devices are up.
  bool start_link(const std::vector<std::string>& impairments, const std::string& out) {
    std::vector<std::string> argv = {"/usr/bin/python3", linkemu(), "--ns", ns_a(), "--ns", ns_b()};
    argv.insert(argv.end(), impairments.begin(), impairments.end());
    link_out_ = out;
    unlink(out.c_str());  // "ready" must come from this run
    link_ = spawn('A', argv, out);
    return wait_for([&] { return zubo_test::file_text(out).rfind("ready", 0) == 0; }, 10000);
  }

  // Stops linkemu; what it printed (the loss and delay it applied).
  std::string stop_link() {
    if (link_ <= 0) return "";
    finish(link_, SIGTERM);
    link_ = -1;
    return zubo_test::file_text(link_out_);
  }

  // Runs argv on side 'A' or 'B' with its output (standard output and error) in out.
  pid_t spawn(char side, const std::vector<std::string>& argv, const std::string& out) {
    const std::string ns = side == 'B' ? ns_b() : "";
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (!ns.empty()) {
        const int fd = ::open(ns.c_str(), O_RDONLY);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(125);
      }
      if (!freopen(out.c_str(), "w", stdout)) _exit(126);
      dup2(STDOUT_FILENO, STDERR_FILENO);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  }

  // Exit code of pid (128 + signal when killed), after sending sig when given.
  static int finish(pid_t pid, int sig = 0) {
    if (sig) kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static std::string ns_id(pid_t pid) {
    char buf[128] = {};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    return readlink(path.c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
  }

  pid_t holder_ = -1;
  pid_t link_ = -1;
  std::string link_out_;
};

}  // namespace zubo_test
