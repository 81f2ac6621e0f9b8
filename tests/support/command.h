#pragma once
// Runs a shell command line of a test peer and collects what it prints.
#include <cstdio>
#include <string>

namespace zubo_test {

// Standard output of the command; *status gets its exit status (-1 when it could not run).
inline std::string command_output(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

}  // namespace zubo_test
