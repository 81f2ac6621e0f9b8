#pragma once
// Text from a stream socket line by line, and the whole text or bytes of a file.
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace zubo_test {

// Calls on_line with every '\n'-ended line read from fd (without its '\n') until
// the peer closes or the read fails.
inline void read_lines(int fd, const std::function<void(const std::string&)>& on_line) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl = 0;
    while ((nl = buf.find('\n')) != std::string::npos) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      on_line(line);
    }
  }
}

// Everything written to f so far (flushed first), read without moving its position.
inline std::string file_text(FILE* f) {
  fflush(f);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = pread(fileno(f), buf, sizeof(buf), static_cast<off_t>(out.size()))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The bytes of the file at path ("" when it cannot be read).
inline std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
inline std::vector<uint8_t> file_bytes(const std::string& path) {
  const std::string text = file_text(path);
  return {text.begin(), text.end()};
}

}  // namespace zubo_test
