// Helpers of the fuzz targets: a private board root, input split into parts,
// and the report of a broken expectation.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/board_root.h"

namespace fuzz {

// A broken expectation: reported and aborted, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A temporary board root of this process (in memory where the host has
// /dev/shm, so that file writes and syncs stay fast), removed at exit.
inline const std::string& board_root() {
  static const std::string root = [] {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string templ = (base / "zubo-fuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) fail("no temporary board root");
    plat_set_board_root(templ);
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(plat_board_root(), ec); });
    return templ;
  }();
  return root;
}

// Writes bytes to a board path (e.g. "/DeviceInfo/Channel.conf"), folders included.
inline void write_board_file(const std::string& board_path, std::string_view bytes) {
  const std::filesystem::path host = board_root() + board_path;
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void remove_board_file(const std::string& board_path) {
  std::error_code ec;
  std::filesystem::remove(board_root() + board_path, ec);
}

// The input cut at every "\n@@\n" into exactly n parts (missing ones empty).
inline std::vector<std::string> split_parts(const uint8_t* data, size_t size, size_t n) {
  std::vector<std::string> parts(n);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kMark = "\n@@\n";
  size_t at = 0;
  for (size_t i = 0; i < n && at <= text.size(); ++i) {
    const size_t end = i + 1 == n ? std::string_view::npos : text.find(kMark, at);
    parts[i] = std::string(text.substr(at, end == std::string_view::npos ? text.npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + kMark.size();
  }
  return parts;
}

// A listening TCP socket on a free loopback port.
inline int loopback_listener(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  check(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "no loopback listener");
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to timeout_ms for fd to become readable (signals, such as
// libFuzzer's timer, do not cut the wait short).
inline bool wait_readable(int fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n >= 0 || errno != EINTR) return n > 0;
  }
}

}  // namespace fuzz
