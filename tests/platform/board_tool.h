#pragma once
// Runs tools/board of this build on a board root.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>
#include "tests/support/tree_paths.h"

inline const std::string kBoardTool = std::string(ZUBO_BINARY_DIR) + "/bin/board";

// Starts the tool with the arguments after "--root root"; stdin from stdin_file
// when given. Returns the child's pid.
inline pid_t start_board_tool(const std::string& root, const std::vector<std::string>& args,
                              const std::string& stdin_file = "") {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (!stdin_file.empty()) {
    int fd = open(stdin_file.c_str(), O_RDONLY);
    dup2(fd, 0);
  }
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  std::vector<std::string> all{kBoardTool, "--root", root};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(126);
}

inline int wait_board_tool(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline int run_board_tool(const std::string& root, const std::vector<std::string>& args) {
  return wait_board_tool(start_board_tool(root, args));
}
